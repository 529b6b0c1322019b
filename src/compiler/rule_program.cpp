#include "compiler/rule_program.h"

#include <algorithm>
#include <cstring>

#include "common/le_bytes.h"

namespace kestrun::compiler {

using namespace program_layout;

// --- Header and block accessors -------------------------------------------------

void RuleProgram::setPortable(bool portable) const { data()[kPortable] = portable ? 1 : 0; }
std::uint32_t RuleProgram::idSnapshot() const { return le::getU32(data() + kIdSnapshot); }
void RuleProgram::setIdSnapshot(std::uint32_t value) const {
    le::putU32(data() + kIdSnapshot, value);
}

bool RuleProgram::layoutFits() const { return ProgramLayout(*this).layoutFits(); }

// --- Layout words -------------------------------------------------------------------

ProgramLayout::ProgramLayout(RuleProgram program)
    : usedUnits_(program.usedUnits()), capacityUnits_(program.capacityUnits()) {
    for (Pool pool : kPools) {
        start_[index(pool)] = program.poolStart(pool);
        // Only a block header inside the unit area can be read.
        const bool readable = program.poolStart(pool) < kProgramUnits;
        capacity_[index(pool)] = readable ? program.poolCapacity(pool) : 0;
        count_[index(pool)] = readable ? program.poolCount(pool) : 0;
    }
}

bool ProgramLayout::layoutFits() const {
    if (capacityUnits() > kProgramUnits || usedUnits() > capacityUnits()) return false;
    for (Pool pool : kPools) {
        // The block header must lie inside the used area before it can be read.
        if (poolStart(pool) >= usedUnits()) return false;
        if (poolCount(pool) > poolCapacity(pool)) return false;
        if (poolStart(pool) + unitsOf(pool) > usedUnits()) return false;
    }
    // No two blocks overlap.
    for (Pool a : kPools) {
        for (Pool b : kPools) {
            if (a == b || poolStart(a) > poolStart(b)) continue;
            if (poolStart(a) == poolStart(b) || poolStart(a) + unitsOf(a) > poolStart(b)) {
                return false;
            }
        }
    }
    return true;
}

// --- Records ------------------------------------------------------------------------

bool initProgram(RuleProgram program) {
    std::uint8_t* p = program.data();
    std::memset(p, 0, kProgramHeaderSize);
    for (Pool pool : kPools) {
        program.setPoolStart(pool, static_cast<std::uint32_t>(pool));
        program.setPoolCapacity(pool, 0);
        program.setPoolCount(pool, 0);
    }
    program.setUsedUnits(3);
    program.setCapacityUnits(kProgramUnits);
    return true;
}

namespace {

// The address of record index of a record pool, when it lies inside the buffer.
std::optional<std::uint32_t> recordAddress(RuleProgram program, Pool pool, std::uint32_t index) {
    if (program.poolStart(pool) >= kProgramUnits) return std::nullopt;
    const std::uint64_t address = program.contentsAddress(pool) + elementSize(pool) * index;
    if (address + elementSize(pool) > kProgramBufferSize) return std::nullopt;
    return static_cast<std::uint32_t>(address);
}

template <typename Record>
std::optional<Record> recordAt(RuleProgram program, Pool pool, std::uint32_t index) {
    if (program.poolStart(pool) >= kProgramUnits || index >= program.poolCount(pool)) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> address = recordAddress(program, pool, index);
    if (!address) return std::nullopt;
    return Record(program.data() + *address, *address);
}

template <typename Record, typename Init>
std::optional<Record> reserveRecord(RuleProgram program, Pool pool, Table table,
                                    std::uint32_t* index, Init init) {
    if (program.poolStart(pool) >= kProgramUnits) return std::nullopt;
    const std::uint32_t count = program.poolCount(pool);
    if (std::uint64_t{count} + 1 > program.poolCapacity(pool)) return std::nullopt;
    std::optional<std::uint32_t> address = recordAddress(program, pool, count);
    if (!address) return std::nullopt;
    if (index) *index = count;
    Record record(program.data() + *address, *address);
    init(record, table);
    program.setPoolCount(pool, count + 1);
    return record;
}

}  // namespace

std::optional<NodeRecord> reserveNode(RuleProgram program, Table table, std::uint32_t* index) {
    return reserveRecord<NodeRecord>(program, Pool::Nodes, table, index, initEmptyNode);
}

std::optional<ActionRecord> reserveAction(RuleProgram program, Table table, std::uint32_t* index) {
    return reserveRecord<ActionRecord>(program, Pool::Actions, table, index, initNoAction);
}

std::optional<NodeRecord> nodeAt(RuleProgram program, std::uint32_t index) {
    return recordAt<NodeRecord>(program, Pool::Nodes, index);
}

std::optional<ActionRecord> actionAt(RuleProgram program, std::uint32_t index) {
    return recordAt<ActionRecord>(program, Pool::Actions, index);
}

// --- Removing records ---------------------------------------------------------------

namespace {

// Closes the gap left by record index of a record pool; returns the old count.
std::uint32_t closeGap(RuleProgram program, Pool pool, std::uint32_t index) {
    const std::uint32_t count = program.poolCount(pool);
    const std::uint64_t size = elementSize(pool);
    std::uint8_t* contents = program.data() + program.contentsAddress(pool);
    std::memmove(contents + size * index, contents + size * (index + 1),
                 size * (count - 1 - index));
    program.setPoolCount(pool, count - 1);
    return count;
}

}  // namespace

void removeNode(RuleProgram program, std::uint32_t index) {
    if (program.portable() || !program.layoutFits()) return;
    if (index >= program.poolCount(Pool::Nodes)) return;
    const std::uint32_t oldCount = closeGap(program, Pool::Nodes, index);

    const std::uint32_t actions = program.poolCount(Pool::Actions);
    for (std::uint32_t i = 0; i < actions; ++i) {
        ActionRecord action = *actionAt(program, i);
        if (action.type() != static_cast<std::uint32_t>(ActionType::Link)) continue;
        const std::uint32_t target = action.targetNode();
        if (target == index) {
            action.setType(ActionType::None);  // the payload stays
        } else if (target > index && target < oldCount) {
            action.setTargetNode(target - 1);
        }
    }
}

void removeAction(RuleProgram program, std::uint32_t index) {
    if (program.portable() || !program.layoutFits()) return;
    if (index >= program.poolCount(Pool::Actions)) return;
    closeGap(program, Pool::Actions, index);

    const std::uint32_t nodes = program.poolCount(Pool::Nodes);
    for (std::uint32_t i = 0; i < nodes; ++i) {
        NodeRecord node = *nodeAt(program, i);
        const std::uint64_t first = node.firstAction();
        const std::uint64_t count = node.actionCount();
        if (first <= index && index < first + count) {
            node.setActionCount(node.actionCount() - 1);
        } else if (count != 0 && first > index) {
            node.setFirstAction(node.firstAction() - 1);
        }
    }
}

}  // namespace kestrun::compiler
