// How a conntrack event's original tuple becomes the connection the
// interpreter runs.

#include <gtest/gtest.h>

#include "halvorn/conntrack_watcher.h"
#include "halvorn/interpreter.h"
#include "halvorn/program_decoder.h"
#include "halvorn_support.h"

namespace halvorn {
namespace {

using Address = std::array<std::uint8_t, 16>;

// Only the first four bytes are given; aggregate initialisation zeroes the other twelve. Comparing
// whole arrays therefore works for IPv4 addresses too, as isLocal does.
Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }
Address v6(std::initializer_list<std::uint8_t> bytes) {
    Address address{};
    std::copy(bytes.begin(), bytes.end(), address.begin());
    return address;
}

const Address kHost = v4(198, 18, 0, 2);
const Address kRemote = v4(198, 18, 0, 1);
const Address kOther = v4(198, 18, 5, 5);
const Address kHost6 = v6({0x20, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
const Address kRemote6 = v6({0x20, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const Address kMapped6 = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 18, 0, 9});

// Stands in for the machine's own address list. The family flag is ignored, because kHost and
// kHost6 already differ in their bytes. kOther matches neither, which makes a tuple between
// kRemote and kOther traffic that is merely routed.
bool isLocal(bool, const Address& a) { return a == kHost || a == kHost6; }

// An empty `expected` means the tuple must give no connection at all. `name` becomes part of the
// test's name, so it has to stay unique and free of spaces and punctuation.
struct TupleCase {
    const char* name;
    ConntrackTuple tuple;
    std::optional<Connection> expected;
};

class ConnectionOf : public ::testing::TestWithParam<TupleCase> {};

TEST_P(ConnectionOf, TellsDirectionPeerAndPort) {
    const auto got = connectionOf(GetParam().tuple, isLocal);
    const auto& expected = GetParam().expected;
    // Must be an ASSERT: with only one side empty, the comparisons below would dereference an
    // empty optional.
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!got) return;
    EXPECT_EQ(got->protocol, expected->protocol);
    EXPECT_EQ(got->direction, expected->direction);
    EXPECT_EQ(got->port, expected->port);
    EXPECT_EQ(got->peer, expected->peer);
}

INSTANTIATE_TEST_SUITE_P(
    Tuples, ConnectionOf,
    ::testing::Values(TupleCase{"OutgoingTcp",
                                {false, kHost, kRemote, 6, 7000},
                                Connection{Protocol::Tcp, Direction::Outgoing, 7000, 0xC6120001}},
                      TupleCase{"IncomingUdp",
                                {false, kRemote, kHost, 17, 5353},
                                Connection{Protocol::Udp, Direction::Incoming, 5353, 0xC6120001}},
                      TupleCase{"RoutedForOthers", {false, kRemote, kOther, 6, 80}, std::nullopt},
                      TupleCase{"NeitherTcpNorUdp", {false, kHost, kRemote, 1, 0}, std::nullopt},
                      TupleCase{"Ipv6PeerIsZero",
                                {true, kRemote6, kHost6, 6, 8080},
                                Connection{Protocol::Tcp, Direction::Incoming, 8080, 0}},
                      TupleCase{"MappedIpv4PeerKeepsItsAddress",
                                {true, kHost6, kMapped6, 6, 443},
                                Connection{Protocol::Tcp, Direction::Outgoing, 443, 0xC6120009}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(LocalAddresses, LoopbackIsAlwaysLocalAndAStrangerIsNot) {
    LocalAddresses local;
    EXPECT_TRUE(local.contains(false, v4(127, 0, 0, 1)));
    EXPECT_TRUE(local.contains(false, v4(127, 3, 2, 1)));
    EXPECT_TRUE(local.contains(true, v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})));
    // TEST-NET-3 is never configured on a test machine.
    EXPECT_FALSE(local.contains(false, v4(203, 0, 113, 77)));
}

// The watcher listens only for programs that can make records: exactly those
// where some connection does, whichever notifications the vector has on.
TEST(ProducesRecords, MatchesWhatTheInterpreterProduces) {
    EXPECT_FALSE(producesRecords(nullptr));
    int withRecords = 0;
    for (const std::string& name : testing::vectorNames()) {
        for (const int table : {1, 2}) {
            SCOPED_TRACE(name + " table " + std::to_string(table));
            Result<Program> decoded = decodeProgramRequest(testing::vectorRequest(name, table));
            ASSERT_TRUE(decoded.ok()) << decoded.status().message();
            const Program program = decoded.take();
            bool any = false;
            // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0
            // and never reach the bound. Every port is tried until one connection gives a record.
            for (std::uint32_t port = 0; port < 65536 && !any; ++port) {
                for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
                    Connection c{table == 1 ? Protocol::Tcp : Protocol::Udp, direction,
                                 static_cast<std::uint16_t>(port), 0xC6120007};
                    any = any || interpret(&program, c).recordCount > 0;
                }
            }
            // Checked in both directions: a false positive fails here just as a missed program
            // does.
            EXPECT_EQ(producesRecords(&program), any);
            withRecords += any ? 1 : 0;
        }
    }
    // Without this, vectors that never produce a record would let the loop pass on false alone.
    EXPECT_GT(withRecords, 0);  // the vectors hold alerting programs
}

}  // namespace
}  // namespace halvorn
