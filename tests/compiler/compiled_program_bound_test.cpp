// The client's compiler against halvornd's bound on what one connection may
// cost: the largest programs each table compiles, and the costliest, rules
// stacked on one port range with the alerts their toggles allow, are taken
// by the daemon's decoder at least twice within the bound. One of the few
// places where both sides are linked together.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/bench_rules.h"
#include "compiler/program_request.h"
#include "compiler/rule_compiler.h"
#include "halvorn/program/connection_work.h"
#include "halvorn/program/interpreter.h"
#include "halvorn/program/program_decoder.h"
#include "support/program_text.h"
#include "support/rule_fields.h"

namespace kestrun::compiler {
namespace {

struct CompiledCase {
    std::string name;
    Table table;
    NotificationToggles toggles;
    rules::RuleSet rules;
    std::uint64_t worstSteps;
};

void PrintTo(const CompiledCase& c, std::ostream* os) { *os << c.name; }

// count copies of one rule.
rules::RuleSet stacked(std::size_t count, testing::RuleFields fields) {
    rules::RuleSet set;
    for (std::size_t i = 0; i < count; ++i) {
        fields.id = static_cast<std::uint32_t>(i + 1);
        set.append(testing::rule(fields));
    }
    return set;
}

constexpr testing::RuleFields kOutgoingReflecting = {
    .outgoing = true, .first = 5000, .last = 5009, .to = 6000, .single = false, .reflection = true};
constexpr testing::RuleFields kIncoming = {.first = 8080, .last = 8080, .to = 80};

std::vector<CompiledCase> cases() {
    constexpr NotificationToggles none{false, false, false};
    constexpr NotificationToggles all{true, true, true};
    auto udp = kOutgoingReflecting;
    udp.tcp = false;
    return {
        // The largest of bench/: what each table holds at most.
        {"Tcp193", Table::Tcp, none, bench::largestRuleSet(193, true), 5},
        {"Tcp77AllAlerts", Table::Tcp, all, bench::largestRuleSet(77, true), 15},
        {"Udp249", Table::Udp, none, bench::largestRuleSet(249, false), 3},
        // Every rule on one range: each connection there meets all their main
        // and reflection nodes, and the alert nodes of the first rule only,
        // which takes the range. Main node 3 actions, an alert node 1 + 3 + 1,
        // the reflection node 2.
        {"Tcp193Stacked", Table::Tcp, none, stacked(193, kOutgoingReflecting), 193 * 5},
        {"Tcp129IncomingAlertsStacked",
         Table::Tcp,
         {true, false, false},
         stacked(129, kIncoming),
         129 * 3 + 5},
        {"Tcp96TwoAlertsStacked",
         Table::Tcp,
         {false, true, true},
         stacked(96, kOutgoingReflecting),
         96 * 5 + 2 * 5},
        {"Tcp77AllAlertsStacked", Table::Tcp, all, stacked(77, kOutgoingReflecting),
         77 * 5 + 2 * 5},
        {"Udp249Stacked", Table::Udp, none, stacked(249, udp), 249 * 3},
    };
}

class CompiledProgramBound : public ::testing::TestWithParam<CompiledCase> {
  protected:
    void SetUp() override {
        tcpIdCounter = 0;
        udpIdCounter = 0;
    }
};

TEST_P(CompiledProgramBound, TheDaemonTakesItFarWithinTheBound) {
    const CompiledCase& c = GetParam();
    testing::ProgramStorage storage;
    ReportMap map;
    const bool compiled = c.table == Table::Tcp
                              ? compileTable1(c.rules, c.toggles, storage.program, map)
                              : compileTable2(c.rules, storage.program);
    ASSERT_TRUE(compiled);
    const std::optional<std::vector<std::uint8_t>> request =
        composeProgramRequest(storage.program, c.table);
    ASSERT_TRUE(request);

    const halvorn::Result<halvorn::Program> decoded = halvorn::decodeProgramRequest(*request);
    ASSERT_TRUE(decoded.ok()) << decoded.status().message();
    const std::uint64_t worst = halvorn::worstConnectionSteps(decoded.value());
    EXPECT_EQ(worst, c.worstSteps);
    EXPECT_LE(2 * worst, halvorn::kMaxConnectionSteps) << "not twice within the bound";
}

INSTANTIATE_TEST_SUITE_P(Largest, CompiledProgramBound, ::testing::ValuesIn(cases()),
                         [](const auto& testCase) { return testCase.param.name; });

// A stacked connection runs exactly what the count says.
TEST(CompiledProgramBoundRun, TheStackedConnectionRunsTheCountedActions) {
    tcpIdCounter = 0;
    testing::ProgramStorage storage;
    ReportMap map;
    ASSERT_TRUE(
        compileTable1(stacked(77, kOutgoingReflecting), {true, true, true}, storage.program, map));
    const auto request = composeProgramRequest(storage.program, Table::Tcp);
    ASSERT_TRUE(request);
    const halvorn::Result<halvorn::Program> decoded = halvorn::decodeProgramRequest(*request);
    ASSERT_TRUE(decoded.ok()) << decoded.status().message();
    const halvorn::Outcome o = halvorn::interpret(
        &decoded.value(), {halvorn::Protocol::Tcp, halvorn::Direction::Outgoing, 5003, 0xC6120007});
    EXPECT_EQ(o.steps, 77u * 5u + 2u * 5u);
    EXPECT_EQ(o.translatedPort, 6003);
    EXPECT_TRUE(o.reflected);
    EXPECT_EQ(o.recordCount, 4u);  // one reflection and one outgoing alert, of the first rule
}

}  // namespace
}  // namespace kestrun::compiler
