// What Apply spends on the rules before it calls the driver: compiling each
// table at its largest size and composing its request (convert, copy, check,
// pack). A memcpy of one 100000-byte program buffer is the floor to compare
// with.
//
//   build/default/bench/compile_bench

#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <vector>

#include "bench_rules.h"
#include "compiler/program_request.h"
#include "compiler/rule_compiler.h"

namespace {

using namespace kestrun;
using compiler::NotificationToggles;

struct Table {
    compiler::Table table;
    std::size_t rules;
    NotificationToggles toggles;
};

// The largest rule sets each table compiles.
constexpr Table kTables[] = {
    {compiler::Table::Tcp, 193, {false, false, false}},
    {compiler::Table::Tcp, 77, {true, true, true}},
    {compiler::Table::Udp, 249, {}},
};

bool compileInto(const Table& t, const rules::RuleSet& rules, compiler::RuleProgram program) {
    compiler::tcpIdCounter = 0;
    compiler::udpIdCounter = 0;
    compiler::initProgram(program);
    if (t.table == compiler::Table::Tcp) {
        compiler::ReportMap map;
        return compiler::compileTable1(rules, t.toggles, program, map);
    }
    return compiler::compileTable2(rules, program);
}

// One benchmark's table, its rules and a program buffer to compile into.
struct Setup {
    explicit Setup(benchmark::State& state)
        : table(kTables[state.range(0)]),
          rules(bench::largestRuleSet(table.rules, table.table == compiler::Table::Tcp)) {
        state.SetLabel(std::string(table.table == compiler::Table::Tcp ? "tcp" : "udp") + ", " +
                       std::to_string(table.rules) + " rules");
    }

    bool compile() { return compileInto(table, rules, program); }

    const Table& table;
    const rules::RuleSet rules;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(compiler::kProgramBufferSize);
    compiler::RuleProgram program{compiler::ProgramBuffer(buffer.data(), buffer.size())};
};

void BM_MemcpyProgramBuffer(benchmark::State& state) {
    std::vector<std::uint8_t> from(compiler::kProgramBufferSize, 1);
    std::vector<std::uint8_t> to(compiler::kProgramBufferSize);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(from.size()));
}
BENCHMARK(BM_MemcpyProgramBuffer);

void BM_Compile(benchmark::State& state) {
    Setup setup(state);
    for (auto _ : state) {
        if (!setup.compile()) state.SkipWithError("compile failed");
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Compile)->DenseRange(0, 2);

void BM_ComposeRequest(benchmark::State& state) {
    Setup setup(state);
    if (!setup.compile()) state.SkipWithError("compile failed");
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::optional<std::vector<std::uint8_t>> request =
            compiler::composeProgramRequest(setup.program, setup.table.table);
        if (!request) state.SkipWithError("compose failed");
        bytes = request ? request->size() : 0;
        benchmark::DoNotOptimize(request);
    }
    state.counters["request_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ComposeRequest)->DenseRange(0, 2);

// Both steps, as Apply runs them for one table.
void BM_CompileAndCompose(benchmark::State& state) {
    Setup setup(state);
    for (auto _ : state) {
        if (!setup.compile()) state.SkipWithError("compile failed");
        std::optional<std::vector<std::uint8_t>> request =
            compiler::composeProgramRequest(setup.program, setup.table.table);
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_CompileAndCompose)->DenseRange(0, 2);

}  // namespace
