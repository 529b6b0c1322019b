// Runs a decoded program for one simulated connection.
//
// interpret is a pure function: it reads the program, changes nothing, and
// returns what the program did together with the event records it produced,
// grouped as they must be queued (an address record and the port record that
// directly follows it in the same run form one group, queued whole or not at
// all). Match actions end a run early for a connection that does not meet
// them: a row of source matches when its source lies in none of their
// networks, an interface match when it is not on that interface. The semantics are written out in
// docs/driver.md. Safe from any thread.
//
// A decoded program makes no connection run more than kMaxConnectionSteps
// actions (connection_work.h), so none produces more records than that. As a
// second bound, only the first kMaxRecordBytesPerConnection bytes of records
// are handed out, pairs whole; every record is counted either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/program/event_records.h"
#include "halvorn/program/program.h"

namespace halvorn {

enum class Protocol : std::uint8_t { Tcp, Udp };
enum class Direction : std::uint8_t { Outgoing, Incoming };

inline constexpr std::uint32_t kLocalHost = 0x7F000001;  // 127.0.0.1
inline constexpr std::size_t kMaxRecordBytesPerConnection = 1u << 20;

struct Connection {
    Protocol protocol = Protocol::Tcp;
    Direction direction = Direction::Outgoing;
    std::uint16_t port = 0;  // original destination port
    std::uint32_t peer = 0;  // IPv4, most significant byte = first dotted part
    // An IPv6 peer (one not mapped from IPv4); `peer` is then 0. Its address
    // records carry it in place of the IPv4 address.
    std::optional<Ipv6Address> peer6 = std::nullopt;
    // The interface it arrives on (incoming) or leaves by (outgoing); empty
    // when not known, which meets no interface match.
    std::string interfaceName = {};
};

// The address a connection comes from, as source matches see it: the peer's
// for an incoming connection; none for an outgoing one, whose source is an
// address of this computer that a simulated connection does not name, so it
// meets no source match.
std::optional<TargetAddress> sourceOf(const Connection& connection);

// Whether address lies in network (both of one family).
bool inNetwork(const TargetAddress& address, const SourceNetwork& network);

constexpr Table tableFor(Protocol protocol) {
    return protocol == Protocol::Tcp ? Table::Tcp : Table::Udp;
}

// Records for one event stream that go into a queue together.
struct RecordGroup {
    std::uint32_t streamId = 0;
    std::vector<RecordBytes> records;
};

struct Outcome {
    bool matched = false;  // some node ran its actions
    std::optional<std::uint16_t> translatedPort;
    bool reflected = false;
    // Where the first translation that fired sends the connection when it was
    // a translate-to-address action (type 23) and nothing reflected it: the
    // other computer. Nothing otherwise.
    std::optional<TargetAddress> target;
    // That translation keeps the client's address as the connection's source
    // at the other computer; false without a target.
    bool keepsClientAddress = false;
    // 127.0.0.1 when reflected or incoming, else the peer; an IPv4 target
    // replaces either, an IPv6 one leaves 0 here.
    std::uint32_t destination = 0;
    std::uint16_t destinationPort = 0;  // translated port, else the original
    std::uint32_t recordCount = 0;      // records produced, handed out or not
    std::uint64_t steps = 0;            // actions run, in node runs and linked runs
    std::vector<RecordGroup> groups;    // those handed out, in the order they were produced
};

// `program` may be null: a table that holds no program matches nothing.
Outcome interpret(const Program* program, const Connection& connection);

}  // namespace halvorn
