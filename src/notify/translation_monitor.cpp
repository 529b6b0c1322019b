#include "notify/translation_monitor.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

namespace kestrun::notify {

namespace {

std::optional<ConnectionKind> kindOf(std::int32_t kind, const compiler::ReportMap& map) {
    const auto k = static_cast<std::uint32_t>(kind);
    if (k == map.outgoingLongKind) return ConnectionKind::OutgoingTranslated;
    if (k == map.incomingLongKind) return ConnectionKind::IncomingTranslated;
    if (k == map.reflectedLongKind) return ConnectionKind::OutgoingReflected;
    return std::nullopt;
}

}  // namespace

std::string_view kindText(ConnectionKind kind) {
    switch (kind) {
        case ConnectionKind::OutgoingTranslated:
            return "Outgoing TCP translated";
        case ConnectionKind::IncomingTranslated:
            return "Incoming TCP translated";
        case ConnectionKind::OutgoingReflected:
            return "Outgoing TCP reflected";
    }
    return {};
}

std::string peerText(const driver::TranslationEvent& event) {
    // "255.255.255.255" is 15 characters.
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%u.%u.%u.%u",
                                     (event.address >> 24) & 0xFFu, (event.address >> 16) & 0xFFu,
                                     (event.address >> 8) & 0xFFu, event.address & 0xFFu);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

void appendAlertText(std::span<const driver::TranslationEvent> events,
                     const compiler::ReportMap& map, std::string& text) {
    for (const driver::TranslationEvent& event : events) {
        const std::optional<ConnectionKind> kind = kindOf(event.kind, map);
        if (!kind) continue;
        if (!text.empty()) text += "\r\n";
        text += kindText(*kind);
        text += ' ';
        text += peerText(event);
        text += " : ";
        text += std::to_string(event.port);
    }
}

void appendMissedText(std::uint64_t missed, std::string& text) {
    if (missed == 0) return;
    if (!text.empty()) text += "\r\n";
    text +=
        "and " + std::to_string(missed) + (missed == 1 ? " more connection" : " more connections");
}

std::string alertText(std::span<const driver::TranslationEvent> events,
                      const compiler::ReportMap& map) {
    std::string text;
    appendAlertText(events, map, text);
    return text;
}

TranslationMonitor::TranslationMonitor(AlertSink& alerts, MonitorClock& clock)
    : alerts_(alerts), clock_(clock) {}

TranslationMonitor::~TranslationMonitor() { stop(); }

driver::MonitorStart TranslationMonitor::start(driver::DriverDevice* owner,
                                               const compiler::ReportMap* map) {
    if (map == nullptr) return {};
    stop();
    owner_ = owner;
    reportMap_ = *map;
    ruleLookup_ = std::move(nextRuleLookup_);
    nextRuleLookup_ = {};
    {
        MutexLock guard(&signalLock_);
        stopEvent_ = false;
        streamOpen_ = false;
        readerEnd_.reset();
    }
    try {
        alertThread_ = std::thread(&TranslationMonitor::runAlerts, this);
        readerThread_ = std::thread(&TranslationMonitor::runReader, this);
    } catch (const std::system_error& e) {
        stop();
        return driver::MonitorStart::failed(std::string("its threads could not be started (") +
                                            e.what() + ").");
    }
    return awaitStream();
}

driver::MonitorStart TranslationMonitor::awaitStream() {
    MutexLock lock(&signalLock_);
    while (!streamOpen_ && !readerEnd_) wake_.wait(&signalLock_);
    if (streamOpen_) return {};
    switch (*readerEnd_) {
        case driver::ReaderEnd::NoStream:
            return {driver::MonitorStart::State::NoStream, {}};
        case driver::ReaderEnd::DeviceClosed:
            return driver::MonitorStart::failed("the device is not open.");
        case driver::ReaderEnd::StreamNotOpened:
            return driver::MonitorStart::failed("the driver's event stream did not open.");
        default:
            return driver::MonitorStart::failed("the driver's event stream ended at once.");
    }
}

void TranslationMonitor::streamOpened() {
    {
        MutexLock guard(&signalLock_);
        streamOpen_ = true;
    }
    wake_.signalAll();
}

void TranslationMonitor::stop() {
    {
        MutexLock guard(&signalLock_);
        stopEvent_ = true;
    }
    wake_.signalAll();
    if (alertThread_.joinable()) alertThread_.join();
    if (readerThread_.joinable()) readerThread_.join();
    {
        MutexLock guard(&pendingLock_);
        pendingEvents_.clear();
        pendingTimes_.clear();
        pendingMissed_ = 0;
    }
    {
        MutexLock guard(&signalLock_);
        eventsReady_ = false;
    }
    owner_ = nullptr;
}

std::optional<driver::ReaderEnd> TranslationMonitor::readerEnd() const {
    MutexLock guard(&signalLock_);
    return readerEnd_;
}

bool TranslationMonitor::stopRequested() {
    MutexLock guard(&signalLock_);
    return stopEvent_;
}

void TranslationMonitor::appendEvent(const driver::TranslationEvent& event) {
    const auto now = std::chrono::system_clock::now();
    MutexLock pending(&pendingLock_);
    pendingEvents_.push_back(event);
    pendingTimes_.push_back(now);
    markEventsReady();
}

void TranslationMonitor::addMissedConnections(std::uint64_t connections) {
    MutexLock pending(&pendingLock_);
    pendingMissed_ += connections;
    markEventsReady();
}

void TranslationMonitor::rulesApplied(const rules::RuleSet& rules) {
    // Only TCP connections raise alerts.
    nextRuleLookup_ = compiler::RuleLookup(rules, /*tcp=*/true);
}

void TranslationMonitor::appendConnections(std::vector<ReportedConnection>& out) {
    for (std::size_t i = 0; i < pendingEvents_.size(); ++i) {
        const driver::TranslationEvent& event = pendingEvents_[i];
        const std::optional<ConnectionKind> kind = kindOf(event.kind, reportMap_);
        if (!kind) continue;
        const bool outgoing = *kind != ConnectionKind::IncomingTranslated;
        out.push_back(
            {pendingTimes_[i], *kind, event, ruleLookup_.ruleNumber(outgoing, event.port)});
    }
}

void TranslationMonitor::markEventsReady() {
    {
        MutexLock signal(&signalLock_);
        eventsReady_ = true;
    }
    wake_.signalAll();
}

void TranslationMonitor::runReader() {
    const driver::ReaderEnd end = driver::runEventReader(this);
    {
        MutexLock guard(&signalLock_);
        readerEnd_ = end;
    }
    wake_.signalAll();
}

void TranslationMonitor::runAlerts() {
    enum class Wake { Stop, EventsReady, Deadline };
    std::optional<MonitorClock::TimePoint> batchDeadline;
    std::string text;
    std::vector<ReportedConnection> connections;

    for (;;) {
        Wake wake;
        {
            MutexLock lock(&signalLock_);
            for (;;) {
                if (stopEvent_) {
                    wake = Wake::Stop;
                    break;
                }
                if (eventsReady_) {
                    eventsReady_ = false;
                    wake = Wake::EventsReady;
                    break;
                }
                if (batchDeadline && clock_.now() >= *batchDeadline) {
                    wake = Wake::Deadline;
                    break;
                }
                clock_.wait(&signalLock_, wake_, batchDeadline);
            }
        }
        if (wake == Wake::Stop) return;

        if (wake == Wake::EventsReady) {
            MutexLock pending(&pendingLock_);
            if ((!pendingEvents_.empty() || pendingMissed_ != 0) && !batchDeadline) {
                batchDeadline = clock_.now() + kBatchWindow;
            }
            continue;
        }
        batchDeadline.reset();
        text.clear();
        connections.clear();
        std::uint64_t missed = 0;
        {
            MutexLock pending(&pendingLock_);
            appendAlertText(pendingEvents_, reportMap_, text);
            appendMissedText(pendingMissed_, text);
            if (connections_ != nullptr) appendConnections(connections);
            missed = pendingMissed_;
            pendingEvents_.clear();
            pendingTimes_.clear();
            pendingMissed_ = 0;
        }
        // Handed on outside the lock, so a slow sink never holds up the reader.
        if (connections_ != nullptr && (!connections.empty() || missed != 0)) {
            connections_->addConnections(connections, missed);
        }
        if (!text.empty()) alerts_.showAlert(text);
    }
}

}  // namespace kestrun::notify
