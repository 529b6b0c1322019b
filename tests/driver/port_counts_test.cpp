// The count query (0x2240F8): its answer read defensively, the counts added
// up for the rules that take the ports, the tip of a rule whose connections
// went unanswered, and the calls the query makes on a fake channel.

#include "driver/port_counts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/le_bytes.h"
#include "driver/channel_unix.h"
#include "driver/control_codes.h"
#include "driver/driver_device.h"
#include "rules/target_address.h"
#include "support/fake_channel.h"
#include "support/rule_fields.h"

namespace kestrun::driver {
namespace {

using kestrun::testing::FakeChannel;
using kestrun::testing::rule;
using Bytes = std::vector<std::uint8_t>;

// --- The answer's bytes, laid out here from docs/driver.md ---------------------------

Bytes recordBytes(std::uint8_t protocol, std::uint8_t direction, std::uint16_t port,
                  std::uint64_t connections, std::uint64_t answered) {
    // The record is packed, so both 64-bit fields sit off their 8-byte boundaries, at 4 and 12.
    // Each value is therefore put at its offset instead of copying a struct over the bytes.
    Bytes bytes(20);
    bytes[0] = protocol;
    bytes[1] = direction;
    le::putU16(bytes.data() + 2, port);
    le::putU64(bytes.data() + 4, connections);
    le::putU64(bytes.data() + 12, answered);
    return bytes;
}

Bytes answerOf(const std::vector<PortCount>& ports) {
    Bytes bytes(4);
    le::putU32(bytes.data(), static_cast<std::uint32_t>(ports.size()));
    for (const PortCount& p : ports) {
        // 6 and 17 are the IP protocol numbers of TCP and UDP. Direction is 0 for outgoing and 1
        // for incoming, the reverse of what the bool would convert to.
        const Bytes one =
            recordBytes(p.tcp ? 6 : 17, p.outgoing ? 0 : 1, p.port, p.connections, p.answered);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

PortCount tcpIn(std::uint16_t port, std::uint64_t connections, std::uint64_t answered) {
    return {.tcp = true,
            .outgoing = false,
            .port = port,
            .connections = connections,
            .answered = answered};
}

// --- The answer ------------------------------------------------------------------------

TEST(CountsAnswer, ReadsEveryFieldOfEveryRecord) {
    // The last record holds the extremes: the highest port, a count with every bit set, which a
    // 32-bit read would cut, and an answered count whose eight bytes all differ, so a wrong byte
    // order shows.
    const std::vector<PortCount> ports = {
        tcpIn(8080, 3, 3),
        {.tcp = true, .outgoing = true, .port = 443, .connections = 1, .answered = 0},
        {.tcp = false,
         .outgoing = false,
         .port = 65535,
         .connections = 0xFFFFFFFFFFFFFFFFull,
         .answered = 0x0102030405060708ull}};
    const Bytes bytes = answerOf(ports);
    ASSERT_EQ(bytes.size(), 4u + 3 * 20);
    EXPECT_EQ(decodePortCounts(bytes), ports);
    // A count of 0 is a valid answer: it reads as an empty list, which is not the missing value
    // that bytes that do not parse give.
    EXPECT_EQ(decodePortCounts(answerOf({})), std::vector<PortCount>{});
}

TEST(CountsAnswer, AnAnswerThatDoesNotParseGivesNothing) {
    // 44 bytes: the count at 0, the records at 4 and 24. The offsets patched below rest on this
    // layout.
    const Bytes good = answerOf({tcpIn(8080, 3, 3), tcpIn(8081, 1, 0)});
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Cases 3 to 7 start as copies of the good answer and are damaged by index below, so a case
    // added before them shifts those indices.
    std::vector<Case> cases = {
        {"empty", {}},
        {"a count cut short", {1, 0, 0}},
        {"the last record cut short", Bytes(good.begin(), good.end() - 1)},
        {"a byte past the last record", good},
        {"a count past the records", good},
        {"a count short of the records", good},
        {"protocol 1", good},
        {"direction 2", good},
    };
    cases[3].bytes.push_back(0);
    // A count of 3 asks for 64 bytes where 44 are there; a count of 1 accounts for 24 and leaves
    // 20 over. Both must fail: the length has to match the count exactly.
    le::putU32(cases[4].bytes.data(), 3);
    le::putU32(cases[5].bytes.data(), 1);
    cases[6].bytes[4] = 1;
    cases[7].bytes[4 + 20 + 1] = 2;
    for (const Case& c : cases) {
        EXPECT_FALSE(decodePortCounts(c.bytes)) << c.name;
    }
}

// --- The query -------------------------------------------------------------------------

TEST(CountsQuery, AsksWithSixtyFourKibibytesThenOnceWithAWholeFrame) {
    FakeChannel channel;
    DriverDevice device(channel);
    EXPECT_FALSE(device.queryCounts()) << "closed";
    EXPECT_TRUE(channel.controls().empty());
    device.open();

    const std::vector<PortCount> small = {tcpIn(8080, 3, 3)};
    channel.setCountsAnswer(answerOf(small));
    EXPECT_EQ(device.queryCounts(), small);
    auto calls = channel.controlsWithCode(kQueryCountsCode);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].input.empty());
    EXPECT_EQ(calls[0].outputCapacity, 65536u);

    // 4000 ports take 80 kB.
    std::vector<PortCount> large;
    // 4 + 4000 * 20 is 80004 bytes, past the 65536 of the first call. Each port has its own
    // connection count, so a record lost or moved in the larger read shows.
    for (std::uint16_t port = 1; port <= 4000; ++port) large.push_back(tcpIn(port, port, 1));
    channel.setCountsAnswer(answerOf(large));
    EXPECT_EQ(device.queryCounts(), large);
    calls = channel.controlsWithCode(kQueryCountsCode);
    // The recorded calls add up over the test: one for the small answer, then two for the large
    // one, where calls[1] is the first attempt and calls[2] the retry.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].outputCapacity, std::size_t{wire::kMaxReadSize});

    channel.setCountsAnswer(Bytes{1, 0, 0, 0});
    EXPECT_FALSE(device.queryCounts()) << "does not parse";
    channel.setCountsAnswer(std::nullopt);
    EXPECT_FALSE(device.queryCounts());
    // Three calls came before the two failing queries, so together those may add only three: a
    // failure does not set off endless retries.
    EXPECT_EQ(channel.controlsWithCode(kQueryCountsCode).size(), 6u) << "twice, and no more";
}

// --- The rules' counts -----------------------------------------------------------------

TEST(RuleCounts, EachPortGoesToTheRuleThatTakesIt) {
    struct Case {
        const char* name;
        std::vector<rules::ForwardingRule> rules;
        std::vector<PortCount> ports;
        std::vector<RuleCount> expected;
    };
    // Expected entries are rule id, connections, answered. In the first case ports 9000 and 9009
    // both fall to rule 2: 2 + 5 connections and 1 + 0 answered give {2, 7, 1}. In the second,
    // rule 1 comes first and takes 5000 and 5004, which leaves 5005 to rule 2. In the last, port
    // 80 passes the switched-off rule 1, and port 7000 belongs to no rule and is dropped.
    const std::vector<Case> cases = {
        {"two rules of one protocol sharing nothing",
         {rule({.first = 8080, .last = 8080, .to = 80, .id = 1}),
          rule({.first = 9000, .last = 9009, .to = 9100, .single = false, .id = 2})},
         {tcpIn(8080, 3, 3), tcpIn(9000, 2, 1), tcpIn(9009, 5, 0)},
         {{1, 3, 3}, {2, 7, 1}}},
        {"a later rule shadowed on some of its ports",
         {rule({.first = 5000, .last = 5004, .to = 80, .id = 1}),
          rule({.first = 5000, .last = 5009, .to = 81, .id = 2})},
         {tcpIn(5000, 1, 1), tcpIn(5004, 1, 0), tcpIn(5005, 4, 4)},
         {{1, 2, 1}, {2, 4, 4}}},
        {"TCP and UDP of one port",
         {rule({.first = 53, .last = 53, .to = 5353, .id = 1}),
          rule({.tcp = false, .first = 53, .last = 53, .to = 5354, .id = 2})},
         {tcpIn(53, 1, 1),
          {.tcp = false, .outgoing = false, .port = 53, .connections = 6, .answered = 2}},
         {{1, 1, 1}, {2, 6, 2}}},
        {"incoming and outgoing of one port",
         {rule({.outgoing = true, .first = 80, .last = 80, .to = 8080, .id = 1}),
          rule({.first = 80, .last = 80, .to = 8081, .id = 2})},
         {{.tcp = true, .outgoing = true, .port = 80, .connections = 9, .answered = 9},
          tcpIn(80, 2, 0)},
         {{1, 9, 9}, {2, 2, 0}}},
        {"switched-off rules are left out, rules with no port get zero",
         {rule({.first = 80, .last = 80, .to = 8080, .enabled = false, .id = 1}),
          rule({.first = 80, .last = 89, .to = 8081, .id = 2}),
          rule({.first = 443, .last = 443, .to = 8443, .id = 3})},
         {tcpIn(80, 2, 2), tcpIn(7000, 5, 5)},
         {{2, 2, 2}, {3, 0, 0}}},
    };
    for (const Case& c : cases) {
        rules::RuleSet set;
        for (const rules::ForwardingRule& r : c.rules) set.append(r);
        EXPECT_EQ(countsByRule(set, c.ports), c.expected) << c.name;
    }
}

// --- Advice for the rules, and the tip -------------------------------------------------

FirewallAdvice hostInput(std::vector<PortRange> ports, bool tcp = true) {
    // An input chain of the ip family; tests that need another kind of record change the fields
    // afterwards.
    FirewallAdvice record;
    record.family = FirewallAdvice::Family::Ip;
    record.hook = FirewallAdvice::Hook::Input;
    record.tcp = tcp;
    record.table = "filter";
    record.chain = "INPUT";
    record.reason = "policy drop";
    record.ports = std::move(ports);
    return record;
}

TEST(RuleCounts, AdviceNamesTheIncomingRulesThatTakeItsPorts) {
    rules::RuleSet set;
    set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
    set.append(rule({.first = 9000, .last = 9009, .to = 9100, .single = false, .id = 4}));
    set.append(rule({.outgoing = true, .first = 8080, .last = 8080, .to = 81, .id = 5}));
    set.append(rule({.tcp = false, .first = 8080, .last = 8080, .to = 82, .id = 6}));
    // Rule 4 takes 9000 to 9009 and the first record has 9005 to 9100: sharing some ports is
    // enough. Rule 5 takes port 8080 too but is outgoing, so none of these input records names it.
    const std::vector<FirewallAdvice> advice = {hostInput({{8080, 8080}, {9005, 9100}}),
                                                hostInput({{8080, 8080}}, false),
                                                hostInput({{1, 65535}})};
    EXPECT_EQ(rulesNamedByAdvice(advice[0], set), (std::vector<std::uint32_t>{1, 4}));
    EXPECT_EQ(rulesNamedByAdvice(advice[1], set), (std::vector<std::uint32_t>{6}));
    // The values are positions in the advice. The third record covers every TCP port, yet rules 1
    // and 4 keep position 0 from the first; rule 5 has no entry.
    const std::map<std::uint32_t, std::size_t> expected = {{1, 0}, {4, 0}, {6, 1}};
    EXPECT_EQ(adviceByRule(advice, set), expected) << "the first record that names a rule";
}

TEST(RuleCounts, TheUnansweredTipSaysWhereNothingMayListen) {
    rules::RuleSet set;
    set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
    set.append(rule({.first = 9000, .last = 9009, .to = 9100, .single = false, .id = 2}));
    set.append(rule({.first = 2222, .last = 2222, .to = 22, .id = 3}),
               rules::parseTargetAddress("198.18.0.7"));
    set.append(rule({.outgoing = true, .first = 25, .last = 25, .to = 2525, .id = 4}));
    // Connections sent on to another computer pass the forward hook, not the input hook, so the
    // rule with a target address is paired with a forward chain.
    FirewallAdvice forward = hostInput({{2222, 2222}});
    forward.family = FirewallAdvice::Family::Inet;
    forward.hook = FirewallAdvice::Hook::Forward;
    forward.table = "docker";
    forward.chain = "FORWARD";
    // A legacy record is given no table or chain here, and the text expected for it names none.
    FirewallAdvice legacy;
    legacy.family = FirewallAdvice::Family::Legacy;
    legacy.hook = FirewallAdvice::Hook::None;
    const FirewallAdvice input = hostInput({{8080, 8080}});
    struct Case {
        std::size_t position;
        const FirewallAdvice* advice;
        std::string text;
    };
    const std::string start =
        "Connections to this rule were translated but none was answered: nothing may be "
        "listening on ";
    // The first member is a place in the set, not a rule id: position 1 is rule 2. Its ten ports
    // 9000 to 9009 map to 9100 to 9109, so the text gives a range. With null advice the text
    // speaks of another firewall in general.
    const std::vector<Case> cases = {
        {0, nullptr, "port 80 of this computer, or another firewall may drop them."},
        {0, &input,
         "port 80 of this computer, or table ip filter, chain INPUT (input hook) may drop them."},
        {1, nullptr, "ports 9100 - 9109 of this computer, or another firewall may drop them."},
        {2, &forward,
         "port 22 of 198.18.0.7, or table inet docker, chain FORWARD (forward hook) may drop "
         "them."},
        {2, &legacy, "port 22 of 198.18.0.7, or a legacy iptables ruleset may drop them."},
        {3, nullptr,
         "port 2525 of the computers they were made to, or another firewall may drop them."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unansweredText(set, c.position, c.advice), start + c.text) << c.position;
    }
}

}  // namespace
}  // namespace kestrun::driver
