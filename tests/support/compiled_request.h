// The request Apply would send for one table of a rule set: compiled over a
// dirty buffer (program_text.h) and composed. A rule set that does not
// compile or compose fails the test and gives no bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compiler/program_request.h"
#include "compiler/rule_compiler.h"
#include "rules/rule_set.h"
#include "support/program_text.h"

namespace kestrun::testing {

inline std::vector<std::uint8_t> compiledRequest(const rules::RuleSet& rules, compiler::Table table,
                                                 compiler::NotificationToggles toggles = {
                                                     true, true, true}) {
    ProgramStorage storage;
    compiler::ReportMap map;
    const bool compiled = table == compiler::Table::Tcp
                              ? compiler::compileTable1(rules, toggles, storage.program, map)
                              : compiler::compileTable2(rules, storage.program);
    EXPECT_TRUE(compiled);
    const auto composed = compiler::composeProgramRequest(storage.program, table);
    EXPECT_TRUE(composed.has_value());
    return composed.value_or(std::vector<std::uint8_t>{});
}

}  // namespace kestrun::testing
