#include "compiler/rule_program.h"

#include <algorithm>
#include <cstring>

#include "common/le_bytes.h"

namespace kestrun::compiler {

using namespace program_layout;

namespace {

constexpr std::size_t indexOf(Pool pool) { return static_cast<std::size_t>(pool); }

// Bytes per unit of capacity: pool 0 counts bytes, pools 1 and 2 records.
constexpr std::uint64_t elementSize(Pool pool) {
    switch (pool) {
        case Pool::Blobs:
            return 1;
        case Pool::Nodes:
            return node_layout::kSize;
        case Pool::Actions:
            return action_layout::kSize;
    }
    return 1;
}

}  // namespace

// --- Header and block accessors -------------------------------------------------

void RuleProgram::setPortable(bool portable) const { data()[kPortable] = portable ? 1 : 0; }
std::uint32_t RuleProgram::idSnapshot() const { return le::getU32(data() + kIdSnapshot); }
void RuleProgram::setIdSnapshot(std::uint32_t value) const {
    le::putU32(data() + kIdSnapshot, value);
}
std::uint64_t RuleProgram::unitsOf(Pool pool) const {
    return (std::uint64_t{poolCapacity(pool)} * elementSize(pool) + 15) / kUnitSize;
}

bool RuleProgram::layoutFits() const {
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

// --- Moving blocks ------------------------------------------------------------------

namespace {

// Drops a pool's spare room: capacity := count.
void trim(RuleProgram program, Pool pool) {
    program.setPoolCapacity(pool, program.poolCount(pool));
}

// Sets a pool's capacity from a block size in bytes, the block header included.
bool setCapacityFromBytes(RuleProgram program, Pool pool, std::uint64_t bytes) {
    if (bytes < kBlockHeaderSize) return false;
    const std::uint64_t capacity = (bytes - kBlockHeaderSize) / elementSize(pool);
    if (capacity < program.poolCount(pool) || capacity > 0xFFFFFFFFu) return false;
    program.setPoolCapacity(pool, static_cast<std::uint32_t>(capacity));
    return true;
}

std::uint64_t unitsFor(std::uint32_t bytes) { return (std::uint64_t{bytes} + 7) / kUnitSize; }

}  // namespace

void moveBlock(RuleProgram program, Pool pool, std::uint64_t to) {
    const std::uint64_t from = program.poolStart(pool);
    const std::uint64_t bytes = program.unitsOf(pool) * kUnitSize;
    std::memmove(program.data() + unitAddress(to), program.data() + unitAddress(from), bytes);
    program.setPoolStart(pool, static_cast<std::uint32_t>(to));
    if (!program.portable()) {
        relocateBlobRefs(program, static_cast<std::uint32_t>(unitAddress(from)),
                         static_cast<std::uint32_t>(unitAddress(from) + bytes),
                         static_cast<std::uint32_t>(unitAddress(to)));
    }
}

// --- Operations ---------------------------------------------------------------------

bool initProgram(RuleProgram program) {
    std::uint8_t* p = program.data();
    std::memset(p, 0, kProgramHeaderSize);
    for (Pool pool : kPools) {
        program.setPoolStart(pool, static_cast<std::uint32_t>(indexOf(pool)));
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

bool growPool(RuleProgram program, Pool pool, std::uint32_t bytes) {
    if (!program.layoutFits()) return false;

    // 1. The last block gives up its spare room; the end mark stays.
    Pool last = Pool::Blobs;
    for (Pool other : kPools) {
        if (program.poolStart(other) > program.poolStart(last)) last = other;
    }
    trim(program, last);

    // 2. A pool never shrinks here.
    const std::uint64_t current = program.unitsOf(pool);
    const std::uint64_t required = unitsFor(bytes);
    const bool allRoom = bytes == kAllFreeRoom;
    if (current >= required && !allRoom) return true;

    // 3. Not enough free tail: make room by compaction.
    if (program.usedUnits() + required > program.capacityUnits() || allRoom) {
        return compactFor(program, pool, bytes);
    }

    // 4. A block that is not last moves to the end, leaving a gap behind.
    bool blockAfter = false;
    for (Pool other : kPools) {
        if (program.poolStart(other) > program.poolStart(pool)) blockAfter = true;
    }
    if (blockAfter) {
        const std::uint64_t end = program.usedUnits();
        moveBlock(program, pool, end);
        program.setUsedUnits(static_cast<std::uint32_t>(end + current));
    }

    // 5, 6. The block is last now and grows in place.
    if (!setCapacityFromBytes(program, pool, bytes)) return false;
    program.setUsedUnits(
        static_cast<std::uint32_t>(program.usedUnits() + program.unitsOf(pool) - current));
    return true;
}

bool compactFor(RuleProgram program, Pool pool, std::uint32_t bytes) {
    if (!program.layoutFits()) return false;

    const bool allRoom = bytes == kAllFreeRoom;
    const std::uint64_t required = unitsFor(bytes);
    std::uint64_t need = 0xFFFFFFFFu;
    if (!allRoom) {
        const std::uint64_t current = program.unitsOf(pool);
        if (current >= required) return true;
        need = required - current;
    }
    const std::uint64_t capacityUnits = program.capacityUnits();

    // Downward pass: the blocks from unit 0 up to pool p close ranks, in order of
    // their starts; a block is trimmed when the room it would leave is too little.
    std::uint64_t next = 0;   // next free unit
    std::uint64_t moved = 0;  // how far pool p moved down
    for (;;) {
        std::optional<Pool> pick;
        for (Pool other : kPools) {
            const std::uint64_t start = program.poolStart(other);
            if (start < next || start > program.poolStart(pool)) continue;
            // Of two equal starts the higher pool number wins.
            if (!pick || start <= program.poolStart(*pick)) pick = other;
        }
        if (!pick) break;
        const Pool block = *pick;
        const std::uint64_t start = program.poolStart(block);
        if (block != pool && (capacityUnits - program.usedUnits()) + (start - next) < need) {
            trim(program, block);
        }
        const std::uint64_t size = program.unitsOf(block);
        if (start > next) {
            moveBlock(program, block, next);
            if (block == pool) moved = start - next;
        }
        if (block == pool) break;
        next += size;
    }

    // New end mark.
    std::uint64_t end = program.usedUnits();
    if (moved < need) {
        end = program.usedUnits() - moved + need;
        if (end > capacityUnits || need > capacityUnits) end = capacityUnits;
    }
    program.setUsedUnits(static_cast<std::uint32_t>(end));

    // Upward pass: the blocks above pool p are pushed against the end mark, the
    // highest first.
    std::uint64_t ceiling = end;
    for (;;) {
        std::optional<Pool> pick;
        for (Pool other : kPools) {
            const std::uint64_t start = program.poolStart(other);
            if (start <= program.poolStart(pool) || start >= ceiling) continue;
            if (!pick || start > program.poolStart(*pick)) pick = other;
        }
        if (!pick) break;
        const Pool block = *pick;
        const std::int64_t start = program.poolStart(block);
        const std::int64_t slack = static_cast<std::int64_t>(ceiling) - start -
                                   static_cast<std::int64_t>(program.unitsOf(block));
        if (slack + static_cast<std::int64_t>(moved) < static_cast<std::int64_t>(need)) {
            trim(program, block);
        }
        ceiling -= program.unitsOf(block);
        if (static_cast<std::uint64_t>(start) < ceiling) moveBlock(program, block, ceiling);
        ceiling = program.poolStart(block);
    }

    std::uint64_t room = ceiling - program.poolStart(pool);
    if (!allRoom) {
        if (room < required) return false;
        room = required;
    }
    return setCapacityFromBytes(program, pool, room * kUnitSize);
}

// --- Reserving slots -----------------------------------------------------------------
//
// Growing a full pool by one record through growPool reads and checks the whole
// layout on every step. In the two cases the compilers meet on almost every
// step, growPool comes down to "capacity + 1, usedUnits + the units that adds",
// with no block moving: the pool's block lies last, and either the free tail
// holds the grown block whole, or the blocks below lie packed from unit 0 and
// have no spare room, so the compaction growPool falls back to moves and trims
// nothing. Those steps are counted ahead from a copy of the layout, their ids
// are drawn in one step, and their records are written with the layout in
// place; every other step goes through growPool itself.

namespace {

// The header and block header words that a growth step reads, read once.
struct GrowthLayout {
    std::uint64_t start[3];
    std::uint64_t capacity[3];
    std::uint64_t count[3];
    std::uint64_t used;
    std::uint64_t capacityUnits;

    explicit GrowthLayout(RuleProgram program)
        : used(program.usedUnits()), capacityUnits(program.capacityUnits()) {
        for (Pool pool : kPools) {
            start[indexOf(pool)] = program.poolStart(pool);
            capacity[indexOf(pool)] = program.poolCapacity(pool);
            count[indexOf(pool)] = program.poolCount(pool);
        }
    }

    std::uint64_t unitsOf(std::size_t p) const {
        return (capacity[p] * elementSize(kPools[p]) + 15) / kUnitSize;
    }
    bool full(std::size_t p) const { return count[p] == capacity[p]; }
};

// Whether pool p lies last and the two other blocks lie below it packed from
// unit 0, without spare room: compaction then moves and trims nothing.
bool packedBelowAndLast(const GrowthLayout& layout, std::size_t p) {
    const std::size_t a = (p + 1) % 3;
    const std::size_t b = (p + 2) % 3;
    const std::size_t low = layout.start[a] < layout.start[b] ? a : b;
    const std::size_t high = low == a ? b : a;
    return layout.start[low] == 0 && layout.start[high] == layout.unitsOf(low) &&
           layout.start[p] == layout.start[high] + layout.unitsOf(high) && layout.full(low) &&
           layout.full(high);
}

bool liesLast(const GrowthLayout& layout, std::size_t p) {
    return layout.start[p] > layout.start[(p + 1) % 3] &&
           layout.start[p] > layout.start[(p + 2) % 3];
}

// How many of the next slots (at most wanted) need no growth or a growth that
// only adds a record, and the layout after them. The layout must fit.
std::uint64_t countSimpleSlots(GrowthLayout& layout, std::size_t p, std::uint64_t wanted) {
    const bool last = liesLast(layout, p);
    const bool packedBelow = last && packedBelowAndLast(layout, p);
    const std::uint64_t size = elementSize(kPools[p]);
    std::uint64_t count = layout.count[p];
    std::uint64_t capacity = layout.capacity[p];
    std::uint64_t used = layout.used;
    std::uint64_t units = layout.unitsOf(p);
    std::uint64_t slots = 0;
    for (; slots < wanted; ++slots, ++count) {
        if (count < capacity) continue;
        // A full pool grows by one record; one that is not last would move.
        if (!last) break;
        const std::uint64_t required = ((count + 1) * size + kBlockHeaderSize + 7) / kUnitSize;
        const std::uint64_t need = required - units;
        const bool inPlace = used + required <= layout.capacityUnits;
        // Compaction moves nothing in a packed layout and moves the end mark on
        // by what the block needs, when that stays inside the unit area.
        const bool compacted = packedBelow && used + need <= layout.capacityUnits;
        if (!inPlace && !compacted) break;
        capacity = count + 1;
        used += need;
        units = required;
    }
    layout.count[p] = count;
    layout.capacity[p] = capacity;
    layout.used = used;
    return slots;
}

// Writes slots first .. first + slots - 1 of a record pool, each with the
// second of its two ids, and the pool's new capacity and count and the end mark.
template <typename Record, typename Init>
void writeSimpleSlots(RuleProgram program, Table table, Pool pool, const GrowthLayout& after,
                      std::uint64_t first, std::uint64_t slots, Init init) {
    if (slots == 0) return;
    IdRun ids(table, static_cast<std::uint32_t>(2 * slots));
    const std::uint64_t contents = program.contentsAddress(pool);
    for (std::uint64_t n = 0; n < slots; ++n) {
        const auto address = static_cast<std::uint32_t>(contents + elementSize(pool) * (first + n));
        // The first initialisation is overwritten whole by the second; only its
        // draw remains.
        ids.take();
        init(Record(program.data() + address, address), ids);
    }
    program.setPoolCapacity(pool, static_cast<std::uint32_t>(after.capacity[indexOf(pool)]));
    program.setPoolCount(pool, static_cast<std::uint32_t>(after.count[indexOf(pool)]));
    program.setUsedUnits(static_cast<std::uint32_t>(after.used));
}

// One slot the long way: take it, growing a full pool by one record through
// growPool, and initialise it once more.
template <typename Reserve, typename Init>
bool reserveOneSlot(RuleProgram program, Table table, Pool pool, Reserve reserve, Init init) {
    auto slot = reserve(program, table, nullptr);
    if (!slot) {
        const std::uint64_t size = elementSize(pool);
        const std::uint64_t bytes =
            std::uint64_t{program.poolCount(pool)} * size + size + kBlockHeaderSize;
        if (bytes >= kAllFreeRoom) return false;
        if (!growPool(program, pool, static_cast<std::uint32_t>(bytes))) return false;
        slot = reserve(program, table, nullptr);
        if (!slot) return false;
    }
    init(*slot, table);
    return true;
}

template <typename Record, typename Reserve, typename Init>
bool reserveSlotsOf(RuleProgram program, Table table, Pool pool, std::uint64_t count,
                    Reserve reserve, Init init) {
    if (count > 0 && program.portable()) return false;
    std::uint64_t done = 0;
    while (done < count) {
        std::uint64_t slots = 0;
        if (program.layoutFits()) {
            GrowthLayout after(program);
            const std::uint64_t first = after.count[indexOf(pool)];
            slots = countSimpleSlots(after, indexOf(pool), count - done);
            writeSimpleSlots<Record>(program, table, pool, after, first, slots, init);
            done += slots;
        }
        if (done < count && slots == 0) {
            if (!reserveOneSlot(program, table, pool, reserve, init)) return false;
            ++done;
        }
    }
    return true;
}

}  // namespace

bool reserveSlots(RuleProgram program, Table table, Pool pool, std::uint64_t count) {
    switch (pool) {
        case Pool::Nodes:
            return reserveSlotsOf<NodeRecord>(program, table, pool, count, reserveNode,
                                              initEmptyNode);
        case Pool::Actions:
            return reserveSlotsOf<ActionRecord>(program, table, pool, count, reserveAction,
                                                initNoAction);
        case Pool::Blobs:
            break;
    }
    return false;
}

void relocateBlobRefs(RuleProgram program, std::uint32_t oldStart, std::uint32_t oldEnd,
                      std::uint32_t newStart) {
    if (program.portable() || program.poolStart(Pool::Actions) >= kProgramUnits) return;
    const std::uint32_t count = program.poolCount(Pool::Actions);
    const std::uint64_t contents = program.contentsAddress(Pool::Actions);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Up to the first action that would not lie inside the buffer, as
        // actionAt finds them.
        const std::uint64_t address = contents + action_layout::kSize * i;
        if (address + action_layout::kSize > kProgramBufferSize) return;
        const ActionRecord action(program.data() + address, static_cast<std::uint32_t>(address));
        std::size_t reference;
        if (action.type() == static_cast<std::uint32_t>(ActionType::BlobData)) {
            reference = action_layout::kBlobRef4;
        } else if (action.type() == static_cast<std::uint32_t>(ActionType::BlobArgument)) {
            reference = action_layout::kBlobRef11;
        } else {
            continue;
        }
        const std::uint32_t address32 = action.word(reference);
        if (address32 < oldStart || address32 >= oldEnd) continue;
        const std::uint32_t moved = address32 + (newStart - oldStart);
        action.setWord(reference, moved);
        if (moved == 0) action.setWord(reference + 4, 0);
    }
}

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
