#include "compiler/node_sort.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/le_bytes.h"
#include "compiler/program_pools.h"

namespace kestrun::compiler {

using pools::kMaxNodes;
using pools::Records;

namespace {

// Exchanges two nodes but for their first 8 bytes, the anchors, which belong to
// the position.
void swapNodes(NodeRecord a, NodeRecord b) {
    constexpr std::size_t kKept = node_layout::kReserved08;
    std::array<std::uint8_t, node_layout::kSize - kKept> held;
    std::memcpy(held.data(), a.bytes() + kKept, held.size());
    std::memcpy(a.bytes() + kKept, b.bytes() + kKept, held.size());
    std::memcpy(b.bytes() + kKept, held.data(), held.size());
}

// Selection by orderKey, ascending and signed; of equal keys the first in index
// order is taken, and swapped into place. The swaps are those of the plain
// selection, found faster:
//
// - While key k is the smallest left, the positions that hold it are taken in
//   rising order, and none gains k (a swap only brings a larger key to the
//   place of the one taken), so one forward scan finds them all. A few such
//   rounds place the nodes of programs with few distinct keys, as compiled ones.
// - The rest is placed through a tournament tree over the positions, whose root
//   holds the smallest one left: log n comparisons a step.
class NodeSort {
  public:
    explicit NodeSort(const Records& nodes) : nodes_(nodes), n_(std::min(nodes.count, kMaxNodes)) {}

    void run() {
        bool sorted = true;
        for (std::uint32_t i = 0; i < n_; ++i) {
            keys_[i] = le::getI32(nodes_.at(i) + node_layout::kOrderKey);
            if (i != 0 && keys_[i] < keys_[i - 1]) sorted = false;
        }
        // Keys in order: every position already holds the smallest of the rest.
        if (sorted) return;
        std::uint32_t i = 0;
        for (int round = 0; round < kScanRounds && i < n_; ++round) i = placeSmallestKey(i);
        if (i < n_) placeByTournament(i);
    }

  private:
    static constexpr int kScanRounds = 4;
    static constexpr std::uint64_t kPlaced = ~std::uint64_t{0};

    // Places every node with the smallest key of positions from..n - 1, in one
    // forward scan; returns the next position to fill.
    std::uint32_t placeSmallestKey(std::uint32_t from) {
        const std::int32_t* keys = keys_.data();
        const std::int32_t smallest = *std::min_element(keys + from, keys + n_);
        std::uint32_t next = from;
        for (const std::int32_t* at = keys + from;
             (at = std::find(at, keys + n_, smallest)) != keys + n_; ++at) {
            place(next++, static_cast<std::uint32_t>(at - keys));
        }
        return next;
    }

    void place(std::uint32_t position, std::uint32_t smallest) {
        if (smallest == position) return;
        swapNodes(NodeRecord(nodes_.at(position), 0), NodeRecord(nodes_.at(smallest), 0));
        keys_[smallest] = keys_[position];
    }

    void placeByTournament(std::uint32_t from) {
        for (std::uint32_t i = 0; i < n_; ++i) tree_[n_ + i] = i < from ? kPlaced : entry(i);
        for (std::uint32_t k = n_ - 1; k >= 1; --k) {
            tree_[k] = std::min(tree_[2 * k], tree_[2 * k + 1]);
        }
        for (std::uint32_t i = from; i < n_; ++i) {
            const auto smallest = static_cast<std::uint32_t>(tree_[1] & 0xFFFF);
            if (smallest != i) {
                place(i, smallest);
                tree_[n_ + smallest] = entry(smallest);
                replay(smallest);
            }
            tree_[n_ + i] = kPlaced;
            replay(i);
        }
    }

    // An entry orders by key, then by position: the key made unsigned in the
    // high bits, the position in the low 16.
    std::uint64_t entry(std::uint32_t position) const {
        const std::uint64_t ordered = static_cast<std::uint32_t>(keys_[position]) ^ 0x80000000u;
        return (ordered << 16) | position;
    }

    // Plays the matches on the way from a position's leaf to the root again,
    // up to the first winner that stays the same: the ones above it do, too.
    void replay(std::uint32_t position) {
        for (std::uint32_t k = (n_ + position) / 2; k >= 1; k /= 2) {
            const std::uint64_t winner = std::min(tree_[2 * k], tree_[2 * k + 1]);
            if (tree_[k] == winner) return;
            tree_[k] = winner;
        }
    }

    Records nodes_;
    std::uint32_t n_;
    std::array<std::int32_t, kMaxNodes> keys_;
    // Leaves at n to 2n - 1, the smaller entry of k's two children at k, the
    // root at 1.
    std::array<std::uint64_t, 2 * kMaxNodes> tree_;
};

}  // namespace

void sortNodes(RuleProgram program) { NodeSort(pools::nodesOf(program)).run(); }

}  // namespace kestrun::compiler
