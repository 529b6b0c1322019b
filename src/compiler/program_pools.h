// The contents of a program's pools as the forms and packing walk them: the
// blobs of pool 0, the records of pools 1 and 2 as runs of fixed size, and the
// references between them.
//
// Blob pool (pool 0) contents: blobs one after another from byte 0 up to the
// pool's count, no alignment, each a 9-byte header and its data:
//   0  u8   live     0: dead, dropped by the next pack
//   1  u32  id       unaligned
//   5  u32  length   number of data bytes, unaligned
//   9  data
//
// Everything here reads or writes the caller's program in place and allocates
// nothing; the walks assume that the program's layout fits (layoutFits), which
// keeps every record below a pool's count and every blob below the blob
// pool's count inside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/le_bytes.h"
#include "compiler/rule_program.h"

namespace kestrun::compiler {

namespace blob_layout {
inline constexpr std::size_t kLive = 0;    // u8
inline constexpr std::size_t kId = 1;      // u32, unaligned
inline constexpr std::size_t kLength = 5;  // u32, unaligned
inline constexpr std::size_t kHeaderSize = 9;
}  // namespace blob_layout

namespace pools {

inline bool isType(ActionRecord action, ActionType type) {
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

inline BlobPool blobPool(RuleProgram program) {
    const std::uint64_t address = program.contentsAddress(Pool::Blobs);
    return {program.data() + address, address, program.poolCount(Pool::Blobs)};
}

// Linked to portable: the id in the header of the blob whose data begins at
// address. The address must lie between the contents + 9 and the contents +
// count, both included.
inline std::optional<std::uint32_t> blobIdAt(RuleProgram program, std::uint32_t address) {
    const BlobPool pool = blobPool(program);
    if (address < pool.contentsAddress + blob_layout::kHeaderSize ||
        address > pool.contentsAddress + pool.count) {
        return std::nullopt;
    }
    return le::getU32(program.data() + address - blob_layout::kHeaderSize + blob_layout::kId);
}

// Portable to linked: the data address of the first live blob with that id.
inline std::optional<std::uint32_t> blobDataOf(RuleProgram program, std::uint32_t id) {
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

inline Records nodesOf(RuleProgram program) {
    return {program.data() + program.contentsAddress(Pool::Nodes), program.poolCount(Pool::Nodes),
            node_layout::kSize};
}

inline Records actionsOf(RuleProgram program) {
    return {program.data() + program.contentsAddress(Pool::Actions),
            program.poolCount(Pool::Actions), action_layout::kSize};
}

// The most records of a pool that a fitting layout holds: a block of capacity c
// takes blockUnits(c) units, at most all 12496.
constexpr std::uint32_t maxRecords(Pool pool) {
    return static_cast<std::uint32_t>(
        (std::uint64_t{kProgramUnits} * kUnitSize - program_layout::kBlockHeaderSize) /
        elementSize(pool));
}
inline constexpr std::uint32_t kMaxNodes = maxRecords(Pool::Nodes);
inline constexpr std::uint32_t kMaxActions = maxRecords(Pool::Actions);

}  // namespace pools

}  // namespace kestrun::compiler
