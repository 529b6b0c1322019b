// Writing a compiler's records by index in the build pass (rule_compiler.h):
// node groups, each a node and its run of actions, written into slots that
// the reservation passes made. The pass never moves a pool or changes a
// count, so each pool is looked up once.
//
// A Builder works on one program, on the compiling thread, and neither owns
// nor allocates anything: the program and the run of ids belong to the
// caller. A slot that is missing fails the whole build (ok() turns false).
#pragma once

#include <cstdint>
#include <optional>

#include "compiler/rule_program.h"
#include "compiler/rule_records.h"

namespace kestrun::compiler {

// A record pool as the build pass finds it: the pass writes records in place
// and never moves a pool or changes a count, so each pool is looked up once.
// A record is there when nodeAt (actionAt) would find it.
template <typename Record>
class PlacedRecords {
  public:
    PlacedRecords() = default;
    PlacedRecords(RuleProgram program, Pool pool, std::uint64_t size)
        : data_(program.data()),
          placed_(program.poolStart(pool) < kProgramUnits),
          contents_(placed_ ? program.contentsAddress(pool) : 0),
          count_(placed_ ? program.poolCount(pool) : 0),
          size_(size) {}

    std::optional<Record> at(std::uint32_t index) const {
        if (!placed_ || index >= count_) return std::nullopt;
        const std::uint64_t address = contents_ + size_ * index;
        if (address + size_ > kProgramBufferSize) return std::nullopt;
        return Record(data_ + address, static_cast<std::uint32_t>(address));
    }

  private:
    std::uint8_t* data_ = nullptr;
    bool placed_ = false;
    std::uint64_t contents_ = 0;
    std::uint32_t count_ = 0;
    std::uint64_t size_ = 0;
};

// Writes records by index during the build pass. Every slot was reserved
// beforehand; a missing one makes the whole compile fail. A builder without a
// program only counts the records it would write, so that the build pass can
// draw all its ids in one step.
class Builder {
  public:
    Builder() = default;
    Builder(RuleProgram program, IdRun& ids)
        : writing_(true),
          nodes_(program, Pool::Nodes, node_layout::kSize),
          actions_(program, Pool::Actions, action_layout::kSize),
          ids_(&ids) {}

    std::uint32_t nodeIndex() const { return node_; }
    std::uint32_t actionIndex() const { return action_; }
    std::uint32_t records() const { return node_ + action_; }
    bool ok() const { return ok_; }

    // Starts a group at the next node: the node is written by init.
    template <typename Init>
    void node(Init init) {
        groupActions_ = 0;
        open_ = true;
        if (!writing_) return;
        group_ = nodes_.at(node_);
        if (!group_) {
            ok_ = false;
            return;
        }
        init(*group_, *ids_);
    }

    // Writes the group's next action.
    template <typename Init>
    void action(Init init) {
        if (!open_) {
            ok_ = false;
            return;
        }
        if (writing_) {
            std::optional<ActionRecord> record = actions_.at(action_ + groupActions_);
            if (!group_ || !record) {
                ok_ = false;
                return;
            }
            init(*record, *ids_);
        }
        ++groupActions_;
    }

    // Ends the group: the node gets its run of actions (and, in table 1, its
    // order fields), and the indices move on.
    void close(std::int32_t orderKey, std::int32_t orderBound) {
        if (ok_ && group_) group_->setOrder(orderKey, orderBound);
        close();
    }

    void close() {
        if (!ok_ || !open_) return;
        if (group_) group_->setActions(action_, groupActions_);
        ++node_;
        action_ += groupActions_;
        group_.reset();
        open_ = false;
    }

  private:
    bool writing_ = false;
    PlacedRecords<NodeRecord> nodes_;
    PlacedRecords<ActionRecord> actions_;
    IdRun* ids_ = nullptr;
    std::uint32_t node_ = 0;
    std::uint32_t action_ = 0;
    std::optional<NodeRecord> group_;
    bool open_ = false;
    std::uint32_t groupActions_ = 0;
    bool ok_ = true;
};

}  // namespace kestrun::compiler
