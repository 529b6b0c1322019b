// The two forms of a rule program, the conversions between them, and packing.
//
// Linked form (portable byte 0) is what the compilers build: a link action
// names its node by index, a node names its first action by index, and a blob
// reference is the address of the blob's data (an offset from the buffer's
// first byte). Portable form (portable byte 1) is what the driver receives:
// every reference is the id of the record or blob it names, and the nodes are
// sorted by orderKey (node_sort.h). Packing (program_packing.h) then closes
// every gap so that the program occupies exactly 32 + 8 * usedUnits bytes. The
// blob pool's contents are described in program_pools.h.
//
// None of these operations allocates. Each returns false, changing nothing,
// when the program is in the wrong form, its layout does not lie inside the
// buffer, or a reference cannot be converted.
#pragma once

#include "compiler/program_pools.h"
#include "compiler/rule_program.h"

namespace kestrun::compiler {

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

}  // namespace kestrun::compiler
