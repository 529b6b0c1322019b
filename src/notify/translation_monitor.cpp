#include "notify/translation_monitor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "rules/target_address.h"

namespace kestrun::notify {

namespace {

// The tests run in a fixed order, so if two kinds in the map shared a number, the earlier test
// would win. An event that matches none gets no value, and callers skip it.
std::optional<ConnectionKind> kindOf(std::int32_t kind, const compiler::ReportMap& map) {
    const auto k = static_cast<std::uint32_t>(kind);
    if (k == map.outgoingLongKind) return ConnectionKind::OutgoingTranslated;
    if (k == map.incomingLongKind) return ConnectionKind::IncomingTranslated;
    if (k == map.reflectedLongKind) return ConnectionKind::OutgoingReflected;
    return std::nullopt;
}

std::string ipv4Text(std::uint32_t address) {
    // "255.255.255.255" is 15 characters.
    char text[16];
    // The highest byte is printed first: 0xC6120007 gives 198.18.0.7.
    const int length =
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFFu,
                      (address >> 16) & 0xFFu, (address >> 8) & 0xFFu, address & 0xFFu);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

using Ipv6Bytes = std::array<std::uint8_t, 16>;

bool isMappedIpv4(const Ipv6Bytes& a) {
    return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
           a[10] == 0xFF && a[11] == 0xFF;
}

// The longest run of two or more zero groups, the first of equal ones:
// where it begins and how long it is (0 when there is none).
std::pair<std::size_t, std::size_t> longestZeroRun(const std::array<std::uint16_t, 8>& groups) {
    std::size_t bestAt = 0, bestLength = 0;
    for (std::size_t at = 0; at < groups.size();) {
        std::size_t end = at;
        while (end < groups.size() && groups[end] == 0) ++end;
        // Strictly greater, so the first of equal runs is kept. For 2001:0:0:1:0:0:0:1 the run at
        // 1 with length 2 gives way to the one at 4 with length 3.
        if (end - at > bestLength) {
            bestAt = at;
            bestLength = end - at;
        }
        // A nonzero group gives an empty run, so the scan must step by one there or it would never
        // advance.
        at = end == at ? at + 1 : end;
    }
    // A single zero group is written as "0", not shortened.
    if (bestLength < 2) bestLength = 0;
    return {bestAt, bestLength};
}

// RFC 5952's form: lowercase hex without leading zeros, the longest run of
// zero groups as "::", an IPv4-mapped address as ::ffff:a.b.c.d.
std::string ipv6Text(const Ipv6Bytes& a) {
    if (isMappedIpv4(a)) {
        const std::uint32_t v4 = std::uint32_t{a[12]} << 24 | std::uint32_t{a[13]} << 16 |
                                 std::uint32_t{a[14]} << 8 | a[15];
        return "::ffff:" + ipv4Text(v4);
    }
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < groups.size(); ++i)
        groups[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
    const auto [runAt, runLength] = longestZeroRun(groups);
    std::string text;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // For 2001:2:0:0:0:0:0:7 the run begins at 2 and has length 5: "::" is added, i becomes 6,
        // and the loop's own step moves on to the last group, giving 2001:2::7.
        if (runLength != 0 && i == runAt) {
            text += "::";
            i += runLength - 1;
            continue;
        }
        // No separator at the start or straight after "::", which already ends in a colon.
        if (!text.empty() && text.back() != ':') text += ':';
        char group[5];
        const int length = std::snprintf(group, sizeof group, "%x", unsigned{groups[i]});
        if (length > 0) text.append(group, static_cast<std::size_t>(length));
    }
    return text;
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

namespace {

// Where the connection came from, as rule options see it: the peer of an
// incoming connection is its source; the record does not say which
// interface it came by.
compiler::ConnectionOrigin originOf(const driver::TranslationEvent& event, bool outgoing) {
    compiler::ConnectionOrigin origin;
    origin.interfaceName = std::nullopt;
    if (outgoing) return origin;
    rules::SourceNetwork source;
    source.ipv6 = event.ipv6;
    if (event.ipv6) {
        source.bytes = event.address6;
        source.prefixLength = 128;
    } else {
        for (int b = 0; b < 4; ++b)
            source.bytes[b] = static_cast<std::uint8_t>(event.address >> (24 - 8 * b));
        source.prefixLength = 32;
    }
    origin.source = source;
    return origin;
}

}  // namespace

std::string peerText(const driver::TranslationEvent& event) {
    return event.ipv6 ? ipv6Text(event.address6) : ipv4Text(event.address);
}

void appendAlertText(std::span<const driver::TranslationEvent> events,
                     const compiler::ReportMap& map, const compiler::RuleLookup& lookup,
                     std::string& text) {
    for (const driver::TranslationEvent& event : events) {
        const std::optional<ConnectionKind> kind = kindOf(event.kind, map);
        if (!kind) continue;
        if (!text.empty()) text += "\r\n";
        text += kindText(*kind);
        text += ' ';
        text += peerText(event);
        text += " : ";
        text += std::to_string(event.port);
        if (*kind == ConnectionKind::OutgoingReflected) continue;
        const bool outgoing = *kind == ConnectionKind::OutgoingTranslated;
        if (const auto target =
                lookup.targetAddress(outgoing, event.port, originOf(event, outgoing))) {
            text += " to ";
            text += rules::targetAddressText(*target);
        }
    }
}

void appendAlertText(std::span<const driver::TranslationEvent> events,
                     const compiler::ReportMap& map, std::string& text) {
    appendAlertText(events, map, compiler::RuleLookup(), text);
}

std::string alertText(std::span<const driver::TranslationEvent> events,
                      const compiler::ReportMap& map, const compiler::RuleLookup& lookup) {
    std::string text;
    appendAlertText(events, map, lookup, text);
    return text;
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
    away_ = false;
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
    // Tested before the end, so a reader that opened the stream and has already finished still
    // counts as started.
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
    if (away_.exchange(false) && presence_ != nullptr) presence_->driverBack();
}

void TranslationMonitor::stop() {
    {
        MutexLock guard(&signalLock_);
        // Set under the lock the alert thread holds from testing the flag until it sleeps, so the
        // signal cannot fall between the two and be lost.
        stopEvent_ = true;
    }
    wake_.signalAll();
    if (alertThread_.joinable()) alertThread_.join();
    if (readerThread_.joinable()) readerThread_.join();
    {
        // The queue is emptied only after the joins; a reader still at work could add to it again.
        MutexLock guard(&pendingLock_);
        pendingEvents_.clear();
        pendingTimes_.clear();
        pendingMissed_ = 0;
    }
    {
        MutexLock guard(&signalLock_);
        // A flag left raised would wake the next run's alert thread for events that were dropped
        // here.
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
    // Read before the lock is taken, so a wait for the alert thread does not shift the event's
    // time.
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
        out.push_back({pendingTimes_[i], *kind, event,
                       ruleLookup_.ruleNumber(outgoing, event.port, originOf(event, outgoing))});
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
    driver::ReaderEnd end = driver::runEventReader(this);
    // A stream that was read and then failed: the driver went away. It is
    // looked for again once a second, until it is back or a stop is asked
    // for; while it is away the run has not ended.
    while (end == driver::ReaderEnd::ReadFailed ||
           (away_ && end == driver::ReaderEnd::StreamNotOpened)) {
        if (!away_.exchange(true) && presence_ != nullptr) presence_->driverStopped();
        if (waitForStop(kLookForDriver)) {
            end = driver::ReaderEnd::Stopped;
            break;
        }
        end = driver::runEventReader(this);
    }
    {
        MutexLock guard(&signalLock_);
        readerEnd_ = end;
    }
    wake_.signalAll();
}

bool TranslationMonitor::waitForStop(std::chrono::milliseconds limit) {
    MutexLock lock(&signalLock_);
    const MonitorClock::TimePoint deadline = clock_.now() + limit;
    while (!stopEvent_ && clock_.now() < deadline) clock_.wait(&signalLock_, wake_, deadline);
    return stopEvent_;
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
            appendAlertText(pendingEvents_, reportMap_, ruleLookup_, text);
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
