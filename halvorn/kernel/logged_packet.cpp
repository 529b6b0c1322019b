/*
 * Reads the raw bytes of a logged packet into the direction, protocol, peer and destination port
 * of the connection it starts. readPacket() takes the direction from the hook, then lets
 * ipv4Transport() or ipv6Transport() find the transport header and both addresses, and picks the
 * peer by direction. No state is kept between calls. Each length is checked before the bytes it
 * covers are read, since the byte helpers check nothing themselves.
 */
#include "halvorn/kernel/logged_packet.h"

#include <linux/netfilter.h>
#include <sys/socket.h>

#include <algorithm>

namespace halvorn {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr int kMaxExtensionHeaders = 8;

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
           std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Where a packet's transport header begins and what it is.
struct Transport {
    std::uint8_t protocol = 0;
    std::size_t at = 0;
    std::uint32_t source = 0;  // the peers as IPv4 addresses (0 for IPv6 ones)
    std::uint32_t destination = 0;
    std::optional<Ipv6Address> source6 = std::nullopt;  // the peers that are IPv6 addresses
    std::optional<Ipv6Address> destination6 = std::nullopt;
};

std::optional<Transport> ipv4Transport(std::span<const std::uint8_t> b) {
    if (b.size() < 20 || b[0] >> 4 != 4) return std::nullopt;
    // The low four bits count 4-byte words: 0x45 gives 5 * 4 = 20 bytes, 0x4F the longest header,
    // 60.
    const std::size_t headerLength = std::size_t{b[0] & 0x0Fu} * 4;
    if (headerLength < 20 || b.size() < headerLength) return std::nullopt;
    // The mask keeps the 13 offset bits and drops the flags, so a first fragment, which does carry
    // the ports, is still read.
    if ((be16(b, 6) & 0x1FFF) != 0) return std::nullopt;  // a later fragment has no ports
    return Transport{b[9], headerLength, be32(b, 12), be32(b, 16)};
}

bool isMapped(std::span<const std::uint8_t> b, std::size_t at) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::equal(std::begin(kMapped), std::end(kMapped), b.begin() + at);
}

// An IPv6 address as an IPv4 one: the IPv4 address it maps, else 0.
std::uint32_t ipv6Peer(std::span<const std::uint8_t> b, std::size_t at) {
    return isMapped(b, at) ? be32(b, at + 12) : 0;
}

// An IPv6 address that maps no IPv4 one.
std::optional<Ipv6Address> ipv6Peer6(std::span<const std::uint8_t> b, std::size_t at) {
    // Complements ipv6Peer(): a mapped address fills only the IPv4 field, any other only this one.
    if (isMapped(b, at)) return std::nullopt;
    Ipv6Address address;
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), address.size(), address.begin());
    return address;
}

std::optional<Transport> ipv6Transport(std::span<const std::uint8_t> b) {
    if (b.size() < 40 || b[0] >> 4 != 6) return std::nullopt;
    Transport transport{
        b[6], 40, ipv6Peer(b, 8), ipv6Peer(b, 24), ipv6Peer6(b, 8), ipv6Peer6(b, 24)};
    // Up to eight extension headers are stepped over; the ninth round only accepts a transport
    // header or gives up.
    for (int i = 0; i <= kMaxExtensionHeaders; ++i) {
        const std::size_t at = transport.at;
        const std::uint8_t header = transport.protocol;
        const bool extension =
            header == 0 || header == 43 || header == 60 || header == 44 || header == 51;
        if (!extension) return transport;
        // More headers than are followed, or one cut short by the snap length.
        if (i == kMaxExtensionHeaders || b.size() < at + 8) return std::nullopt;
        std::size_t length = 0;
        switch (header) {
            case 44:  // fragment
                // Here the offset is the upper 13 bits; the low three, with the more-fragments
                // flag, are ignored.
                if ((be16(b, at + 2) & 0xFFF8) != 0) return std::nullopt;
                length = 8;
                break;
            case 51:  // authentication
                // This header counts 4-byte words less two, unlike the others: a length byte of 4
                // means 24 bytes.
                length = (std::size_t{b[at + 1]} + 2) * 4;
                break;
            default:  // hop-by-hop (0), routing (43), destination options (60)
                // Counted in 8-byte units beyond the first, so a length byte of 0 means 8 bytes
                // and the walk always advances.
                length = (std::size_t{b[at + 1]} + 1) * 8;
                break;
        }
        transport.protocol = b[at];
        // May point past the end of the bytes; the next round or readPacket() checks the size
        // before reading there.
        transport.at = at + length;
    }
    return std::nullopt;
}

}  // namespace

PacketReading readPacket(const LoggedPacket& packet) {
    PacketReading reading;
    Connection& connection = reading.connection;
    if (packet.hook == NF_INET_PRE_ROUTING) {
        connection.direction = Direction::Incoming;
    } else if (packet.hook == NF_INET_LOCAL_OUT) {
        connection.direction = Direction::Outgoing;
    } else {
        return reading;
    }
    if (packet.family != AF_INET && packet.family != AF_INET6) return reading;
    // From here on the packet is one the watch logged: a connection, or one
    // whose ports cannot be read.
    reading.kind = PacketKind::Unreadable;
    const std::optional<Transport> transport =
        packet.family == AF_INET6 ? ipv6Transport(packet.bytes) : ipv4Transport(packet.bytes);
    if (!transport) return reading;
    // Tested before the port bytes are, so that a short packet of another protocol is not taken
    // for a missed connection.
    if (transport->protocol != kTcp && transport->protocol != kUdp) {
        reading.kind = PacketKind::NotWatched;
        return reading;
    }
    // The two ports are enough: behind a 20-byte IPv4 header, 24 bytes do.
    if (packet.bytes.size() < transport->at + 4) return reading;
    reading.kind = PacketKind::Connection;
    connection.protocol = transport->protocol == kTcp ? Protocol::Tcp : Protocol::Udp;
    connection.port = be16(packet.bytes, transport->at + 2);
    const bool incoming = connection.direction == Direction::Incoming;
    connection.peer = incoming ? transport->source : transport->destination;
    connection.peer6 = incoming ? transport->source6 : transport->destination6;
    return reading;
}

std::optional<Connection> connectionOfPacket(const LoggedPacket& packet) {
    PacketReading reading = readPacket(packet);
    if (reading.kind != PacketKind::Connection) return std::nullopt;
    return reading.connection;
}

}  // namespace halvorn
