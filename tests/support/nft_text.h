// A plan (halvorn/kernel/nft_rules.h) in the nft language: the buffers that
// create halvornd's table, replace a program table's sets, maps and chains,
// and remove the table, each one transaction when run through
// nft_run_cmd_from_buffer. halvornd sends its tables as netlink batches;
// the tests use these to load what nft itself would, and to read a plan as
// text. Pure; any thread.
#pragma once

#include <string>

#include "halvorn/kernel/nft_rules.h"

namespace halvorn {

// Commands that create the table and the table's chains, sets and maps when
// they are missing and leave them as they are otherwise.
std::string declareText(Table table);

// One buffer that creates the table and the table's chains, sets and maps when
// missing, empties them and fills them from the plan.
std::string tableText(const TablePlan& plan);

// The buffer that removes halvornd's whole nft table.
std::string deleteText();

}  // namespace halvorn
