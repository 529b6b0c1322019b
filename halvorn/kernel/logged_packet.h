// A packet the alert watch logged, read for the connection it starts.
//
// The nflog watcher (nflog_watcher.h) hands each logged packet here as the
// kernel's message carries it: the family, the hook it was logged on and the
// bytes copied from the network header on. readPacket() only reads those
// bytes, bounded by their length, and never keeps them: a pure function that
// any thread may call. The hook tells the direction: prerouting is incoming
// (the peer is the source), output is outgoing (the peer is the
// destination); the port is the destination port as logged. An IPv6 peer is
// its IPv4 address when it is one mapped (::ffff:a.b.c.d), else its IPv6
// address (Connection::peer6, with the IPv4 peer 0.0.0.0).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "halvorn/program/interpreter.h"

namespace halvorn {

// What the kernel copies of a logged packet: an IPv4 header with options
// (at most 60 bytes), or the IPv6 header (40) and extension headers of up to
// 468 bytes, and the 4 bytes of the ports. A first packet shorter than this
// (a SYN is 60 to 80 bytes) is copied whole as before.
inline constexpr std::uint32_t kSnapLength = 512;
// One logged packet as the message carries it.
struct LoggedPacket {
    std::uint8_t family = 0;              // AF_INET or AF_INET6
    std::uint8_t hook = 0;                // NF_INET_PRE_ROUTING or NF_INET_LOCAL_OUT
    std::span<const std::uint8_t> bytes;  // from the network header on, at most the snap length
    bool marker = false;                  // logged with kMarkerPrefix
    // The interface it arrived on (prerouting) or leaves by (output), 0
    // when the message names none; the watcher reads its name.
    std::uint32_t interfaceIndex = 0;
};

enum class PacketKind {
    Connection,  // its ports were read
    // Logged on a watched hook, but its ports cannot be read: cut short by
    // the snap length, behind more extension headers than are followed, a
    // later fragment, or not the IP version of its family. A missed
    // connection.
    Unreadable,
    NotWatched,  // another hook or family, or neither TCP nor UDP: none of the watch's
};

struct PacketReading {
    PacketKind kind = PacketKind::NotWatched;
    Connection connection;  // for PacketKind::Connection
};

PacketReading readPacket(const LoggedPacket& packet);

// The connection the interpreter runs for the packet, or nothing when it is
// not PacketKind::Connection.
std::optional<Connection> connectionOfPacket(const LoggedPacket& packet);

}  // namespace halvorn
