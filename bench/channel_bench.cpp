// What the driver channel costs: a version query's round trip, one program
// request at the largest size each table compiles (compose, send, and the
// daemon's full decode and check before it answers), and a whole Apply pass
// with both tables at their largest. halvornd's sim backend serves a
// temporary folder in this process, so nothing of the kernel is measured.
//
//   build/default/bench/channel_bench

#include <benchmark/benchmark.h>

#include <string>

#include "bench_rules.h"
#include "compiler/rule_compiler.h"
#include "driver/apply.h"
#include "driver/channel_unix.h"
#include "driver/driver_device.h"
#include "served.h"

namespace {

using namespace kestrun;

using bench::Served;

void BM_QueryVersion(benchmark::State& state) {
    Served served;
    if (!served.ready()) return state.SkipWithError("halvornd did not start");
    for (auto _ : state) benchmark::DoNotOptimize(served.device().queryVersion());
}
BENCHMARK(BM_QueryVersion);

struct LargestTable {
    compiler::Table table;
    std::size_t rules;
    compiler::NotificationToggles toggles;
};

constexpr LargestTable kLargest[] = {
    {compiler::Table::Tcp, 193, {false, false, false}},
    {compiler::Table::Tcp, 77, {true, true, true}},
    {compiler::Table::Udp, 249, {}},
};

void BM_SendProgram(benchmark::State& state) {
    const LargestTable& largest = kLargest[state.range(0)];
    Served served;
    if (!served.ready()) return state.SkipWithError("halvornd did not start");
    const bool tcp = largest.table == compiler::Table::Tcp;
    const rules::RuleSet rules = bench::largestRuleSet(largest.rules, tcp);
    compiler::ProgramSpace space;
    compiler::ReportMap map;
    compiler::initProgram(space.program);
    const bool compiled = tcp ? compiler::compileTable1(rules, largest.toggles, space.program, map)
                              : compiler::compileTable2(rules, space.program);
    if (!compiled) return state.SkipWithError("the rules did not compile");
    for (auto _ : state) {
        if (served.device().sendProgram(space.program, largest.table) !=
            driver::ProgramSent::Applied) {
            return state.SkipWithError("halvornd refused the program");
        }
    }
    state.SetLabel(std::to_string(largest.rules) + (tcp ? " TCP rules" : " UDP rules") +
                   (largest.toggles.incomingTranslation ? ", all alerts" : ""));
}
BENCHMARK(BM_SendProgram)->DenseRange(0, 2);

// The whole pass as the Apply button runs it: compile, check, send both.
void BM_Apply(benchmark::State& state) {
    Served served;
    if (!served.ready()) return state.SkipWithError("halvornd did not start");
    rules::RuleSet rules = bench::largestRuleSet(77, true);
    for (const rules::ForwardingRule& rule : bench::largestRuleSet(249, false)) rules.append(rule);
    driver::NoMonitor monitor;
    for (auto _ : state) {
        const driver::ApplyOutcome outcome =
            driver::applyRules(rules, {true, true, true}, served.device(), monitor);
        if (outcome.result != driver::ApplyResult::Applied) {
            return state.SkipWithError("Apply did not succeed");
        }
    }
    state.SetLabel("77 TCP rules with all alerts, 249 UDP rules");
}
BENCHMARK(BM_Apply);

}  // namespace
