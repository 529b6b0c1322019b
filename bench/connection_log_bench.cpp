// What the connection log costs at the event path's full rate: one alert
// window of connections handed to the log while its window is shown, on the
// offscreen platform. At 600,000 connections a second a 500 ms window holds
// 300,000; the log must take one in well under the window's length.
//
//   BM_AddWindow/50000/0            a window of 50,000 appended and the list
//                                   repainted, the log below its cap (cleared
//                                   when it would reach it)
//   BM_AddWindow/50000/1            the same with a filter set that a third
//                                   of the rows match
//   BM_AddWindowAtTheCap/50000/1    the log full: 50,000 older rows let go
//                                   and 50,000 appended, the filter set
//   BM_AddWindowAtTheCap/300000/1   a window larger than the whole log: every
//                                   row replaced by its newest 100,000
//   BM_HandOver/50000               the sink's copy on the monitor's thread
//                                   and the queued delivery to the log
//
//   build/default/bench/connection_log_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <chrono>
#include <vector>

#include "silent_prompter.h"
#include "ui/connection_log_model.h"
#include "ui/connection_log_wnd.h"
#include "ui/prompter.h"
#include "ui/queued_connections.h"

namespace {

using namespace kestrun;

using Silent = bench::SilentPrompter;

// A window of connections as the monitor reports them: a third each of the
// three kinds, peers across 10.0.0.0/16, ports across the range.
std::vector<notify::ReportedConnection> windowOf(std::size_t count) {
    const auto now = std::chrono::system_clock::now();
    std::vector<notify::ReportedConnection> window(count);
    for (std::size_t i = 0; i < count; ++i) {
        notify::ReportedConnection& c = window[i];
        c.time = now + std::chrono::microseconds(i);
        c.kind = static_cast<notify::ConnectionKind>(i % 3);
        c.event.kind = 1;
        c.event.address = 0x0A000000u | static_cast<std::uint32_t>(i & 0xFFFF);
        c.event.port = static_cast<std::uint16_t>(1024 + i % 60000);
        if (i % 4 != 0) c.ruleNumber = static_cast<std::uint32_t>(1 + i % 50);
    }
    return window;
}

struct ShownLog {
    explicit ShownLog(bool filtered) {
        if (filtered) window.filterBox()->setText(QStringLiteral("incoming"));
        window.show();
        QApplication::processEvents();
    }

    void paint() {
        QApplication::processEvents();
        QPixmap picture = window.grab();
        benchmark::DoNotOptimize(picture);
    }

    ui::ConnectionLogModel log;
    Silent prompter;
    ui::CConnectionLogWnd window{log, prompter, nullptr};
};

void BM_AddWindow(benchmark::State& state) {
    const auto window = windowOf(static_cast<std::size_t>(state.range(0)));
    ShownLog shown(state.range(1) != 0);
    for (auto _ : state) {
        if (shown.log.size() + window.size() > shown.log.capacity()) {
            state.PauseTiming();
            shown.log.clear();
            shown.paint();
            state.ResumeTiming();
        }
        shown.log.addWindow(window, 0);
        shown.paint();
    }
    state.counters["connections/s"] = benchmark::Counter(
        static_cast<double>(window.size()) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddWindow)
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AddWindowAtTheCap(benchmark::State& state) {
    const auto window = windowOf(static_cast<std::size_t>(state.range(0)));
    ShownLog shown(state.range(1) != 0);
    while (shown.log.size() < shown.log.capacity()) shown.log.addWindow(window, 0);
    shown.paint();
    for (auto _ : state) {
        shown.log.addWindow(window, 0);
        shown.paint();
    }
    state.counters["rows"] = static_cast<double>(shown.log.size());
    state.counters["connections/s"] = benchmark::Counter(
        static_cast<double>(window.size()) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddWindowAtTheCap)
    ->Args({50000, 1})
    ->Args({300000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_HandOver(benchmark::State& state) {
    const auto window = windowOf(static_cast<std::size_t>(state.range(0)));
    ui::ConnectionLogModel log;
    ui::QueuedConnections queued;
    QObject::connect(
        &queued, &ui::QueuedConnections::windowReady,
        [&log](const ui::ConnectionWindow& w) { log.addWindow(w.connections, w.missed); });
    for (auto _ : state) {
        if (log.size() + window.size() > log.capacity()) {
            state.PauseTiming();
            log.clear();
            state.ResumeTiming();
        }
        queued.addConnections(window, 0);
        QApplication::processEvents();
    }
}
BENCHMARK(BM_HandOver)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Before the application object: the platform is chosen when it is built.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
