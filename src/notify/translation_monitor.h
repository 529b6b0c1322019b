// TranslationMonitor: turns the driver's translation events into alerts.
//
// While it runs it has two worker threads. The event reader (driver/
// event_reader.h) reads the event stream of the device it was started on and
// appends one TranslationEvent per translated or reflected connection to the
// pending list. The alert thread collects them in fixed 500 ms windows: the
// first event after a quiet time sets the deadline, later ones join without
// moving it, and at the deadline every pending event goes into one alert, a
// line per event. Connections the driver could not queue are counted in the
// same way: the count joins the window (or starts one), and the alert ends
// with a line "and 1234 more connections" ("and 1 more connection"). A
// connection sink, when one is set, gets the same window's connections one
// by one, each with the time its event was read and the number of the rule
// that took it, right before the alert.
//
// start() and stop() belong to one controlling thread (the user interface);
// they are never called from a worker or from the alert sink. start() returns
// once the reader has the event stream open, or has given up on it, so that
// every connection after it can raise an alert; the driver's own bound on a
// call bounds that wait. stop() sets the stop signal, waits for both workers
// without a time limit (the driver's reads return within a bounded time) and
// discards what is still pending.
//
// A stream that fails once it has been read from means the driver went away
// (it stopped, or restarts). The reader then tells the presence sink, once,
// and opens the stream again once a second (by the monitor's clock) until
// the driver is back, which it tells the sink too, or a stop is asked for;
// the run does not end meanwhile. A driver that is back serves the programs
// it had, so the run's report map still reads its records.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "compiler/rule_compiler.h"
#include "compiler/rule_conflicts.h"
#include "driver/apply.h"
#include "driver/driver_device.h"
#include "driver/event_reader.h"
#include "notify/alert_sink.h"
#include "notify/connection_sink.h"
#include "notify/monitor_clock.h"

namespace kestrun::notify {

inline constexpr std::chrono::milliseconds kBatchWindow{500};
// How often a reader whose driver went away looks for it again.
inline constexpr std::chrono::milliseconds kLookForDriver{1000};

// Told when the driver of a running monitor goes away and when it is back.
// Called on the monitor's reader thread; short, and never calls the monitor.
class DriverPresenceSink {
  public:
    virtual ~DriverPresenceSink() = default;
    virtual void driverStopped() = 0;
    virtual void driverBack() = 0;
};

// The text of one alert: for each event in order, its line by kind (outgoing
// translation, incoming translation, reflection, compared in that order),
// joined by "\r\n". An event of none of the three kinds has no line.
std::string alertText(std::span<const driver::TranslationEvent> events,
                      const compiler::ReportMap& map);
void appendAlertText(std::span<const driver::TranslationEvent> events,
                     const compiler::ReportMap& map, std::string& text);
// The same for the rules of a run: the line of a translated connection that
// its rule sends to another computer ends in " to " and that computer's
// address ("Incoming TCP translated 198.18.0.7 : 8080 to 198.18.2.2", an IPv6
// one in RFC 5952's form); the lines of connections to this computer are as
// above.
std::string alertText(std::span<const driver::TranslationEvent> events,
                      const compiler::ReportMap& map, const compiler::RuleLookup& lookup);
void appendAlertText(std::span<const driver::TranslationEvent> events,
                     const compiler::ReportMap& map, const compiler::RuleLookup& lookup,
                     std::string& text);
// Appends the line for connections that made no event, when there are any.
void appendMissedText(std::uint64_t missed, std::string& text);

class TranslationMonitor final : public driver::MonitorControl, private driver::EventReaderHost {
  public:
    // The sink and the clock must outlive the monitor.
    explicit TranslationMonitor(AlertSink& alerts, MonitorClock& clock = steadyClock());
    ~TranslationMonitor() override;

    TranslationMonitor(const TranslationMonitor&) = delete;
    TranslationMonitor& operator=(const TranslationMonitor&) = delete;

    // Stops a running monitor (its pending events are dropped), then runs new
    // workers over the owner device's event stream with a copy of the map,
    // and says whether alerts can come. A null map changes nothing: a running
    // monitor keeps running. The device must outlive the run.
    driver::MonitorStart start(driver::DriverDevice* owner, const compiler::ReportMap* map);
    driver::MonitorStart start(driver::DriverDevice& owner,
                               const compiler::ReportMap& map) override {
        return start(&owner, &map);
    }

    void stop();

    // Where each window's connections go besides the alert; null for nowhere.
    // Set while the monitor is stopped; the sink must outlive the runs.
    void setConnectionSink(ConnectionSink* sink) { connections_ = sink; }
    // Who is told that the driver went away and came back; null for nobody.
    // Set while the monitor is stopped; the sink must outlive the runs.
    void setPresenceSink(DriverPresenceSink* sink) { presence_ = sink; }
    // The rules of the next start(), whose numbers the connections carry.
    void rulesApplied(const rules::RuleSet& rules) override;

    bool running() const { return alertThread_.joinable(); }
    // How the current or last run's reader ended; empty while it reads or
    // before the first start.
    std::optional<driver::ReaderEnd> readerEnd() const;

  private:
    // What the reader uses.
    driver::DriverDevice* eventDevice() override { return owner_; }
    const compiler::ReportMap& eventReportMap() override { return reportMap_; }
    bool stopRequested() override;
    void appendEvent(const driver::TranslationEvent& event) override;
    void streamOpened() override;
    void addMissedConnections(std::uint64_t connections) override;
    void markEventsReady() EXCLUDES(signalLock_);

    // Waits until the reader has the stream open or has ended.
    driver::MonitorStart awaitStream() EXCLUDES(signalLock_);

    void runAlerts();
    void runReader();
    // Waits up to `limit` by the monitor's clock; whether a stop was asked.
    bool waitForStop(std::chrono::milliseconds limit) EXCLUDES(signalLock_);

    // The window's connections for the sink, from the pending events.
    void appendConnections(std::vector<ReportedConnection>& out) REQUIRES(pendingLock_);

    AlertSink& alerts_;
    MonitorClock& clock_;
    ConnectionSink* connections_ = nullptr;
    DriverPresenceSink* presence_ = nullptr;
    // The reader's driver went away and is not back yet.
    std::atomic<bool> away_ = false;
    // The rule numbers of the run (read by the alert thread) and of the next
    // start (written by the controlling thread, taken in by start()).
    compiler::RuleLookup ruleLookup_;
    compiler::RuleLookup nextRuleLookup_;

    driver::DriverDevice* owner_ = nullptr;
    compiler::ReportMap reportMap_;
    std::thread alertThread_;
    std::thread readerThread_;

    // stopEvent stays set until the next start; eventsReady is taken by the
    // one wake-up it causes. All four are waited for through `wake_`.
    mutable Mutex signalLock_;
    CondVar wake_;
    bool stopEvent_ GUARDED_BY(signalLock_) = false;
    bool eventsReady_ GUARDED_BY(signalLock_) = false;
    bool streamOpen_ GUARDED_BY(signalLock_) = false;
    std::optional<driver::ReaderEnd> readerEnd_ GUARDED_BY(signalLock_);

    // Taken before signalLock_ where both are held.
    Mutex pendingLock_;
    std::vector<driver::TranslationEvent> pendingEvents_ GUARDED_BY(pendingLock_);
    // When each pending event was read, in step with pendingEvents_.
    std::vector<std::chrono::system_clock::time_point> pendingTimes_ GUARDED_BY(pendingLock_);
    std::uint64_t pendingMissed_ GUARDED_BY(pendingLock_) = 0;
};

}  // namespace kestrun::notify
