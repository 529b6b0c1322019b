// Packing a program in portable form (program_forms.h) for the driver: the
// dead blobs dropped, every pool trimmed to its count, and the blocks laid end
// to end from unit 0, so that the program occupies exactly packedSize bytes.
//
// Works in place on the caller's program and allocates nothing. Each operation
// returns false, changing nothing, when the program is in linked form or its
// layout does not lie inside the buffer.
#pragma once

#include <cstddef>

#include "compiler/rule_program.h"

namespace kestrun::compiler {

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
