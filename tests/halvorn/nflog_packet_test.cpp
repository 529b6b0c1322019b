// How a logged packet becomes the connection the interpreter runs, or a
// missed one, and how the messages the kernel dropped are counted.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netfilter.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "halvorn/kernel/logged_packet.h"
#include "halvorn/kernel/loss_count.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Packets are built byte by byte in network order by ipv4 and ipv6, sometimes shortened by cut,
// and handed with an address family and a netfilter hook to connectionOfPacket. Tables of cases
// state the connection that must come out, or nullopt where the packet gives none. A second table
// reuses the same builders for the 128-bit peer. The last tests feed sequence numbers to
// SequenceGaps and losses to MissedReport, whose time is passed in, so nothing waits.
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint32_t kRemote = 0xC6120001;  // 198.18.0.1
constexpr std::uint32_t kHost = 0xC6120002;    // 198.18.0.2

// High byte first, as headers carry it: 8080 is 0x1F90 and is appended as 0x1F, 0x90.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
}

// Source port 40000, then the destination port, then the rest of a header.
Bytes ports(std::uint16_t destination) {
    Bytes b;
    put16(b, 40000);
    put16(b, destination);
    // Eight bytes are a whole UDP header but only the start of a TCP one, so the TCP cases that
    // expect a connection also demand that the ports alone are enough.
    b.resize(8, 0);
    return b;
}

// The defaults make an unfragmented TCP packet from kRemote to port 8080 on kHost, so a case names
// only what it changes. Designated initializers must follow the order of these fields.
struct V4 {
    std::uint8_t protocol = kTcp;
    std::uint32_t source = kRemote;
    std::uint32_t destination = kHost;
    std::uint16_t port = 8080;
    int optionWords = 0;
    std::uint16_t fragmentOffset = 0;
};

Bytes ipv4(const V4& p) {
    // The low half of the byte is the header length in 32-bit words: three option words give 0x48,
    // a header of 32 bytes instead of 20. More than ten would spill into the version.
    Bytes b{static_cast<std::uint8_t>(0x45 + p.optionWords), 0};
    put16(b, 0);  // total length, not read
    // Holds the place of the identification and of the flags and fragment offset; the last two of
    // these four bytes are overwritten next.
    put32(b, 0);
    // The shift binds tighter than the OR, so the top bits of the offset land below the flag.
    // Offset 185 gives the bytes 0x40 and 0xB9. It counts units of 8 bytes, so that fragment
    // starts at byte 1480.
    b[6] = static_cast<std::uint8_t>(0x40 | p.fragmentOffset >> 8);  // don't fragment
    b[7] = static_cast<std::uint8_t>(p.fragmentOffset);
    b.push_back(64);
    b.push_back(p.protocol);
    put16(b, 0);
    put32(b, p.source);
    put32(b, p.destination);
    b.resize(b.size() + 4 * static_cast<std::size_t>(p.optionWords), 1);  // NOPs
    const Bytes t = ports(p.port);
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

Bytes v6Address(std::uint32_t mappedOrZero, bool mapped) {
    Bytes a{0x20, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (mapped) a = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    put32(a, mappedOrZero);
    return a;
}

// An IPv6 packet whose extension headers (given as raw bytes) come before
// the transport header.
Bytes ipv6(std::uint8_t next, const Bytes& extensions, std::uint16_t port, bool mapped = false) {
    // The value of next names whatever follows the fixed 40 bytes: the transport itself, or an
    // extension header whose own first byte then names the transport. The payload length stays
    // zero, so no case may depend on it.
    Bytes b{0x60, 0, 0, 0};
    put16(b, 0);
    b.push_back(next);
    b.push_back(64);
    const Bytes source = v6Address(kRemote, mapped), destination = v6Address(kHost, mapped);
    b.insert(b.end(), source.begin(), source.end());
    b.insert(b.end(), destination.begin(), destination.end());
    b.insert(b.end(), extensions.begin(), extensions.end());
    const Bytes t = ports(port);
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

// Stands for a capture that kept only the start of a packet. The size must not exceed the
// packet's, as resize would then pad it with zeros.
Bytes cut(Bytes b, std::size_t size) {
    b.resize(size);
    return b;
}

// An extension header of `length` bytes (a multiple of 8, 8 to 2048) before
// `next`, in the layout hop-by-hop, routing and destination options headers
// share (its length in 8 bytes, less one, at byte 1): as options, one of an
// unknown type the receiver skips. The header before says which it is.
Bytes extensionHeader(std::uint8_t next, std::size_t length) {
    Bytes b{next, static_cast<std::uint8_t>(length / 8 - 1)};
    b.push_back(0x1E);  // type: skip if unknown
    b.push_back(static_cast<std::uint8_t>(length - 4 < 255 ? length - 4 : 255));
    b.resize(length, 0);
    return b;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& part : parts) b.insert(b.end(), part.begin(), part.end());
    return b;
}

// As the kernel copies it: at most the snap length.
Bytes copied(Bytes b) { return cut(std::move(b), std::min<std::size_t>(b.size(), kSnapLength)); }

struct PacketCase {
    const char* name;
    std::uint8_t family;
    std::uint8_t hook;
    Bytes bytes;
    PacketKind kind;
    // Empty when the packet must not yield a connection.
    std::optional<Connection> expected;
};

class ConnectionOfPacket : public ::testing::TestWithParam<PacketCase> {};

TEST_P(ConnectionOfPacket, TellsDirectionPortAndPeer) {
    const PacketCase& c = GetParam();
    EXPECT_EQ(readPacket({c.family, c.hook, c.bytes}).kind, c.kind);
    const auto got = connectionOfPacket({c.family, c.hook, c.bytes});
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) return;
    EXPECT_EQ(got->protocol, c.expected->protocol);
    EXPECT_EQ(got->direction, c.expected->direction);
    EXPECT_EQ(got->port, c.expected->port);
    EXPECT_EQ(got->peer, c.expected->peer);
}

constexpr std::uint8_t kIn = NF_INET_PRE_ROUTING;
constexpr std::uint8_t kOut = NF_INET_LOCAL_OUT;
constexpr PacketKind kRead = PacketKind::Connection;
constexpr PacketKind kMissed = PacketKind::Unreadable;
constexpr PacketKind kNotWatched = PacketKind::NotWatched;

INSTANTIATE_TEST_SUITE_P(
    Packets, ConnectionOfPacket,
    ::testing::Values(
        PacketCase{"IncomingPeerIsTheSource", AF_INET, kIn, ipv4({}), kRead,
                   Connection{Protocol::Tcp, Direction::Incoming, 8080, kRemote}},
        PacketCase{"OutgoingPeerIsTheDestination", AF_INET, kOut,
                   ipv4({.protocol = kUdp, .source = kHost, .destination = kRemote, .port = 53}),
                   kRead, Connection{Protocol::Udp, Direction::Outgoing, 53, kRemote}},
        PacketCase{"PortsAfterTheOptions", AF_INET, kIn, ipv4({.port = 443, .optionWords = 10}),
                   kRead, Connection{Protocol::Tcp, Direction::Incoming, 443, kRemote}},
        PacketCase{"ALaterFragmentHasNoPorts", AF_INET, kIn, ipv4({.fragmentOffset = 185}), kMissed,
                   std::nullopt},
        PacketCase{"NeitherTcpNorUdp", AF_INET, kIn, ipv4({.protocol = 1}), kNotWatched,
                   std::nullopt},
        PacketCase{"CutShortBeforeThePort", AF_INET, kIn, cut(ipv4({}), 22), kMissed, std::nullopt},
        PacketCase{"CutShortInTheHeader", AF_INET, kIn, cut(ipv4({}), 12), kMissed, std::nullopt},
        PacketCase{"AnotherHook", AF_INET, NF_INET_FORWARD, ipv4({}), kNotWatched, std::nullopt},
        PacketCase{"AnotherFamily", AF_BRIDGE, kIn, ipv4({}), kNotWatched, std::nullopt},
        PacketCase{"FamilyAndVersionDisagree", AF_INET, kIn, ipv6(kTcp, {}, 80), kMissed,
                   std::nullopt},
        PacketCase{"Ipv6PeerIsZero", AF_INET6, kIn, ipv6(kTcp, {}, 8080), kRead,
                   Connection{Protocol::Tcp, Direction::Incoming, 8080, 0}},
        PacketCase{"MappedIpv4PeerKeepsItsAddress", AF_INET6, kOut, ipv6(kUdp, {}, 5353, true),
                   kRead, Connection{Protocol::Udp, Direction::Outgoing, 5353, kHost}},
        PacketCase{"PortsAfterHopByHopOptions", AF_INET6, kIn,
                   ipv6(0, {kUdp, 0, 1, 4, 0, 0, 0, 0}, 4000), kRead,
                   Connection{Protocol::Udp, Direction::Incoming, 4000, 0}},
        PacketCase{"AFirstFragment", AF_INET6, kIn, ipv6(44, {kTcp, 0, 0, 1, 0, 0, 0, 9}, 22),
                   kRead, Connection{Protocol::Tcp, Direction::Incoming, 22, 0}},
        PacketCase{"ALaterIpv6Fragment", AF_INET6, kIn,
                   ipv6(44, {kTcp, 0, 0x05, 0xC8, 0, 0, 0, 9}, 22), kMissed, std::nullopt},
        PacketCase{"Ipv6CutShortBeforeThePort", AF_INET6, kIn, cut(ipv6(kTcp, {}, 22), 42), kMissed,
                   std::nullopt},
        // What a peer's setsockopt(IPV6_DSTOPTS) of 104 bytes puts before
        // the TCP header: 144 bytes of headers, within what the kernel copies.
        PacketCase{"PortsAfter104BytesOfDestinationOptions", AF_INET6, kIn,
                   copied(ipv6(60, extensionHeader(kTcp, 104), 8080)), kRead,
                   Connection{Protocol::Tcp, Direction::Incoming, 8080, 0}},
        // Hop-by-hop, routing, destination options and a first fragment:
        // the chain the kernel passes to the transport layer.
        PacketCase{"PortsAfterAChainOfEveryKind", AF_INET6, kIn,
                   copied(ipv6(0,
                               joined({extensionHeader(43, 8),   // hop-by-hop
                                       extensionHeader(60, 24),  // routing
                                       extensionHeader(44, 64),
                                       {kTcp, 0, 0, 1, 0, 0, 0, 7}}),
                               443)),
                   kRead, Connection{Protocol::Tcp, Direction::Incoming, 443, 0}},
        PacketCase{"AChainLongerThanTheCopyIsMissed", AF_INET6, kIn,
                   copied(ipv6(60, extensionHeader(kTcp, 1024), 8080)), kMissed, std::nullopt},
        PacketCase{
            "MoreExtensionHeadersThanFollowedIsMissed", AF_INET6, kIn,
            ipv6(60,
                 joined({extensionHeader(60, 8), extensionHeader(60, 8), extensionHeader(60, 8),
                         extensionHeader(60, 8), extensionHeader(60, 8), extensionHeader(60, 8),
                         extensionHeader(60, 8), extensionHeader(60, 8), extensionHeader(kTcp, 8)}),
                 8080),
            kMissed, std::nullopt},
        PacketCase{"Ipv6NeitherTcpNorUdp", AF_INET6, kIn, ipv6(60, extensionHeader(58, 8), 0),
                   kNotWatched, std::nullopt}),
    [](const auto& c) { return std::string(c.param.name); });

// The IPv6 peer beside the IPv4 one: the source of an incoming packet, the
// destination of an outgoing one, and none for an IPv4 packet or a mapped
// IPv4 address.
struct Peer6Case {
    const char* name;
    std::uint8_t family;
    std::uint8_t hook;
    Bytes bytes;
    // Empty when the peer has to be given as an IPv4 address, or was one from the start.
    std::optional<Ipv6Address> peer6;
};

Ipv6Address v6(std::uint32_t low) {
    const Bytes b = v6Address(low, false);
    Ipv6Address address{};
    // The copy checks no bounds: Ipv6Address must have room for the 16 bytes that v6Address
    // returns.
    std::copy(b.begin(), b.end(), address.begin());
    return address;
}

class Ipv6PeerOfPacket : public ::testing::TestWithParam<Peer6Case> {};

TEST_P(Ipv6PeerOfPacket, IsTheAddressTheRecordsCarry) {
    const Peer6Case& c = GetParam();
    const auto got = connectionOfPacket({c.family, c.hook, c.bytes});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->peer6, c.peer6);
    // The two peer fields exclude each other: once the IPv6 one is set, the 32-bit one must be
    // zero.
    if (c.peer6) {
        EXPECT_EQ(got->peer, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, Ipv6PeerOfPacket,
    ::testing::Values(
        Peer6Case{"IncomingIsTheSource", AF_INET6, kIn, ipv6(kTcp, {}, 8080), v6(kRemote)},
        Peer6Case{"OutgoingIsTheDestination", AF_INET6, kOut, ipv6(kUdp, {}, 53), v6(kHost)},
        Peer6Case{"AfterExtensionHeaders", AF_INET6, kIn,
                  ipv6(0, {kUdp, 0, 1, 4, 0, 0, 0, 0}, 4000), v6(kRemote)},
        Peer6Case{"MappedIpv4HasNone", AF_INET6, kIn, ipv6(kTcp, {}, 80, true), std::nullopt},
        Peer6Case{"Ipv4HasNone", AF_INET, kIn, ipv4({}), std::nullopt}),
    [](const auto& c) { return std::string(c.param.name); });

struct GapCase {
    const char* name;
    std::vector<std::uint32_t> sequences;
    std::vector<std::uint32_t> missed;  // before each
};

class SequenceGapsCount : public ::testing::TestWithParam<GapCase> {};

TEST_P(SequenceGapsCount, EveryMessageTheKernelDropped) {
    // One object sees the whole sequence, since each count depends on the number passed before it.
    SequenceGaps gaps;
    std::vector<std::uint32_t> missed;
    for (const std::uint32_t sequence : GetParam().sequences)
        missed.push_back(gaps.missedBefore(sequence));
    EXPECT_EQ(missed, GetParam().missed);
}

// Counting starts at 0, so a first number of 4 means four were lost. After 1, a 5 means 2, 3 and 4
// are missing. Across the wrap, 0xFFFFFFFF directly precedes 0 and counts no loss, and the 3 after
// it misses 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SequenceGapsCount,
    ::testing::Values(GapCase{"NoneDropped", {0, 1, 2}, {0, 0, 0}},
                      GapCase{"SomeInBetween", {0, 1, 5, 6, 8}, {0, 0, 3, 0, 1}},
                      GapCase{"TheFirstOnes", {4, 5}, {4, 0}},
                      GapCase{
                          "AcrossTheWrap", {0xFFFFFFFD, 0xFFFFFFFF, 0, 3}, {0xFFFFFFFD, 1, 0, 2}}),
    [](const auto& c) { return std::string(c.param.name); });

// The connections missed, as the watcher learns of its losses: each step
// one event, and the count take() lets out after it.
enum class Loss { Gap, Unreadable, MarkerLogged, MarkerRead };

struct LossStep {
    Loss what;
    std::uint32_t messages = 0;  // of a gap
    std::uint64_t taken = 0;     // what take() returns after the step
};

struct LossCase {
    const char* name;
    std::vector<LossStep> steps;
};

class LossCountTakes : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossCountTakes, ConnectionsOnlyAndNeverTooMany) {
    LossCount losses;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const LossStep& step = GetParam().steps[i];
        switch (step.what) {
            case Loss::Gap:
                losses.gap(step.messages);
                break;
            case Loss::Unreadable:
                losses.unreadable();
                break;
            case Loss::MarkerLogged:
                losses.markerLogged();
                break;
            case Loss::MarkerRead:
                losses.markerRead();
                break;
        }
        EXPECT_EQ(losses.take(), step.taken) << "step " << i;
    }
    EXPECT_EQ(losses.take(), 0u);  // all of it was let out once
}

INSTANTIATE_TEST_SUITE_P(
    Losses, LossCountTakes,
    ::testing::Values(
        LossCase{"GapsAreConnections", {{Loss::Gap, 3, 3}, {Loss::Gap, 0, 0}, {Loss::Gap, 2, 2}}},
        LossCase{"AnUnreadablePacketIsOne", {{Loss::Unreadable, 0, 1}, {Loss::Unreadable, 0, 1}}},
        // The burst's end: its gap comes with the marker, which is none.
        LossCase{"TheMarkerClosesTheGap",
                 {{Loss::MarkerLogged, 0, 0}, {Loss::Gap, 40, 39}, {Loss::MarkerRead, 0, 1}}},
        // A marker lost in the overflow lies in a gap: not a connection.
        LossCase{"ALostMarkerIsNoConnection",
                 {{Loss::MarkerLogged, 0, 0},
                  {Loss::MarkerLogged, 0, 0},
                  {Loss::Gap, 10, 8},
                  {Loss::MarkerRead, 0, 1}}},
        // Logged and not read yet: held back at once, so the count is
        // never too high, and let out when the marker comes.
        LossCase{"AMarkerOnItsWayHoldsOneBack",
                 {{Loss::MarkerLogged, 0, 0},
                  {Loss::Unreadable, 0, 0},
                  {Loss::Gap, 2, 2},
                  {Loss::MarkerRead, 0, 1}}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(MissedReport, LetsACountOutAtMostOncePerInterval) {
    using namespace std::chrono_literals;
    MissedReport report(5s);
    // Only a starting point; every later time is reckoned from it, so the real clock has no effect
    // on the outcome.
    const auto t0 = MissedReport::Clock::now();
    EXPECT_EQ(report.take(t0), std::nullopt);  // nothing missed, nothing said
    EXPECT_EQ(report.due(), std::nullopt);
    report.add(3);
    EXPECT_EQ(report.take(t0), 3u);  // the first loss is told at once
    report.add(2);
    report.add(4);
    EXPECT_EQ(report.take(t0 + 1s), std::nullopt);
    // The interval runs from the last count given out, at t0, not from the losses added since. The
    // early take left the 2 and 4 in place, so they come out together as 6.
    EXPECT_EQ(report.due(), t0 + 5s);
    EXPECT_EQ(report.take(t0 + 5s), 6u);  // all since the last count, once
    EXPECT_EQ(report.take(t0 + 20s), std::nullopt);
    // The empty take just before did not open a new interval, so a loss added at that same moment
    // is told at once.
    report.add(1);
    EXPECT_EQ(report.take(t0 + 20s), 1u);
}

}  // namespace
}  // namespace halvorn
