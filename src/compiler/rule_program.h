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
// at a time. A program is used by one thread at a time. This header holds the
// view, the layout words and the records; growing and moving the pool blocks
// is the allocator's (program_allocator.h).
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

// --- Block sizes ----------------------------------------------------------------
//
// The one spelling of how big a block is: its header and its contents, in
// bytes, and the whole units that hold them.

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

// Bytes of a block with room for capacity elements, its header included.
constexpr std::uint64_t blockBytes(Pool pool, std::uint64_t capacity) {
    return program_layout::kBlockHeaderSize + capacity * elementSize(pool);
}

// Whole units that hold bytes bytes.
constexpr std::uint64_t unitsForBytes(std::uint64_t bytes) {
    return (bytes + kUnitSize - 1) / kUnitSize;
}

// Size of a block in units: a pool of capacity 0 takes 1 unit.
constexpr std::uint64_t blockUnits(Pool pool, std::uint64_t capacity) {
    return unitsForBytes(blockBytes(pool, capacity));
}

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

    // Size of a pool's block in units, from its capacity alone (blockUnits).
    std::uint64_t unitsOf(Pool pool) const;
    // Byte address of the first content byte of a pool.
    std::uint64_t contentsAddress(Pool pool) const;
    // Whether the header and pool blocks describe a layout that lies inside the
    // buffer, with no two blocks overlapping (ProgramLayout::layoutFits). Every
    // operation that moves or walks records checks this first.
    bool layoutFits() const;

  private:
    ProgramBuffer buffer_;
};

// The layout words of a program, copied: each pool's start, capacity and count,
// the end mark and the size of the unit area, with the accessors of
// RuleProgram. The fit check is written here once; the allocator also plans
// growth steps on a copy before it changes the program. A pool whose start
// lies outside the unit area has its block words read as 0; such a layout
// never fits.
class ProgramLayout {
  public:
    explicit ProgramLayout(RuleProgram program);

    std::uint32_t poolStart(Pool pool) const { return start_[index(pool)]; }
    void setPoolStart(Pool pool, std::uint32_t unit) { start_[index(pool)] = unit; }
    std::uint32_t capacityUnits() const { return capacityUnits_; }
    std::uint32_t usedUnits() const { return usedUnits_; }
    void setUsedUnits(std::uint32_t units) { usedUnits_ = units; }
    std::uint32_t poolCapacity(Pool pool) const { return capacity_[index(pool)]; }
    void setPoolCapacity(Pool pool, std::uint32_t capacity) { capacity_[index(pool)] = capacity; }
    std::uint32_t poolCount(Pool pool) const { return count_[index(pool)]; }
    void setPoolCount(Pool pool, std::uint32_t count) { count_[index(pool)] = count; }
    std::uint64_t unitsOf(Pool pool) const { return blockUnits(pool, poolCapacity(pool)); }

    // Every block header lies inside the used area, no pool holds more than
    // its capacity, no block reaches past the end mark, the end mark lies
    // inside the unit area, and no two blocks overlap.
    bool layoutFits() const;

  private:
    static constexpr std::size_t index(Pool pool) { return static_cast<std::size_t>(pool); }

    std::uint32_t start_[3];
    std::uint32_t capacity_[3];
    std::uint32_t count_[3];
    std::uint32_t usedUnits_;
    std::uint32_t capacityUnits_;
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
inline std::uint64_t RuleProgram::unitsOf(Pool pool) const {
    return blockUnits(pool, poolCapacity(pool));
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

// The record at index, or nothing when the index is not below the pool's count.
std::optional<NodeRecord> nodeAt(RuleProgram program, std::uint32_t index);
std::optional<ActionRecord> actionAt(RuleProgram program, std::uint32_t index);

// Removes a record, closing the gap, and repairs what referred to the records
// after it: link actions for a node, node action runs for an action. A link
// action to the removed node becomes a no-action. Linked form only, else, and
// for an index at or past the count, nothing happens.
void removeNode(RuleProgram program, std::uint32_t index);
void removeAction(RuleProgram program, std::uint32_t index);

}  // namespace kestrun::compiler
