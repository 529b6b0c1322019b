// The two forms of a rule program, the conversions between them, and packing.
//
// Linked form (portable byte 0) is what the compilers build: a link action
// names its node by index, a node names its first action by index, and a blob
// reference is the address of the blob's data (an offset from the buffer's
// first byte). Portable form (portable byte 1) is what the driver receives:
// every reference is the id of the record or blob it names, and the nodes are
// sorted by orderKey. Packing then closes every gap so that the program
// occupies exactly 32 + 8 * usedUnits bytes.
//
// Blob pool (pool 0) contents: blobs one after another from byte 0 up to the
// pool's count, no alignment, each a 9-byte header and its data:
//   0  u8   live     0: dead, dropped by the next pack
//   1  u32  id       unaligned
//   5  u32  length   number of data bytes, unaligned
//   9  data
//
// None of these operations allocates. Each returns false, changing nothing,
// when the program is in the wrong form, its layout does not lie inside the
// buffer, or a reference cannot be converted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/rule_program.h"

namespace kestrun::compiler {

namespace blob_layout {
inline constexpr std::size_t kLive = 0;    // u8
inline constexpr std::size_t kId = 1;      // u32, unaligned
inline constexpr std::size_t kLength = 5;  // u32, unaligned
inline constexpr std::size_t kHeaderSize = 9;
}  // namespace blob_layout

// Turns every reference into an id, sorts the nodes by orderKey (selection
// with swaps; bytes 0 to 7 of a node, its anchors, stay with the position),
// sets the portable byte and stores the table's id counter in idSnapshot. The
// counter itself is not changed.
bool toPortable(RuleProgram program, Table table);

// Turns every id back into the index or address of the first record or live
// blob with that id, sets each node's anchors to its own address and clears its
// reserved08 word, clears the portable byte and sets the table's id counter to
// idSnapshot. The node order is left as toPortable sorted it.
bool toLinked(RuleProgram program, Table table);

// Whether toLinked would succeed, without changing anything: the program is in
// portable form, its layout fits, and every id names a record or a live blob.
bool linksBack(RuleProgram program);

// Drops the dead blobs and moves the live ones down over them; the pool's
// capacity and count become the bytes kept. False when a live blob reaches
// past the pool's count.
bool squeezeBlobs(RuleProgram program);

// Portable form only: squeezes the blobs, trims every pool to its count, lays
// the blocks end to end from unit 0 in their present order and sets
// capacityUnits and usedUnits to the units used.
bool pack(RuleProgram program);

// Bytes of a packed program: the header and the used units.
inline std::size_t packedSize(RuleProgram program) {
    return kProgramHeaderSize + std::size_t{kUnitSize} * program.usedUnits();
}

}  // namespace kestrun::compiler
