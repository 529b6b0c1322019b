#include "compiler/program_allocator.h"

#include <cstring>
#include <optional>

#include "compiler/program_pools.h"

namespace kestrun::compiler {

using namespace program_layout;

// --- Moving blocks ------------------------------------------------------------------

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
        const std::size_t reference = pools::blobReferenceOffset(action);
        if (reference == 0) continue;
        const std::uint32_t address32 = action.word(reference);
        if (address32 < oldStart || address32 >= oldEnd) continue;
        const std::uint32_t moved = address32 + (newStart - oldStart);
        action.setWord(reference, moved);
        if (moved == 0) action.setWord(reference + 4, 0);
    }
}

// --- Growing and compacting -----------------------------------------------------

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

// Whether a block of required units fits in the free tail, past the end mark:
// growPool's test for growing a block where it lies, without compaction.
bool tailHolds(std::uint64_t usedUnits, std::uint64_t required, std::uint64_t capacityUnits) {
    return usedUnits + required <= capacityUnits;
}

// Whether a block lies above pool p's: growPool's test for moving p's block
// to the end before it grows. Of the program or of a copy of its layout words.
template <typename Layout>
bool blockAfter(const Layout& layout, Pool pool) {
    for (Pool other : kPools) {
        if (layout.poolStart(other) > layout.poolStart(pool)) return true;
    }
    return false;
}

// Whether the two other blocks lie below pool p packed from unit 0, without
// spare room, and pool p right after them: compactFor's downward pass then
// moves and trims nothing, and is passed over.
template <typename Layout>
bool packedBelow(const Layout& layout, Pool pool) {
    const auto p = static_cast<std::size_t>(pool);
    const Pool a = kPools[(p + 1) % 3];
    const Pool b = kPools[(p + 2) % 3];
    const Pool low = layout.poolStart(a) < layout.poolStart(b) ? a : b;
    const Pool high = low == a ? b : a;
    const auto full = [&](Pool each) {
        return layout.poolCount(each) == layout.poolCapacity(each);
    };
    return layout.poolStart(low) == 0 && layout.poolStart(high) == layout.unitsOf(low) &&
           layout.poolStart(pool) == layout.poolStart(high) + layout.unitsOf(high) && full(low) &&
           full(high);
}

// compactFor's downward pass: the blocks from unit 0 up to pool p close ranks,
// in order of their starts; a block is trimmed when the room it would leave is
// less than need. How far pool p moved down.
std::uint64_t closeRanks(RuleProgram program, Pool pool, std::uint64_t need) {
    const std::uint64_t capacityUnits = program.capacityUnits();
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
    return moved;
}

}  // namespace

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
    const std::uint64_t required = unitsForBytes(bytes);
    const bool allRoom = bytes == kAllFreeRoom;
    if (current >= required && !allRoom) return true;

    // 3. Not enough free tail: make room by compaction.
    if (!tailHolds(program.usedUnits(), required, program.capacityUnits()) || allRoom) {
        return compactFor(program, pool, bytes);
    }

    // 4. A block that is not last moves to the end, leaving a gap behind.
    if (blockAfter(program, pool)) {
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
    const std::uint64_t required = unitsForBytes(bytes);
    std::uint64_t need = 0xFFFFFFFFu;
    if (!allRoom) {
        const std::uint64_t current = program.unitsOf(pool);
        if (current >= required) return true;
        need = required - current;
    }
    const std::uint64_t capacityUnits = program.capacityUnits();

    // Downward pass, unless the blocks lie packed already.
    const std::uint64_t moved = packedBelow(program, pool) ? 0 : closeRanks(program, pool, need);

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
// with no block moving: no block lies after the pool's (blockAfter), and either
// the free tail holds the grown block whole (tailHolds), or the blocks below
// lie packed (packedBelow), so that the compaction growPool falls back to
// passes over its downward pass and has nothing above to push. The steps ask
// those questions of a copy of the layout words, through the same tests
// growPool and compactFor ask them with; they are counted ahead, their ids are
// drawn in one step, and their records are written with the layout in place.
// Every other step goes through growPool itself.

namespace {

// What growPool is asked for so that a full pool of count records holds one
// more; nothing when the request cannot be told from kAllFreeRoom.
std::optional<std::uint32_t> bytesForOneMore(Pool pool, std::uint64_t count) {
    const std::uint64_t bytes = blockBytes(pool, count + 1);
    if (bytes >= kAllFreeRoom) return std::nullopt;
    return static_cast<std::uint32_t>(bytes);
}

// How many of the next slots (at most wanted) need no growth or a growth that
// only adds a record, and the layout after them. The layout must fit.
std::uint64_t countSimpleSlots(ProgramLayout& layout, Pool pool, std::uint64_t wanted) {
    const bool last = !blockAfter(layout, pool);
    const bool compactsInPlace = last && packedBelow(layout, pool);
    std::uint64_t count = layout.poolCount(pool);
    std::uint64_t capacity = layout.poolCapacity(pool);
    std::uint64_t used = layout.usedUnits();
    std::uint64_t units = layout.unitsOf(pool);
    std::uint64_t slots = 0;
    for (; slots < wanted; ++slots, ++count) {
        if (count < capacity) continue;
        // A full pool grows by one record; one that is not last would move.
        if (!last) break;
        const std::uint64_t required = blockUnits(pool, count + 1);
        const std::uint64_t need = required - units;
        const bool inPlace = tailHolds(used, required, layout.capacityUnits());
        // Compaction moves nothing in a packed layout and moves the end mark on
        // by what the block needs, when that stays inside the unit area.
        const bool compacted = compactsInPlace && tailHolds(used, need, layout.capacityUnits());
        if (!inPlace && !compacted) break;
        capacity = count + 1;
        used += need;
        units = required;
    }
    layout.setPoolCount(pool, static_cast<std::uint32_t>(count));
    layout.setPoolCapacity(pool, static_cast<std::uint32_t>(capacity));
    layout.setUsedUnits(static_cast<std::uint32_t>(used));
    return slots;
}

// Writes slots first .. first + slots - 1 of a record pool, each with the
// second of its two ids, and the pool's new capacity and count and the end mark.
template <typename Record, typename Init>
void writeSlots(RuleProgram program, Table table, Pool pool, const ProgramLayout& after,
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
    program.setPoolCapacity(pool, after.poolCapacity(pool));
    program.setPoolCount(pool, after.poolCount(pool));
    program.setUsedUnits(after.usedUnits());
}

// One slot the long way: take it, growing a full pool by one record through
// growPool, and initialise it once more.
template <typename Reserve, typename Init>
bool reserveOneSlot(RuleProgram program, Table table, Pool pool, Reserve reserve, Init init) {
    auto slot = reserve(program, table, nullptr);
    if (!slot) {
        const std::optional<std::uint32_t> bytes = bytesForOneMore(pool, program.poolCount(pool));
        if (!bytes || !growPool(program, pool, *bytes)) return false;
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
        if (ProgramLayout after(program); after.layoutFits()) {
            const std::uint64_t first = after.poolCount(pool);
            slots = countSimpleSlots(after, pool, count - done);
            writeSlots<Record>(program, table, pool, after, first, slots, init);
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

}  // namespace kestrun::compiler
