// What the event path sustains, from the daemon's queue to the alert: an
// in-process halvornd (sim backend) queues the records of simulated incoming
// connections to a rule with incoming alerts on, and the client reads them
// over its channel.
//
//   BM_ReaderThroughput  events per second through the reader alone, the
//                        producer keeping at most 4000 events queued; fails
//                        if one is lost. /1 reads ahead (the default), /0
//                        makes one round trip a read, as before 0x2240E8
//   BM_NatBurst          48,000 connections a second for 3 s, the rate of
//                        new connections the kernel's NAT makes here, into
//                        the reader: `dropped` is the share of them the
//                        daemon's queue dropped, `counted` those the reader
//                        was told of, `uncounted` those lost silently (only
//                        without read-ahead), beside `events_per_second`
//   BM_MonitorBurst      10000 events queued at once (they fit in the
//                        daemon's queue) until every one of them has been in
//                        an alert; the 500 ms batches set the pace
//   BM_EventToAlert      one event's arrival to its alert: the batch window
//                        and what the path adds to it
//
//   build/default/bench/event_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bench_rules.h"
#include "driver/apply.h"
#include "driver/event_reader.h"
#include "halvorn/program/interpreter.h"
#include "notify/translation_monitor.h"
#include "rules/rule_set.h"
#include "served.h"

namespace {

using namespace kestrun;
using namespace std::chrono_literals;
using bench::Served;

constexpr compiler::NotificationToggles kIncomingAlerts{true, false, false};

using bench::webServerRule;

// One simulated incoming connection: an address record and a port record.
void connect(Served& served, std::uint32_t n) {
    halvorn::Connection connection;
    connection.protocol = halvorn::Protocol::Tcp;
    connection.direction = halvorn::Direction::Incoming;
    connection.port = 8080;
    connection.peer = 0xC6120000u | (n & 0xFFFFu);  // 198.18.x.y
    served.daemon().simulate(connection);
}

// A count that can be waited on.
class Counter {
  public:
    void add(std::size_t n) {
        {
            std::lock_guard guard(mutex_);
            count_ += n;
        }
        changed_.notify_all();
    }
    std::size_t value() {
        std::lock_guard guard(mutex_);
        return count_;
    }
    // Waits until the count reaches `target`; false after `limit`.
    bool waitFor(std::size_t target, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= target; });
    }
    // Waits until the count passes `seen` or `limit` passes.
    void waitPast(std::size_t seen, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return count_ > seen; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t count_ = 0;
};

// The reader without the monitor: every event is counted as it is appended.
class CountingHost final : public driver::EventReaderHost {
  public:
    CountingHost(driver::DriverDevice& device, compiler::ReportMap map)
        : device_(device), map_(map) {}
    driver::DriverDevice* eventDevice() override { return &device_; }
    const compiler::ReportMap& eventReportMap() override { return map_; }
    bool stopRequested() override { return stop.load(); }
    void appendEvent(const driver::TranslationEvent&) override { events.add(1); }
    void addMissedConnections(std::uint64_t connections) override {
        missed.fetch_add(connections);
        events.add(0);
    }

    std::atomic<bool> stop{false};
    Counter events;
    std::atomic<std::uint64_t> missed{0};

  private:
    driver::DriverDevice& device_;
    compiler::ReportMap map_;
};

// Counts the lines of every alert; notes when the last one came.
class CountingAlerts final : public notify::AlertSink {
  public:
    void showAlert(const std::string& text) override {
        shownAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        lines.add(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
        alerts.add(1);
    }
    std::chrono::steady_clock::time_point lastShown() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(shownAt_.load()));
    }

    Counter lines;
    Counter alerts;

  private:
    std::atomic<std::chrono::steady_clock::rep> shownAt_{0};
};

driver::EventReads readsOf(std::int64_t arg) {
    return arg != 0 ? driver::EventReads::Ahead : driver::EventReads::Plain;
}

// The web-server rule with its incoming alert, in force; nothing when the
// daemon did not start or took no Apply.
std::optional<compiler::ReportMap> applyWebServerRule(Served& served) {
    if (!served.ready()) return std::nullopt;
    driver::NoMonitor noMonitor;
    const driver::ApplyOutcome applied =
        driver::applyRules(webServerRule(), kIncomingAlerts, served.device(), noMonitor);
    if (applied.result != driver::ApplyResult::Applied) return std::nullopt;
    return applied.reportMap;
}

// Connects until the first event shows that the reader's stream is open;
// the serial of the next connection.
std::uint32_t awaitFirstEvent(Served& served, CountingHost& host) {
    std::uint32_t serial = 0;
    while (host.events.value() == 0 && serial < 1000) {
        connect(served, serial++);
        host.events.waitPast(0, 10ms);
    }
    return serial;
}

void BM_ReaderThroughput(benchmark::State& state) {
    constexpr std::size_t kInFlight = 4000;
    const auto perIteration = static_cast<std::size_t>(state.range(0));
    Served served(readsOf(state.range(1)));
    std::optional<compiler::ReportMap> map = applyWebServerRule(served);
    if (!map) return state.SkipWithError("halvornd did not start, or no Apply");
    CountingHost host(served.device(), *map);
    std::thread reader([&] { driver::runEventReader(&host); });
    std::uint32_t serial = awaitFirstEvent(served, host);

    bool lost = false;
    for (auto _ : state) {
        const std::size_t base = host.events.value();
        std::size_t produced = 0;
        while (produced < perIteration) {
            const std::size_t consumed = host.events.value() - base;
            if (produced - consumed < kInFlight) {
                connect(served, serial++);
                ++produced;
            } else {
                host.events.waitPast(base + consumed, 100ms);
            }
        }
        if (!host.events.waitFor(base + perIteration, 30s)) {
            lost = true;
            break;
        }
    }
    host.stop = true;
    reader.join();
    if (lost || served.drops() > 0 || host.missed.load() > 0) {
        return state.SkipWithError("events were lost");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReaderThroughput)
    ->Args({20000, 1})
    ->Args({2000, 0})
    ->ArgNames({"events", "ahead"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Connections at a steady rate for a while, as the kernel announces them.
void produceAtRate(Served& served, std::uint32_t perSecond, std::chrono::milliseconds length,
                   std::uint32_t* serial) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t total = std::uint64_t{perSecond} * length.count() / 1000;
    std::uint64_t sent = 0;
    while (sent < total) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        const std::uint64_t due =
            std::min<std::uint64_t>(total, std::uint64_t{perSecond} * elapsed.count() / 1000000);
        for (; sent < due; ++sent) connect(served, (*serial)++);
        std::this_thread::sleep_for(200us);
    }
}

void BM_NatBurst(benchmark::State& state) {
    constexpr std::uint32_t kNatRate = 48000;
    constexpr auto kLength = 3s;
    Served served(readsOf(state.range(0)));
    std::optional<compiler::ReportMap> map = applyWebServerRule(served);
    if (!map) return state.SkipWithError("halvornd did not start, or no Apply");
    CountingHost host(served.device(), *map);
    std::thread reader([&] { driver::runEventReader(&host); });
    std::uint32_t serial = awaitFirstEvent(served, host);
    const std::size_t warmUp = host.events.value();
    std::uint64_t sent = 0;
    std::uint64_t events = 0;
    std::uint64_t missed = 0;
    for (auto _ : state) {
        const std::uint32_t first = serial;
        const auto start = std::chrono::steady_clock::now();
        produceAtRate(served, kNatRate, kLength, &serial);
        sent = serial - first;
        // Every connection comes as an event or in the count; without
        // read-ahead the dropped ones never come, so the wait ends once
        // nothing has come for a second.
        int quiet = 0;
        while (quiet < 10) {
            const std::size_t seen = host.events.value();
            events = seen - warmUp;
            missed = host.missed.load();
            if (events + missed >= sent) break;
            host.events.waitPast(seen, 100ms);
            quiet = host.events.value() == seen ? quiet + 1 : 0;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["events_per_second"] =
            static_cast<double>(events) /
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    host.stop = true;
    reader.join();
    if (state.range(0) != 0 && events + missed != sent) {
        return state.SkipWithError("connections went uncounted");
    }
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["events"] = static_cast<double>(events);
    state.counters["counted"] = static_cast<double>(missed);
    state.counters["dropped"] =
        static_cast<double>(sent - std::min(sent, events)) / static_cast<double>(sent);
    state.counters["uncounted"] = static_cast<double>(sent - std::min(sent, events + missed));
}
BENCHMARK(BM_NatBurst)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("ahead")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The whole path, through a started monitor to its alerts.
struct Watched {
    Watched() {
        if (!served.ready()) return;
        const driver::ApplyOutcome outcome =
            driver::applyRules(webServerRule(), kIncomingAlerts, served.device(), monitor);
        if (outcome.result != driver::ApplyResult::Applied) return;
        // Wait for the first alert: the reader's stream is open then.
        for (std::uint32_t i = 0; i < 20 && alerts.alerts.value() == 0; ++i) {
            connect(served, i);
            alerts.alerts.waitPast(0, 1s);
        }
        ready = alerts.alerts.value() > 0;
    }

    Served served;
    CountingAlerts alerts;
    notify::TranslationMonitor monitor{alerts};
    bool ready = false;
};

void BM_MonitorBurst(benchmark::State& state) {
    const auto burst = static_cast<std::size_t>(state.range(0));
    Watched watched;
    if (!watched.ready) return state.SkipWithError("no alert came");
    std::uint32_t serial = 0;
    std::size_t alertsPerBurst = 0;
    for (auto _ : state) {
        const std::size_t lines = watched.alerts.lines.value();
        const std::size_t alerts = watched.alerts.alerts.value();
        for (std::size_t i = 0; i < burst; ++i) connect(watched.served, serial++);
        if (!watched.alerts.lines.waitFor(lines + burst, 30s)) {
            return state.SkipWithError("events were lost");
        }
        alertsPerBurst = watched.alerts.alerts.value() - alerts;
    }
    if (watched.served.drops() > 0) return state.SkipWithError("events were lost");
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["alerts"] = static_cast<double>(alertsPerBurst);
}
BENCHMARK(BM_MonitorBurst)->Arg(10000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EventToAlert(benchmark::State& state) {
    Watched watched;
    if (!watched.ready) return state.SkipWithError("no alert came");
    // Let the warm-up's batch end first.
    std::this_thread::sleep_for(600ms);
    std::uint32_t serial = 0;
    for (auto _ : state) {
        const std::size_t alerts = watched.alerts.alerts.value();
        const auto start = std::chrono::steady_clock::now();
        connect(watched.served, serial++);
        if (!watched.alerts.alerts.waitFor(alerts + 1, 10s)) {
            return state.SkipWithError("no alert came");
        }
        state.SetIterationTime(
            std::chrono::duration<double>(watched.alerts.lastShown() - start).count());
    }
}
BENCHMARK(BM_EventToAlert)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
