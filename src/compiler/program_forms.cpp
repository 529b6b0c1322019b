#include "compiler/program_forms.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "common/le_bytes.h"
#include "compiler/program_allocator.h"

namespace kestrun::compiler {

namespace {

bool isType(ActionRecord action, ActionType type) {
    return action.type() == static_cast<std::uint32_t>(type);
}

// Where an action keeps its blob reference, for the two types that have one;
// 0 for the others.
inline std::size_t blobReferenceOffset(ActionRecord action) {
    if (isType(action, ActionType::BlobData)) return action_layout::kBlobRef4;
    if (isType(action, ActionType::BlobArgument)) return action_layout::kBlobRef11;
    return 0;
}

// The pool-0 contents and their count; layoutFits keeps both inside the buffer.
struct BlobPool {
    std::uint8_t* contents;
    std::uint64_t contentsAddress;
    std::uint64_t count;
};

BlobPool blobPool(RuleProgram program) {
    const std::uint64_t address = program.contentsAddress(Pool::Blobs);
    return {program.data() + address, address, program.poolCount(Pool::Blobs)};
}

// Linked to portable: the id in the header of the blob whose data begins at
// address. The address must lie between the contents + 9 and the contents +
// count, both included.
std::optional<std::uint32_t> blobIdAt(RuleProgram program, std::uint32_t address) {
    const BlobPool pool = blobPool(program);
    if (address < pool.contentsAddress + blob_layout::kHeaderSize ||
        address > pool.contentsAddress + pool.count) {
        return std::nullopt;
    }
    return le::getU32(program.data() + address - blob_layout::kHeaderSize + blob_layout::kId);
}

// Portable to linked: the data address of the first live blob with that id.
std::optional<std::uint32_t> blobDataOf(RuleProgram program, std::uint32_t id) {
    const BlobPool pool = blobPool(program);
    std::uint64_t offset = 0;
    while (offset + blob_layout::kHeaderSize <= pool.count) {
        const std::uint8_t* blob = pool.contents + offset;
        if (blob[blob_layout::kLive] != 0 && le::getU32(blob + blob_layout::kId) == id) {
            return static_cast<std::uint32_t>(pool.contentsAddress + offset +
                                              blob_layout::kHeaderSize);
        }
        offset += blob_layout::kHeaderSize + le::getU32(blob + blob_layout::kLength);
    }
    return std::nullopt;
}

// A record pool's contents as one run of fixed-size records, for the loops
// that walk a whole pool. layoutFits keeps the run inside the buffer.
struct Records {
    std::uint8_t* first;
    std::uint32_t count;
    std::size_t size;

    std::uint8_t* at(std::uint32_t index) const { return first + size * index; }
};

Records nodesOf(RuleProgram program) {
    return {program.data() + program.contentsAddress(Pool::Nodes), program.poolCount(Pool::Nodes),
            node_layout::kSize};
}

Records actionsOf(RuleProgram program) {
    return {program.data() + program.contentsAddress(Pool::Actions),
            program.poolCount(Pool::Actions), action_layout::kSize};
}

// The most records of a pool that a fitting layout holds: a block of capacity c
// takes (c * size + 15) / 8 units, at most all 12496.
constexpr std::uint32_t maxRecords(std::size_t size) {
    return static_cast<std::uint32_t>((std::size_t{kProgramUnits} * kUnitSize - 8) / size);
}
constexpr std::uint32_t kMaxNodes = maxRecords(node_layout::kSize);
constexpr std::uint32_t kMaxActions = maxRecords(action_layout::kSize);

// The first index of each id of a record pool, without allocating. When the
// ids lie within a span of at most kDirectSpan values, as a compiled
// program's do, each id's first index stands in a table at id - the smallest
// id; otherwise the (id, index) pairs are sorted and searched by halves.
class IdIndex {
  public:
    IdIndex(const Records& records, std::size_t idOffset)
        : count_(std::min(records.count, kMaxActions)) {
        if (count_ == 0) return;
        std::uint32_t low = le::getU32(records.at(0) + idOffset);
        std::uint32_t high = low;
        for (std::uint32_t i = 0; i < count_; ++i) {
            const std::uint32_t id = le::getU32(records.at(i) + idOffset);
            entries_[i] = {id, i};
            low = std::min(low, id);
            high = std::max(high, id);
        }
        low_ = low;
        if (std::uint64_t{high} - low < kDirectSpan) {
            span_ = high - low + 1;
            std::fill(first_.begin(), first_.begin() + span_, kNone);
            // From the last index down, so that the first one with an id stays.
            for (std::uint32_t i = count_; i-- > 0;) {
                first_[entries_[i].id - low] = static_cast<std::uint16_t>(i);
            }
            return;
        }
        std::sort(entries_.begin(), entries_.begin() + count_, Before{});
    }

    std::optional<std::uint32_t> find(std::uint32_t id) const {
        if (span_ != 0) {
            const std::uint32_t slot = id - low_;
            if (slot >= span_ || first_[slot] == kNone) return std::nullopt;
            return first_[slot];
        }
        const Entry* end = entries_.data() + count_;
        const Entry* at = std::lower_bound(entries_.data(), end, Entry{id, 0}, Before{});
        if (at == end || at->id != id) return std::nullopt;
        return at->index;
    }

  private:
    static constexpr std::uint32_t kDirectSpan = 4096;
    static constexpr std::uint16_t kNone = 0xFFFF;

    struct Entry {
        std::uint32_t id;
        std::uint32_t index;
    };
    struct Before {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.id != b.id ? a.id < b.id : a.index < b.index;
        }
    };

    std::uint32_t count_;
    std::uint32_t low_ = 0;
    std::uint32_t span_ = 0;  // 0: searched by halves
    std::array<std::uint16_t, kDirectSpan> first_;
    std::array<Entry, kMaxActions> entries_;
};

// Linked to portable. Each reference is first only checked, then, when every
// one resolves, converted, so a program that fails is left untouched.
// layoutFits keeps every record below a pool's count inside the buffer.
bool convertToIds(RuleProgram program, bool apply) {
    const Records actions = actionsOf(program);
    const Records nodes = nodesOf(program);
    for (std::uint32_t i = 0; i < actions.count; ++i) {
        const ActionRecord action(actions.at(i), 0);
        if (isType(action, ActionType::Link)) {
            const std::uint32_t target = action.targetNode();
            if (target >= nodes.count) return false;
            if (apply) action.setTargetNode(le::getU32(nodes.at(target) + node_layout::kId));
        } else if (const std::size_t offset = blobReferenceOffset(action); offset != 0) {
            const std::uint32_t reference = action.word(offset);
            if (reference == 0) continue;  // no blob
            const std::optional<std::uint32_t> blob = blobIdAt(program, reference);
            if (!blob) return false;
            if (apply) action.setWord(offset, *blob);
        }
    }
    for (std::uint32_t i = 0; i < nodes.count; ++i) {
        const NodeRecord node(nodes.at(i), 0);
        if (node.actionCount() == 0) continue;
        const std::uint32_t first = node.firstAction();
        if (first >= actions.count) return false;
        if (apply) node.setFirstAction(le::getU32(actions.at(first) + action_layout::kId));
    }
    return true;
}

// Portable to linked, one reference at a time: each id becomes the index of the
// first record or the address of the first live blob that has it, written at
// once when apply is set. Undoing is exact, since an index names the record
// whose id it came from and an address lies right behind the blob header that
// holds it.
class Linking {
  public:
    Linking(RuleProgram program, bool apply)
        : program_(program),
          apply_(apply),
          actions_(actionsOf(program)),
          nodes_(nodesOf(program)) {}

    // Every reference resolved, or none changed.
    bool run() {
        std::uint32_t actionsDone = 0;
        {
            const IdIndex nodeIds(nodes_, node_layout::kId);
            while (actionsDone < actions_.count && linkAction(nodeIds, actionsDone)) ++actionsDone;
        }
        std::uint32_t nodesDone = 0;
        if (actionsDone == actions_.count) {
            const IdIndex actionIds(actions_, action_layout::kId);
            while (nodesDone < nodes_.count && linkFirstAction(actionIds, nodesDone)) ++nodesDone;
            if (nodesDone == nodes_.count) return true;
        }
        if (apply_) undo(actionsDone, nodesDone);
        return false;
    }

  private:
    ActionRecord action(std::uint32_t i) const { return ActionRecord(actions_.at(i), 0); }
    NodeRecord node(std::uint32_t i) const { return NodeRecord(nodes_.at(i), 0); }

    bool linkAction(const IdIndex& nodeIds, std::uint32_t i) const {
        const ActionRecord a = action(i);
        if (isType(a, ActionType::Link)) {
            const std::optional<std::uint32_t> target = nodeIds.find(a.targetNode());
            if (!target) return false;
            if (apply_) a.setTargetNode(*target);
        } else if (const std::size_t offset = blobReferenceOffset(a); offset != 0) {
            const std::uint32_t reference = a.word(offset);
            if (reference == 0) return true;  // no blob
            const std::optional<std::uint32_t> blob = blobDataOf(program_, reference);
            if (!blob) return false;
            if (apply_) a.setWord(offset, *blob);
        }
        return true;
    }

    bool linkFirstAction(const IdIndex& actionIds, std::uint32_t i) const {
        const NodeRecord n = node(i);
        if (n.actionCount() == 0) return true;
        const std::optional<std::uint32_t> first = actionIds.find(n.firstAction());
        if (!first) return false;
        if (apply_) n.setFirstAction(*first);
        return true;
    }

    // Turns the first actions and nodes that were linked back into ids.
    void undo(std::uint32_t actionsDone, std::uint32_t nodesDone) const {
        for (std::uint32_t i = 0; i < actionsDone; ++i) {
            const ActionRecord a = action(i);
            if (isType(a, ActionType::Link)) {
                a.setTargetNode(node(a.targetNode()).id());
            } else if (const std::size_t offset = blobReferenceOffset(a); offset != 0) {
                const std::uint32_t address = a.word(offset);
                if (address != 0) a.setWord(offset, *blobIdAt(program_, address));
            }
        }
        for (std::uint32_t i = 0; i < nodesDone; ++i) {
            const NodeRecord n = node(i);
            if (n.actionCount() != 0) n.setFirstAction(action(n.firstAction()).id());
        }
    }

    RuleProgram program_;
    bool apply_;
    Records actions_;
    Records nodes_;
};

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

void sortNodes(RuleProgram program) { NodeSort(nodesOf(program)).run(); }

}  // namespace

bool toPortable(RuleProgram program, Table table) {
    if (program.portable() || !program.layoutFits()) return false;
    if (!convertToIds(program, false)) return false;
    convertToIds(program, true);
    sortNodes(program);
    program.setPortable(true);
    program.setIdSnapshot(idCounter(table).load());
    return true;
}

bool toLinked(RuleProgram program, Table table) {
    if (!program.portable() || !program.layoutFits()) return false;
    if (!Linking(program, true).run()) return false;
    const std::uint32_t nodes = program.poolCount(Pool::Nodes);
    for (std::uint32_t i = 0; i < nodes; ++i) {
        const NodeRecord node = *nodeAt(program, i);
        node.setAnchors(node.address());
        node.setReserved08(0);
    }
    program.setPortable(false);
    idCounter(table).store(program.idSnapshot());
    return true;
}

bool linksBack(RuleProgram program) {
    if (!program.portable() || !program.layoutFits()) return false;
    return Linking(program, false).run();
}

bool squeezeBlobs(RuleProgram program) {
    if (!program.portable() || !program.layoutFits()) return false;
    const BlobPool pool = blobPool(program);

    // Every live blob must lie inside the count before anything moves.
    for (std::uint64_t offset = 0; offset + blob_layout::kHeaderSize <= pool.count;) {
        const std::uint8_t* blob = pool.contents + offset;
        const std::uint64_t size =
            blob_layout::kHeaderSize + std::uint64_t{le::getU32(blob + blob_layout::kLength)};
        if (blob[blob_layout::kLive] != 0 && offset + size > pool.count) return false;
        offset += size;
    }

    std::uint64_t kept = 0;
    for (std::uint64_t offset = 0; offset + blob_layout::kHeaderSize <= pool.count;) {
        const std::uint8_t* blob = pool.contents + offset;
        const std::uint64_t size =
            blob_layout::kHeaderSize + std::uint64_t{le::getU32(blob + blob_layout::kLength)};
        if (blob[blob_layout::kLive] != 0) {
            if (kept != offset) std::memmove(pool.contents + kept, blob, size);
            kept += size;
        }
        offset += size;
    }
    program.setPoolCapacity(Pool::Blobs, static_cast<std::uint32_t>(kept));
    program.setPoolCount(Pool::Blobs, static_cast<std::uint32_t>(kept));
    return true;
}

bool pack(RuleProgram program) {
    if (!program.portable() || !program.layoutFits()) return false;
    if (!squeezeBlobs(program)) return false;
    for (Pool pool : {Pool::Nodes, Pool::Actions}) {
        program.setPoolCapacity(pool, program.poolCount(pool));
    }

    // The blocks keep their order and close up from unit 0.
    std::uint64_t next = 0;
    for (std::size_t placed = 0; placed < std::size(kPools); ++placed) {
        std::optional<Pool> pick;
        for (Pool pool : kPools) {
            if (program.poolStart(pool) < next) continue;
            if (!pick || program.poolStart(pool) < program.poolStart(*pick)) pick = pool;
        }
        if (!pick) return false;  // cannot happen: layoutFits keeps the blocks apart
        if (program.poolStart(*pick) > next) moveBlock(program, *pick, next);
        next += program.unitsOf(*pick);
    }
    program.setCapacityUnits(static_cast<std::uint32_t>(next));
    program.setUsedUnits(static_cast<std::uint32_t>(next));
    return true;
}

}  // namespace kestrun::compiler
