// What an Apply costs through the nft backend, in a network namespace of the
// benchmark's own (root only; it skips otherwise): halvornd's server and nft
// backend in this process, Kestrun's Apply pass (no alerts, as
// `kestrunctl apply --notify none`) against it. Beside them, in the same run:
// the planner alone, and a hand-written `nft -f` of the worst file's elements
// as plain maps (one element per port), which is what the kernel's cheapest
// text route costs.
//
//   sudo build/default/bench/nft_bench
//
// BM_Apply reports `peak_MB`, this process's VmHWM after the worst file: the
// daemon's part of it is all that grows.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "compiler/program_request.h"
#include "compiler/rule_compiler.h"
#include "driver/apply.h"
#include "driver/channel_unix.h"
#include "driver/driver_device.h"
#include "halvorn/kernel/nft_backend.h"
#include "halvorn/kernel/nft_monitor.h"
#include "halvorn/kernel/nft_rules.h"
#include "halvorn/program/program_decoder.h"
#include "halvorn/wire/server.h"
#include "rules/rule_file.h"
#include "served.h"

namespace {

using namespace kestrun;

rules::ForwardingRule shifted(std::uint32_t id, bool tcp, bool outgoing, std::uint16_t first,
                              std::uint16_t last, std::uint16_t to) {
    rules::ForwardingRule rule;
    rule.ruleId = id;
    rule.enabled = 1;
    rule.isTcp = tcp ? 1 : 0;
    rule.outgoing = outgoing ? 1 : 0;
    rule.firstPort = first;
    rule.lastPort = last;
    rule.translateFirstPort = to;
    rule.singlePort = 0;
    return rule;
}

// count ranges of `width` ports side by side from port 1, each shifted by
// `by`, alternating direction.
rules::RuleSet ranges(std::size_t count, std::uint16_t width, std::uint16_t by, bool tcp) {
    rules::RuleSet set;
    for (std::size_t i = 0; i < count; ++i) {
        const auto first = static_cast<std::uint16_t>(1 + width * i);
        set.append(shifted(static_cast<std::uint32_t>(i + 1), tcp, i % 2 == 0, first,
                           static_cast<std::uint16_t>(first + width - 1),
                           static_cast<std::uint16_t>(first + by)));
    }
    return set;
}

// Ports 1-65000 shifted by one: TCP and UDP, outgoing and incoming.
rules::RuleSet everyPort() {
    rules::RuleSet set;
    std::uint32_t id = 0;
    for (const bool tcp : {true, false}) {
        for (const bool outgoing : {true, false})
            set.append(shifted(++id, tcp, outgoing, 1, 65000, 2));
    }
    return set;
}

rules::RuleSet mixed() {
    rules::RuleSet set;
    rules::loadRuleFile(std::string(KESTRUN_SOURCE_DIR) + "/examples/mixed.Kestrun", set);
    return set;
}

struct RuleFile {
    const char* name;
    rules::RuleSet (*make)();
};

const RuleFile kFiles[] = {
    {"examples/mixed.Kestrun", mixed},
    {"249 UDP rules, 250 ports each shifted by 2", [] { return ranges(249, 250, 2, false); }},
    {"193 TCP rules, 300 ports each shifted by 1", [] { return ranges(193, 300, 1, true); }},
    {"4 rules: ports 1-65000 shifted, TCP and UDP, both directions", everyPort},
};
constexpr int kWorst = 3;

const char* g_skipReason = nullptr;  // set once in main, before any benchmark

// halvornd's server with the nft backend, and the client's device open on it.
class NftServed {
  public:
    NftServed() {
        // The forwarding record (none is written: no rule here forwards) beside the socket.
        auto backend = halvorn::NftBackend::open({dir_, {}});
        if (!backend.ok()) return;
        // The ruleset watch, as the daemon runs it: installs consult it.
        auto monitor = halvorn::NftMonitor::open();
        if (!monitor.ok()) return;
        monitor_ = monitor.take();
        halvorn::NftBackend* nft = backend.value().get();
        nft->consult(monitor_.get());
        halvorn::ServerConfig config;
        config.deviceDir = dir_;
        server_ =
            std::make_unique<halvorn::Server>(config, backend.take(), [](std::string_view) {});
        serving_ = server_->start().ok();
        serving_ = serving_ && monitor_
                                   ->start(
                                       [this, nft](const halvorn::Incident& incident) {
                                           server_->device().withBackend(
                                               [&](halvorn::Backend&) { nft->putBack(incident); });
                                       },
                                       {}, [nft](std::uint32_t g) { return nft->ownGeneration(g); })
                                   .ok();
        device_.open();
    }
    ~NftServed() {
        device_.close();
        if (monitor_) monitor_->stop();
        if (server_) server_->stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ready() { return serving_ && device_.isOpen(); }
    bool apply(const rules::RuleSet& rules) {
        driver::NoMonitor monitor;
        return driver::applyRules(rules, {false, false, false}, device_, monitor).result ==
               driver::ApplyResult::Applied;
    }

  private:
    std::filesystem::path dir_ = bench::newFolder();
    std::unique_ptr<halvorn::NftMonitor> monitor_;
    std::unique_ptr<halvorn::Server> server_;
    bool serving_ = false;
    driver::UnixDeviceChannel channel_{dir_};
    driver::DriverDevice device_{channel_};
};

double peakMegabytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

// Each iteration applies the file over an empty rule set, so the kernel's
// rules really change.
void BM_Apply(benchmark::State& state) {
    if (g_skipReason != nullptr) return state.SkipWithError(g_skipReason);
    const RuleFile& file = kFiles[state.range(0)];
    const rules::RuleSet rules = file.make();
    NftServed served;
    if (!served.ready()) return state.SkipWithError("the nft backend did not start");
    for (auto _ : state) {
        state.PauseTiming();
        const bool emptied = served.apply(rules::RuleSet{});
        state.ResumeTiming();
        if (!emptied || !served.apply(rules)) return state.SkipWithError("Apply did not succeed");
    }
    state.SetLabel(file.name);
    if (state.range(0) == kWorst) state.counters["peak_MB"] = peakMegabytes();
}
BENCHMARK(BM_Apply)->Arg(kWorst)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_ReApplyUnchanged(benchmark::State& state) {
    if (g_skipReason != nullptr) return state.SkipWithError(g_skipReason);
    const RuleFile& file = kFiles[kWorst];
    const rules::RuleSet rules = file.make();
    NftServed served;
    if (!served.ready() || !served.apply(rules))
        return state.SkipWithError("Apply did not succeed");
    for (auto _ : state) {
        if (!served.apply(rules)) return state.SkipWithError("Apply did not succeed");
    }
    state.SetLabel(file.name);
}
BENCHMARK(BM_ReApplyUnchanged)->Unit(benchmark::kMillisecond);

// The worst file's two programs, as the daemon decodes them.
std::vector<halvorn::Program> worstPrograms() {
    const rules::RuleSet rules = kFiles[kWorst].make();
    std::vector<halvorn::Program> programs;
    for (const compiler::Table table : {compiler::Table::Tcp, compiler::Table::Udp}) {
        compiler::ProgramSpace space;
        compiler::ReportMap map;
        compiler::initProgram(space.program);
        const bool compiled = table == compiler::Table::Tcp
                                  ? compiler::compileTable1(rules, {}, space.program, map)
                                  : compiler::compileTable2(rules, space.program);
        if (!compiled) return {};
        const auto request = compiler::composeProgramRequest(space.program, table);
        if (!request) return {};
        auto decoded = halvorn::decodeProgramRequest(*request);
        if (!decoded.ok()) return {};
        programs.push_back(decoded.take());
    }
    return programs;
}

void BM_PlanOnly(benchmark::State& state) {
    const std::vector<halvorn::Program> programs = worstPrograms();
    if (programs.size() != 2) return state.SkipWithError("the rules did not compile");
    for (auto _ : state) {
        for (const halvorn::Program& program : programs) {
            const halvorn::TablePlan plan = halvorn::planTable(program.table, &program);
            benchmark::DoNotOptimize(halvorn::kernelTable(plan, {true, true}));
        }
    }
    state.SetLabel(kFiles[kWorst].name);
}
BENCHMARK(BM_PlanOnly)->Unit(benchmark::kMillisecond);

// The worst file's elements written by hand as plain maps, and `nft -f` of it.
std::string handWritten() {
    std::string text = "add table inet bench\n";
    for (const char* p : {"tcp", "udp"}) {
        for (const char* map : {"_out", "_in"}) {
            const std::string name = std::string(p) + map;
            text += "add map inet bench " + name + " { type inet_service : inet_service; }\n";
            text += "flush map inet bench " + name + "\n";
            for (std::uint32_t at = 1; at <= 65000; at += 256) {
                text += "add element inet bench " + name + " { ";
                for (std::uint32_t port = at; port < at + 256 && port <= 65000; ++port) {
                    if (port != at) text += ", ";
                    text += std::to_string(port) + " : " + std::to_string(port + 1);
                }
                text += " }\n";
            }
        }
    }
    return text;
}

void BM_HandWrittenNftPlainMaps(benchmark::State& state) {
    if (g_skipReason != nullptr) return state.SkipWithError(g_skipReason);
    const std::filesystem::path dir = bench::newFolder();
    const std::filesystem::path file = dir / "plain.nft";
    std::ofstream(file) << handWritten();
    const std::string command = "nft -f " + file.string();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) return state.SkipWithError("nft -f failed");
    }
    std::system("nft delete table inet bench");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.SetLabel("4 x 65000 elements");
}
BENCHMARK(BM_HandWrittenNftPlainMaps)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // The namespace is the whole process's: entered before any thread starts.
    if (::geteuid() != 0) {
        g_skipReason = "needs root: it makes a network namespace of its own";
    } else if (::unshare(CLONE_NEWNET) != 0) {
        g_skipReason = "cannot make a network namespace";
    }
    if (g_skipReason != nullptr) std::fprintf(stderr, "nft_bench: %s\n", g_skipReason);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
