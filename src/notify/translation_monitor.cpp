#include "notify/translation_monitor.h"

#include <cstdio>
#include <string>
#include <system_error>

namespace kestrun::notify {

namespace {

const char* lineFormat(std::uint32_t kind, const compiler::ReportMap& map) {
    if (kind == map.outgoingLongKind) return "Outgoing TCP translated %u.%u.%u.%u : %u";
    if (kind == map.incomingLongKind) return "Incoming TCP translated %u.%u.%u.%u : %u";
    if (kind == map.reflectedLongKind) return "Outgoing TCP reflected %u.%u.%u.%u : %u";
    return nullptr;
}

}  // namespace

void appendAlertText(std::span<const driver::TranslationEvent> events,
                     const compiler::ReportMap& map, std::string& text) {
    for (const driver::TranslationEvent& event : events) {
        const char* format = lineFormat(static_cast<std::uint32_t>(event.kind), map);
        if (format == nullptr) continue;
        // "Outgoing TCP reflected 255.255.255.255 : 65535" is 47 characters.
        char line[64];
        const int length = std::snprintf(
            line, sizeof line, format, (event.address >> 24) & 0xFFu, (event.address >> 16) & 0xFFu,
            (event.address >> 8) & 0xFFu, event.address & 0xFFu, static_cast<unsigned>(event.port));
        if (length <= 0) continue;
        if (!text.empty()) text += "\r\n";
        text.append(line, static_cast<std::size_t>(length));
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
    MutexLock pending(&pendingLock_);
    pendingEvents_.push_back(event);
    markEventsReady();
}

void TranslationMonitor::addMissedConnections(std::uint64_t connections) {
    MutexLock pending(&pendingLock_);
    pendingMissed_ += connections;
    markEventsReady();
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
        {
            MutexLock pending(&pendingLock_);
            appendAlertText(pendingEvents_, reportMap_, text);
            appendMissedText(pendingMissed_, text);
            pendingEvents_.clear();
            pendingMissed_ = 0;
        }
        // Shown outside the lock, so a slow sink never holds up the reader.
        if (!text.empty()) alerts_.showAlert(text);
    }
}

}  // namespace kestrun::notify
