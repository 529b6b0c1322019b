// The node order of the portable form: the nodes of pool 1 sorted by orderKey,
// ascending and signed, as a plain selection sort with swaps leaves them (of
// equal keys the first in index order is taken). Bytes 0 to 7 of a node, its
// anchors, belong to the position and stay.
//
// Works in place on the caller's program, whose layout must fit; allocates
// nothing (the work space lives in the sorter, sized for the most nodes a
// program holds).
#pragma once

#include "compiler/rule_program.h"

namespace kestrun::compiler {

void sortNodes(RuleProgram program);

}  // namespace kestrun::compiler
