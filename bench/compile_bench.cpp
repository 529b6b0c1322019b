// What Apply spends on the rules before it calls the driver: compiling each
// table at its largest size and composing its request (copy, convert, check,
// pack). A memcpy of one 100000-byte program buffer is the floor to compare
// with: after the table of results, one line per benchmark gives its time as a
// multiple of the memcpy's in the same run (the medians, with
// --benchmark_repetitions).
//
//   build/default/bench/compile_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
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

// Seconds per iteration of a run.
double secondsOf(const benchmark::BenchmarkReporter::Run& run) {
    double perSecond = 1e9;
    switch (run.time_unit) {
        case benchmark::kNanosecond:
            perSecond = 1e9;
            break;
        case benchmark::kMicrosecond:
            perSecond = 1e6;
            break;
        case benchmark::kMillisecond:
            perSecond = 1e3;
            break;
        case benchmark::kSecond:
            perSecond = 1;
            break;
    }
    return run.GetAdjustedRealTime() / perSecond;
}

// Whether a run failed or was skipped: Google Benchmark 1.7 (Debian 12) says
// so in `error_occurred`, 1.8 and later (Debian 13) in `skipped`.
template <typename Run>
auto runFailed(const Run& run, int) -> decltype(run.error_occurred, bool()) {
    return run.error_occurred;
}
template <typename Run>
auto runFailed(const Run& run, long) -> decltype(run.skipped, bool()) {
    return static_cast<bool>(run.skipped);
}

// The console table as usual, then each benchmark's time over the memcpy's:
// the median of the repetitions where there are several, else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // In colour only on a terminal, as the library's own main does by default.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) != 0 ? OO_Color : OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (runFailed(run, 0)) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            Time& time = times_[run.run_name.str()];
            if (time.fromMedian && !median) continue;
            if (time.order == 0) time.order = ++seen_;
            time = {secondsOf(run), median, time.order, run.report_label};
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto floor = times_.find("BM_MemcpyProgramBuffer");
        if (floor == times_.end() || floor->second.seconds <= 0) return;
        std::vector<std::pair<int, std::string>> lines;
        for (const auto& [name, time] : times_) {
            if (name == floor->first) continue;
            char line[160];
            std::snprintf(line, sizeof line, "%-26s %7.1f x memcpy  (%s)", name.c_str(),
                          time.seconds / floor->second.seconds, time.label.c_str());
            lines.emplace_back(time.order, line);
        }
        std::sort(lines.begin(), lines.end());
        std::ostream& out = GetOutputStream();
        out << "\nTime over a memcpy of the " << compiler::kProgramBufferSize
            << "-byte program buffer (" << floor->second.seconds * 1e9 << " ns):\n";
        for (const auto& line : lines) out << line.second << "\n";
    }

  private:
    struct Time {
        double seconds = 0;
        bool fromMedian = false;
        int order = 0;
        std::string label;
    };
    std::map<std::string, Time> times_;
    int seen_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
