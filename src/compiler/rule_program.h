// RuleProgram: one compiled rule table inside a caller's 100000-byte buffer.
//
// The buffer is a 32-byte header and a unit area of 12496 units of 8 bytes;
// unit u starts at byte 32 + 8 * u. It holds three pools, each in one block of
// whole units: an 8-byte block header {capacity, count} and the contents.
//
//   pool 0  blobs         capacity and count in bytes
//   pool 1  RuleNode      88-byte records, capacity and count in records
//   pool 2  RuleAction    56-byte records, capacity and count in records
//
// Header (little-endian, docs/formats.md "Rule program"):
//   0  u8   portable       0 linked form, 1 portable form
//   4  u32  idSnapshot     the table's id counter at the last conversion
//   8  u32  poolStart[3]   first unit of each pool's block
//   20 u32  capacityUnits  size of the unit area in units
//   24 u32  usedUnits      end mark: no block reaches past it
//   28 u32  headerSpare    0
//
// Blocks may lie in any order with gaps between them; a reader finds each pool
// only through poolStart. Record addresses are offsets from the buffer's first
// byte (see rule_records.h).
//
// The container never allocates: the caller owns the buffer, every operation
// works on it in place, moves are overlap-safe, and a pool grows by one record
// at a time. A program is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/le_bytes.h"
#include "compiler/rule_records.h"

namespace kestrun::compiler {

inline constexpr std::size_t kProgramBufferSize = 100000;
inline constexpr std::size_t kProgramHeaderSize = 32;
inline constexpr std::uint32_t kUnitSize = 8;
inline constexpr std::uint32_t kProgramUnits = 12496;  // (100000 - 32) / 8
inline constexpr std::uint32_t kAllFreeRoom = 0xFFFFFFFF;

namespace program_layout {
inline constexpr std::size_t kPortable = 0;         // u8, then 3 reserved bytes
inline constexpr std::size_t kIdSnapshot = 4;       // u32
inline constexpr std::size_t kPoolStart = 8;        // u32 each, pool p at 8 + 4 * p
inline constexpr std::size_t kCapacityUnits = 20;   // u32
inline constexpr std::size_t kUsedUnits = 24;       // u32
inline constexpr std::size_t kHeaderSpare = 28;     // u32
inline constexpr std::size_t kBlockCapacity = 0;    // u32, in a pool block
inline constexpr std::size_t kBlockCount = 4;       // u32
inline constexpr std::size_t kBlockHeaderSize = 8;  // contents follow
}  // namespace program_layout

enum class Pool : std::uint8_t { Blobs = 0, Nodes = 1, Actions = 2 };
inline constexpr Pool kPools[] = {Pool::Blobs, Pool::Nodes, Pool::Actions};

using ProgramBuffer = std::span<std::uint8_t, kProgramBufferSize>;

// A view on a program buffer with typed access to its header and pool blocks.
class RuleProgram {
  public:
    explicit RuleProgram(ProgramBuffer buffer) : buffer_(buffer) {}

    ProgramBuffer buffer() const { return buffer_; }
    std::uint8_t* data() const { return buffer_.data(); }

    bool portable() const;
    void setPortable(bool portable) const;
    std::uint32_t idSnapshot() const;
    void setIdSnapshot(std::uint32_t value) const;
    std::uint32_t poolStart(Pool pool) const;
    void setPoolStart(Pool pool, std::uint32_t unit) const;
    std::uint32_t capacityUnits() const;
    void setCapacityUnits(std::uint32_t units) const;
    std::uint32_t usedUnits() const;
    void setUsedUnits(std::uint32_t units) const;

    std::uint32_t poolCapacity(Pool pool) const;
    void setPoolCapacity(Pool pool, std::uint32_t capacity) const;
    std::uint32_t poolCount(Pool pool) const;
    void setPoolCount(Pool pool, std::uint32_t count) const;

    // Size of a pool's block in units, from its capacity alone: the block
    // header plus the contents, rounded up. A pool of capacity 0 takes 1 unit.
    std::uint64_t unitsOf(Pool pool) const;
    // Byte address of the first content byte of a pool.
    std::uint64_t contentsAddress(Pool pool) const;
    // Whether the header and pool blocks describe a layout that lies inside the
    // buffer, with no two blocks overlapping. Every operation that moves or
    // walks records checks this first.
    bool layoutFits() const;

  private:
    ProgramBuffer buffer_;
};

// --- Header and block accessors -------------------------------------------------

namespace program_layout {
// Byte address of unit u.
constexpr std::uint64_t unitAddress(std::uint64_t unit) {
    return kProgramHeaderSize + kUnitSize * unit;
}
}  // namespace program_layout

inline bool RuleProgram::portable() const { return data()[program_layout::kPortable] != 0; }
inline std::uint32_t RuleProgram::poolStart(Pool pool) const {
    return le::getU32(data() + program_layout::kPoolStart + 4 * static_cast<std::size_t>(pool));
}
inline void RuleProgram::setPoolStart(Pool pool, std::uint32_t unit) const {
    le::putU32(data() + program_layout::kPoolStart + 4 * static_cast<std::size_t>(pool), unit);
}
inline std::uint32_t RuleProgram::capacityUnits() const {
    return le::getU32(data() + program_layout::kCapacityUnits);
}
inline void RuleProgram::setCapacityUnits(std::uint32_t units) const {
    le::putU32(data() + program_layout::kCapacityUnits, units);
}
inline std::uint32_t RuleProgram::usedUnits() const {
    return le::getU32(data() + program_layout::kUsedUnits);
}
inline void RuleProgram::setUsedUnits(std::uint32_t units) const {
    le::putU32(data() + program_layout::kUsedUnits, units);
}

inline std::uint32_t RuleProgram::poolCapacity(Pool pool) const {
    return le::getU32(data() + program_layout::unitAddress(poolStart(pool)) +
                      program_layout::kBlockCapacity);
}
inline void RuleProgram::setPoolCapacity(Pool pool, std::uint32_t capacity) const {
    le::putU32(
        data() + program_layout::unitAddress(poolStart(pool)) + program_layout::kBlockCapacity,
        capacity);
}
inline std::uint32_t RuleProgram::poolCount(Pool pool) const {
    return le::getU32(data() + program_layout::unitAddress(poolStart(pool)) +
                      program_layout::kBlockCount);
}
inline void RuleProgram::setPoolCount(Pool pool, std::uint32_t count) const {
    le::putU32(data() + program_layout::unitAddress(poolStart(pool)) + program_layout::kBlockCount,
               count);
}
inline std::uint64_t RuleProgram::contentsAddress(Pool pool) const {
    return program_layout::unitAddress(poolStart(pool)) + program_layout::kBlockHeaderSize;
}

// A program buffer of its own on the heap, with its view; released with it.
// The bytes are not initialised: initProgram lays out what a program needs.
struct ProgramSpace {
    std::unique_ptr<std::uint8_t[]> bytes =
        std::make_unique_for_overwrite<std::uint8_t[]>(kProgramBufferSize);
    RuleProgram program{ProgramBuffer(bytes.get(), kProgramBufferSize)};
};

// Lays out an empty program in linked form: three one-unit pools at units 0, 1
// and 2, usedUnits 3, capacityUnits 12496. Nothing else of the unit area is
// written.
bool initProgram(RuleProgram program);

// Takes the next free slot of pool 1 (pool 2), initialises it as an empty node
// (a no-action) with a fresh id of the table, and returns it; nothing when the
// pool is full. The pool is not grown here. Linked form only; the caller checks.
std::optional<NodeRecord> reserveNode(RuleProgram program, Table table,
                                      std::uint32_t* index = nullptr);
std::optional<ActionRecord> reserveAction(RuleProgram program, Table table,
                                          std::uint32_t* index = nullptr);

// Reserves count more slots at the end of pool 1 (Nodes) or pool 2 (Actions),
// as the compilers do: each slot is taken as reserveNode (reserveAction) takes
// it and initialised once more right after, so it draws two ids and keeps the
// second; a full pool first grows by room for exactly one more record and its
// block header, as growPool grows it. False when the program is in portable
// form or a growth fails; the slots reserved until then stay, and the program
// is as the same steps one at a time would leave it. Linked form only.
bool reserveSlots(RuleProgram program, Table table, Pool pool, std::uint64_t count);

// The record at index, or nothing when the index is not below the pool's count.
std::optional<NodeRecord> nodeAt(RuleProgram program, std::uint32_t index);
std::optional<ActionRecord> actionAt(RuleProgram program, std::uint32_t index);

// Gives pool p a block of at least bytes bytes, its header included, moving it
// to the end of the used area when another block lies after it, and compacting
// the unit area when the free tail is too short. bytes == kAllFreeRoom asks for
// all the room there is. A pool never shrinks here. False when even compaction
// leaves too little room; the blocks may then have moved and spare capacity may
// have been trimmed, but every record and blob reference stays valid.
bool growPool(RuleProgram program, Pool pool, std::uint32_t bytes);

// Closes the gaps below pool p and pushes the blocks above it towards the end,
// so that pool p can grow where it lies. Used by growPool.
bool compactFor(RuleProgram program, Pool pool, std::uint32_t bytes);

// Moves a pool's block to unit to (overlap-safe) and points poolStart at it. In
// linked form the blob references into the block move along. The caller makes
// sure the destination is free.
void moveBlock(RuleProgram program, Pool pool, std::uint64_t to);

// After a block moved from [oldStart, oldEnd) to newStart (byte addresses), moves
// every blob reference of a type-4 or type-11 action that pointed into it. Linked
// form only.
void relocateBlobRefs(RuleProgram program, std::uint32_t oldStart, std::uint32_t oldEnd,
                      std::uint32_t newStart);

// Removes a record, closing the gap, and repairs what referred to the records
// after it: link actions for a node, node action runs for an action. A link
// action to the removed node becomes a no-action. Linked form only, else, and
// for an index at or past the count, nothing happens.
void removeNode(RuleProgram program, std::uint32_t index);
void removeAction(RuleProgram program, std::uint32_t index);

}  // namespace kestrun::compiler
