// The allocator of a program's unit area: it grows, moves and compacts the
// three pool blocks of a RuleProgram (rule_program.h) inside the caller's
// buffer, and reserves runs of record slots for the compilers.
//
// growPool is the one allocator: every growth goes through it or, where
// reserveSlots counts ahead the steps that move no block, through the same
// block sizes (blockUnits, rule_program.h) and the same tests growPool and
// compactFor decide by (a block after the pool's, room in the free tail,
// blocks packed below it), with the same result. The program is used by one
// thread at a time; nothing here allocates.
#pragma once

#include <cstdint>

#include "compiler/rule_program.h"

namespace kestrun::compiler {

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

// Reserves count more slots at the end of pool 1 (Nodes) or pool 2 (Actions),
// as the compilers do: each slot is taken as reserveNode (reserveAction) takes
// it and initialised once more right after, so it draws two ids and keeps the
// second; a full pool first grows by room for exactly one more record and its
// block header, as growPool grows it. False when the program is in portable
// form or a growth fails; the slots reserved until then stay, and the program
// is as the same steps one at a time would leave it. Linked form only.
bool reserveSlots(RuleProgram program, Table table, Pool pool, std::uint64_t count);

}  // namespace kestrun::compiler
