#include "compiler/program_forms.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/le_bytes.h"
#include "compiler/node_sort.h"

namespace kestrun::compiler {

using pools::actionsOf;
using pools::blobDataOf;
using pools::blobIdAt;
using pools::blobReferenceOffset;
using pools::isType;
using pools::kMaxActions;
using pools::nodesOf;
using pools::Records;

namespace {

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

}  // namespace kestrun::compiler
