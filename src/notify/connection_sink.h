// Where the translation monitor hands each connection it reports, beside the
// alert text: the connection log and `kestrunctl apply --watch --json`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "driver/event_reader.h"

namespace kestrun::notify {

enum class ConnectionKind { OutgoingTranslated, IncomingTranslated, OutgoingReflected };

// "Outgoing TCP translated", "Incoming TCP translated", "Outgoing TCP reflected".
std::string_view kindText(ConnectionKind kind);

// One translated or reflected connection, as its alert line tells it.
struct ReportedConnection {
    std::chrono::system_clock::time_point time;  // when the monitor read its event
    ConnectionKind kind = ConnectionKind::OutgoingTranslated;
    driver::TranslationEvent event;  // the peer's address and the original port
    // The number (ruleId) of the rule whose translation the program gives
    // the connection, or nothing when none of the applied rules does.
    std::optional<std::uint32_t> ruleNumber;
};

// The peer's address as an alert shows it: "198.18.0.7", or an IPv6 peer in
// RFC 5952's form, "2001:2::7" (an IPv4-mapped one as "::ffff:198.18.0.7").
std::string peerText(const driver::TranslationEvent& event);

class ConnectionSink {
  public:
    virtual ~ConnectionSink() = default;

    // One alert window's connections, in the order their events came, and the
    // connections the driver could not report in it. Called on the monitor's
    // alert thread, right before the window's alert, one window at a time.
    virtual void addConnections(std::span<const ReportedConnection> connections,
                                std::uint64_t missed) = 0;
};

}  // namespace kestrun::notify
