// kestrunctl apply --watch: the monitor's alerts on a terminal, until the
// user interrupts.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "notify/alert_sink.h"
#include "notify/connection_sink.h"
#include "notify/translation_monitor.h"

namespace kestrun::cli {

// Prints each alert as lines of their own and flushes, so that a pipe sees
// every alert as soon as it is shown.
class TerminalAlerts final : public notify::AlertSink {
  public:
    explicit TerminalAlerts(std::ostream& out) : out_(out) {}
    void showAlert(const std::string& text) override;

  private:
    std::ostream& out_;
};

// The driver going away under --watch and coming back, a line each on
// standard error (the watch goes on meanwhile).
class TerminalPresence final : public notify::DriverPresenceSink {
  public:
    explicit TerminalPresence(std::ostream& err) : err_(err) {}
    void driverStopped() override;
    void driverBack() override;

  private:
    std::ostream& err_;
};

// Prints nothing: with --json the connections are the output.
class NoAlerts final : public notify::AlertSink {
  public:
    void showAlert(const std::string&) override {}
};

// kestrunctl apply --watch --json: one JSON object per line and connection,
// flushed after each window:
//   {"time":"2026-12-19T03:45:12.345Z","kind":"Incoming TCP translated",
//    "address":"198.18.0.7","port":8080,"rule":1}
// ("rule":null when no rule takes it), and for the connections the driver
// could not report, {"time":"...","missed":1234}. The time is UTC.
class JsonConnections final : public notify::ConnectionSink {
  public:
    explicit JsonConnections(std::ostream& out) : out_(out) {}
    void addConnections(std::span<const notify::ReportedConnection> connections,
                        std::uint64_t missed) override;

  private:
    std::ostream& out_;
};

// The text as a JSON string, in quotes: quotes, backslashes and control
// characters escaped, other bytes as they are.
std::string jsonString(std::string_view text);

// "2026-12-19T03:45:12.345Z".
std::string isoTime(std::chrono::system_clock::time_point time);

// SIGINT and SIGTERM held back from this thread and every thread it starts
// while the object lives, to be taken by waitFor(). Build it before the
// monitor starts its threads.
class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // True when one of them arrived within `limit`.
    bool waitFor(std::chrono::milliseconds limit);

    // Takes what is pending and lets the signals through again on this
    // thread, before the object goes: a stop that has to wait on the driver
    // can then be cut short by a second Ctrl-C (cli/interrupt.h).
    void release();

  private:
    sigset_t stopSet_;
    sigset_t previous_;
    bool held_ = true;
};

// Runs until a stop signal (exit 0) or until the monitor's reader ends by
// itself: without a stream to read because no TCP rule is switched on (exit
// 0), or because the driver's stream carried what is not a record (exit 1).
// Says why on `err`. A driver that goes away is waited for: the monitor
// looks for it again.
// After a stop signal the signals are let through while the monitor stops.
int watchAlerts(notify::TranslationMonitor& monitor, StopSignals& signals, std::ostream& err);

}  // namespace kestrun::cli
