// kestrunctl apply --watch: the monitor's alerts on a terminal, until the
// user interrupts.
#pragma once

#include <signal.h>

#include <chrono>
#include <ostream>
#include <string>

#include "notify/alert_sink.h"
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
// 0), or because the driver's stream broke off (exit 1). Says why on `err`.
// After a stop signal the signals are let through while the monitor stops.
int watchAlerts(notify::TranslationMonitor& monitor, StopSignals& signals, std::ostream& err);

}  // namespace kestrun::cli
