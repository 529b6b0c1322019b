#include "halvorn/program/interpreter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "halvorn/program/program_decoder.h"
#include "halvorn_support.h"

namespace halvorn {
namespace {

using testing::Bytes;

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failed decode
// the caller gets an empty Program, so the test carries on and may report follow-up mismatches;
// the decode message is the one to read first.
Program decode(const Bytes& request) {
    Result<Program> result = decodeProgramRequest(request);
    EXPECT_TRUE(result.ok()) << result.status().message();
    return result.ok() ? result.take() : Program{};
}

// Flattens the groups into one list in the order produced, so group boundaries are lost and have
// to be checked separately. The kind is the little-endian 32-bit value at byte 12 of a record.
std::vector<std::uint32_t> kindsOf(const Outcome& outcome) {
    std::vector<std::uint32_t> kinds;
    for (const RecordGroup& group : outcome.groups) {
        for (const RecordBytes& record : group.records) kinds.push_back(testing::get32(record, 12));
    }
    return kinds;
}

// Held as a number with the first octet in the top byte: 0xC6 is 198 and 0x12 is 18.
constexpr std::uint32_t kPeer = 0xC6120007;  // 198.18.0.7

// One connection and its expected outcome. An empty translatedTo means that no translation took
// place, which also requires the destination port to stay equal to port.
struct VectorCase {
    const char* vector;
    Protocol protocol;
    Direction direction;
    std::uint16_t port;
    bool matched;
    std::optional<std::uint16_t> translatedTo;
    bool reflected;
    std::vector<std::uint32_t> kinds;  // in the order produced
};

// In outgoing-range-reflection the reflection node is matched against the port after translation:
// 5003 becomes 6003, which that node covers, so the connection is both translated and reflected.
// Port 6005 is not translated but falls in the same range, so it is reflected with its port
// unchanged and yields no records.
TEST(Interpreter, VectorProgramsDoWhatTheirRulesSay) {
    constexpr auto tcp = Protocol::Tcp;
    constexpr auto udp = Protocol::Udp;
    constexpr auto out = Direction::Outgoing;
    constexpr auto in = Direction::Incoming;
    const std::vector<VectorCase> cases = {
        {"one-incoming-tcp", tcp, in, 8080, true, 80, false, {}},
        {"one-incoming-tcp", tcp, in, 8081, false, std::nullopt, false, {}},
        {"one-incoming-tcp", tcp, out, 8080, false, std::nullopt, false, {}},
        {"one-incoming-tcp", udp, in, 8080, false, std::nullopt, false, {}},
        // The outgoing alert of an identity rule holds a no-action, not a link.
        {"identity-outgoing", tcp, out, 7000, true, std::nullopt, false, {}},
        {"identity-outgoing", tcp, out, 7001, false, std::nullopt, false, {}},
        // Reflection alert (kinds 0, 1), then the outgoing alert (3, 4).
        {"outgoing-range-reflection", tcp, out, 5003, true, 6003, true, {0, 1, 3, 4}},
        {"outgoing-range-reflection", tcp, out, 5000, true, 6000, true, {0, 1, 3, 4}},
        {"outgoing-range-reflection", tcp, out, 5009, true, 6009, true, {0, 1, 3, 4}},
        {"outgoing-range-reflection", tcp, out, 5010, false, std::nullopt, false, {}},
        // Only the reflection node covers the translated range.
        {"outgoing-range-reflection", tcp, out, 6005, true, std::nullopt, true, {}},
        {"outgoing-range-reflection", tcp, in, 5003, false, std::nullopt, false, {}},
        {"one-incoming-tcp-alerts", tcp, in, 8080, true, 80, false, {6, 7}},
        {"udp-range-reflection", udp, out, 5004, true, 6004, true, {}},
        {"udp-range-reflection", tcp, out, 5004, false, std::nullopt, false, {}},
        {"empty", tcp, out, 80, false, std::nullopt, false, {}},
        {"empty", udp, in, 80, false, std::nullopt, false, {}},
        {"skipped-only", tcp, in, 8080, false, std::nullopt, false, {}},
    };
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(std::string(c.vector) + " port " + std::to_string(c.port));
        // Each vector has a request per protocol, so a UDP case runs against table 2 even when the
        // rule it names is for TCP.
        const int table = c.protocol == tcp ? 1 : 2;
        const Program program = decode(testing::vectorRequest(c.vector, table));
        const Outcome o = interpret(&program, {c.protocol, c.direction, c.port, kPeer});
        EXPECT_EQ(o.matched, c.matched);
        // Compares optionals, so a missing translation is told apart from one that yields the
        // original port.
        EXPECT_EQ(o.translatedPort, c.translatedTo);
        EXPECT_EQ(o.reflected, c.reflected);
        EXPECT_EQ(o.destinationPort, c.translatedTo.value_or(c.port));
        // An incoming connection ends at the local host even with no match, and an outgoing one
        // only when reflected. Outgoing port 7000 of identity-outgoing matches, yet still goes to
        // the peer.
        const bool local = c.reflected || c.direction == in;
        EXPECT_EQ(o.destination, local ? kLocalHost : kPeer);
        EXPECT_EQ(kindsOf(o), c.kinds);
        EXPECT_EQ(o.recordCount, c.kinds.size());
        // Every address record travels with its port record.
        for (const RecordGroup& group : o.groups) EXPECT_EQ(group.records.size(), 2u);
    }
}

TEST(Interpreter, RecordsCarryThePeerAndTheOriginalPort) {
    const Program program = decode(testing::vectorRequest("one-incoming-tcp-alerts", 1));
    const Outcome o = interpret(&program, {Protocol::Tcp, Direction::Incoming, 8080, 0xC0A8000A});
    ASSERT_EQ(o.groups.size(), 1u);
    EXPECT_EQ(o.groups[0].streamId, 1010105u);
    const RecordBytes& address = o.groups[0].records[0];
    const RecordBytes& port = o.groups[0].records[1];
    // The 24-byte header holds the kind at byte 12 (6) and the payload length at byte 16 (40),
    // which gives the 64 bytes checked below.
    const Bytes addressHeader = {0x52, 0x23, 0x61, 0x72, 0,  0, 0, 0, 0, 0, 0, 0,
                                 6,    0,    0,    0,    40, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(address.size(), 64u);
    EXPECT_EQ(Bytes(address.begin(), address.begin() + 24), addressHeader);
    Bytes addressPayload(40, 0);
    addressPayload[0] = 1;
    addressPayload[8] = 0x0A;  // 192.168.0.10, least significant byte first
    addressPayload[9] = 0x00;
    addressPayload[10] = 0xA8;
    addressPayload[11] = 0xC0;
    EXPECT_EQ(Bytes(address.begin() + 24, address.end()), addressPayload);
    // Kind 7 with a 6-byte payload, 30 bytes in all. The port fills the last two, low byte first:
    // 0x90, 0x1F is 0x1F90, or 8080.
    const Bytes portRecord = {0x52, 0x23, 0x61, 0x72, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0,    0,
                              0,    6,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0x90, 0x1F};
    EXPECT_EQ(port, portRecord);  // 8080, not the translated 80
}

// An IPv6 peer's address record: the same header and length, byte 1 = 6 and
// the address at 16 to 31, and no IPv4 address at 8 to 11 for a reader that
// knows only those.
TEST(Interpreter, AnIpv6PeersRecordCarriesItsAddressBesideAnEmptyIpv4One) {
    const Program program = decode(testing::vectorRequest("one-incoming-tcp-alerts", 1));
    const Ipv6Address peer = {0x20, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0x07};
    // The IPv4 peer is left at 0, so bytes 8 to 11 of the payload are expected to be zero while
    // peer6 carries the address.
    Connection connection{Protocol::Tcp, Direction::Incoming, 8080, 0};
    connection.peer6 = peer;
    const Outcome o = interpret(&program, connection);
    ASSERT_EQ(o.groups.size(), 1u);
    ASSERT_EQ(o.groups[0].records.size(), 2u);
    const RecordBytes& address = o.groups[0].records[0];
    ASSERT_EQ(address.size(), 64u);
    EXPECT_EQ(testing::get32(address, 12), 6u);  // the kind
    EXPECT_EQ(testing::get32(address, 16), 40u);
    Bytes payload(40, 0);
    payload[0] = 1;
    payload[1] = 6;
    std::copy(peer.begin(), peer.end(), payload.begin() + 16);
    EXPECT_EQ(Bytes(address.begin() + 24, address.end()), payload);
    // The port record does not depend on the address family: the port is still at byte 28, after
    // the header and four zero bytes.
    EXPECT_EQ(kestrun::le::getU16(o.groups[0].records[1].data() + 28), 8080u);
    // The same connection without its IPv6 peer makes today's IPv4 record.
    connection.peer6.reset();
    EXPECT_EQ(interpret(&program, connection).groups[0].records[0], addressRecord(6, 0));
}

// An outgoing connection with no program keeps its own peer and port.
TEST(Interpreter, NoProgramMatchesNothing) {
    const Outcome o = interpret(nullptr, {Protocol::Tcp, Direction::Outgoing, 80, kPeer});
    EXPECT_FALSE(o.matched);
    EXPECT_EQ(o.destination, kPeer);
    EXPECT_EQ(o.destinationPort, 80);
    EXPECT_EQ(o.recordCount, 0u);
}

// Programs written record by record, for what the compilers never produce.
Program build(const std::vector<testing::NodeFields>& nodes,
              const std::vector<testing::ActionFields>& actions) {
    return decode(testing::buildRequest(testing::kTcpTable, nodes, actions));
}

using testing::link;
using testing::noAction;
using testing::reflect;
using testing::report;
using testing::translate;

// Always asks as TCP, to agree with the TCP table that build writes. Nodes that leave out type,
// entry and incoming get 3, true and false, which is what lets them run here.
Outcome outgoing(const Program& program, std::uint16_t port) {
    return interpret(&program, {Protocol::Tcp, Direction::Outgoing, port, kPeer});
}

TEST(Interpreter, TheFirstTranslationWinsAndInactiveOnesDoNothing) {
    const Program program =
        build({{.id = 1, .firstPort = 100, .lastPort = 200, .firstActionId = 10, .actionCount = 2},
               {.id = 2, .firstPort = 100, .lastPort = 200, .firstActionId = 12, .actionCount = 1}},
              {translate(10, 1, true, /*active=*/false), translate(11, 65535, false),
               translate(12, 7, true)});
    // Node 1's inactive translate is passed over; its shift by 65535 wins over
    // node 2's single port.
    EXPECT_EQ(outgoing(program, 150).translatedPort, 149);
    // A shift is added modulo 65536: 100 + 65535 = 65635, less 65536 is 99. A second port shows
    // that the result follows the input and is not fixed.
    EXPECT_EQ(outgoing(program, 100).translatedPort, 99);
}

TEST(Interpreter, ShiftedPortsWrapAround) {
    const Program program = build(
        {{.id = 1, .firstPort = 65530, .lastPort = 65535, .firstActionId = 5, .actionCount = 1}},
        {translate(5, 10, false)});
    // 65535 + 10 = 65545, less 65536 is 9.
    EXPECT_EQ(outgoing(program, 65535).translatedPort, 9);
}

// The node still counts as matched, but the translate after the link is never reached, so the port
// stays untranslated.
TEST(Interpreter, AFlagZeroLinkEndsTheRun) {
    const Program program =
        build({{.id = 1, .firstPort = 80, .lastPort = 80, .firstActionId = 5, .actionCount = 2}},
              {link(5, 1, false), translate(6, 8080, true)});
    const Outcome o = outgoing(program, 80);
    EXPECT_TRUE(o.matched);
    EXPECT_FALSE(o.translatedPort);
}

// Expected path: link 10 enters node 2, report 20 makes a record, link 21 is not followed but its
// flag lets the run continue, and report 22 makes the second record. Link 23 has flag 0, which
// ends only the linked run, so node 1 resumes at reflect 11.
TEST(Interpreter, LinksInsideALinkedRunAreNotFollowed) {
    // Node 1 links to report node 2, whose run links back to node 1 with flag
    // 1: followed, that would never end.
    const Program program =
        build({{.id = 1, .firstPort = 80, .lastPort = 80, .firstActionId = 10, .actionCount = 3},
               {.id = 2, .type = 11, .entry = false, .firstActionId = 20, .actionCount = 4}},
              {link(10, 2, true), reflect(11, 22), link(12, 1, false), report(20, true),
               link(21, 1, true), report(22, false), link(23, 2, false)});
    const Outcome o = outgoing(program, 80);
    EXPECT_TRUE(o.reflected);  // the run went on after the linked run
    EXPECT_EQ(o.recordCount, 2u);
    // The link between them parts the long and the short report.
    ASSERT_EQ(o.groups.size(), 2u);
    EXPECT_EQ(o.groups[0].records.size(), 1u);
    EXPECT_EQ(o.groups[1].records.size(), 1u);
}

// Each translate has its own target port, so a wrong result names the node that ran by mistake: 1,
// 2 or 3.
TEST(Interpreter, OnlyEntryNodesOfTheirPassAndDirectionRun) {
    const Program program = build(
        {// Not an entry node: reached only through links.
         {.id = 1,
          .entry = false,
          .firstPort = 80,
          .lastPort = 80,
          .firstActionId = 10,
          .actionCount = 1},
         // An empty node never matches, whatever its ports.
         {.id = 2,
          .type = 0,
          .firstPort = 80,
          .lastPort = 80,
          .firstActionId = 11,
          .actionCount = 1},
         // Incoming only.
         {.id = 3,
          .incoming = true,
          .firstPort = 80,
          .lastPort = 80,
          .firstActionId = 12,
          .actionCount = 1},
         // Pass 2 sees port 80 only when nothing translated it.
         {.id = 4,
          .type = 2,
          .firstPort = 80,
          .lastPort = 80,
          .firstActionId = 13,
          .actionCount = 1}},
        {translate(10, 1, true), translate(11, 2, true), translate(12, 3, true),
         reflect(13, 21, /*on=*/false)});
    const Outcome out = outgoing(program, 80);
    EXPECT_TRUE(out.matched);  // node 4, whose reflect is switched off
    EXPECT_FALSE(out.translatedPort);
    EXPECT_FALSE(out.reflected);
    // The same port from the other direction reaches node 3 alone among the translating nodes, so
    // 80 becomes 3.
    const Outcome in = interpret(&program, {Protocol::Tcp, Direction::Incoming, 80, kPeer});
    EXPECT_EQ(in.translatedPort, 3);
    EXPECT_EQ(in.destination, kLocalHost);
}

// A long report joins the short one right after it if both name the same stream. The groups here
// are actions 10 and 11 together, then 12, 13, 14 and 16 alone. Action 12 also shows that a new
// long report on stream 5 does not join the finished pair before it.
TEST(Interpreter, ReportsPairOnlyWhenDirectlyFollowedOnOneStream) {
    const Program program =
        build({{.id = 1, .firstPort = 80, .lastPort = 80, .firstActionId = 10, .actionCount = 7}},
              {report(10, true, 5), report(11, false, 5),  // a pair on stream 5
               report(12, true, 5), report(13, false, 6),  // different streams: two groups
               report(14, true, 5), noAction(15), report(16, false, 5)});  // parted: two groups
    const Outcome o = outgoing(program, 80);
    EXPECT_EQ(o.recordCount, 6u);
    ASSERT_EQ(o.groups.size(), 5u);
    EXPECT_EQ(o.groups[0].records.size(), 2u);
    EXPECT_EQ(o.groups[1].streamId, 5u);
    EXPECT_EQ(o.groups[2].streamId, 6u);
    EXPECT_EQ(o.groups[3].records.size(), 1u);
    EXPECT_EQ(o.groups[4].records.size(), 1u);
    // Each kind here equals the position of its report in the action list, counted from 0. The
    // no-action at position 5 makes no record but still takes up its number, hence the step from 4
    // to 6.
    EXPECT_EQ(kindsOf(o), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 6}));
}

}  // namespace
}  // namespace halvorn
