// What one connection can cost the interpreter, worked out once per program.
//
// The interpreter runs, for each connection, every matching entry node's
// actions, and each flag-1 link in such a run runs its target's actions too
// (docs/driver.md, "What a program does"). Runs may share actions and links
// may share targets, so a program of a few thousand records can make one
// connection run hundreds of millions of actions. worstConnectionSteps counts
// them exactly for each entry node and adds up the most that one connection
// can meet: for each direction, the largest sum of entry-node runs that one
// port meets in pass 1, plus the same in pass 2 (which may see another port).
// No connection runs more actions than that. The count takes time and memory
// in proportion to the program's records, whatever its links multiply.
#pragma once

#include <cstdint>
#include <vector>

#include "halvorn/program/program.h"

namespace halvorn {

// The most actions a program may make one connection run; a program request
// whose worst connection needs more is refused.
inline constexpr std::uint64_t kMaxConnectionSteps = 4096;

// For each node, in pool order, the actions its run takes when it runs as an
// entry node, linked runs included. `program` must hold only resolved
// references, as a decoded one does.
std::vector<std::uint64_t> entryRunSteps(const Program& program);

std::uint64_t worstConnectionSteps(const Program& program);

}  // namespace halvorn
