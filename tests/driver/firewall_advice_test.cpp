// The advice query (0x2240F4): its answer read defensively, the warning Apply
// makes of it for the rules that take the ports it names, the lines
// kestrunctl status prints, and the calls an Apply makes for it, on a fake
// channel.

#include "driver/firewall_advice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/le_bytes.h"
#include "compiler/program_request.h"
#include "driver/apply.h"
#include "driver/channel_unix.h"
#include "driver/control_codes.h"
#include "support/fake_channel.h"
#include "support/rule_fields.h"

namespace kestrun::driver {
namespace {

using kestrun::testing::FakeChannel;
using kestrun::testing::rule;
using Bytes = std::vector<std::uint8_t>;
using Family = FirewallAdvice::Family;
using Hook = FirewallAdvice::Hook;

// --- The answer's bytes, laid out here from docs/driver.md ---------------------------

void putU16(Bytes& bytes, std::uint16_t value) {
    // The low byte goes first: 8080 is 0x1F90 and becomes 0x90, 0x1F.
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putText(Bytes& bytes, const std::string& text) {
    // Text is a 16-bit length followed by the characters, with no terminator, so an empty chain
    // name takes two zero bytes. A text above 65535 characters would not fit the length.
    putU16(bytes, static_cast<std::uint16_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
}

Bytes recordBytes(const FirewallAdvice& record) {
    // The four single-byte fields come first, so they sit at fixed offsets from a record's start;
    // the malformed cases below rely on that. 6 and 17 are the IP protocol numbers of TCP and UDP.
    Bytes bytes{static_cast<std::uint8_t>(record.family), static_cast<std::uint8_t>(record.hook),
                static_cast<std::uint8_t>(record.tcp ? 6 : 17),
                static_cast<std::uint8_t>(record.outgoing ? 1 : 0)};
    putText(bytes, record.table);
    putText(bytes, record.chain);
    putText(bytes, record.reason);
    // The number of ranges precedes them, and each range takes four bytes. A hostInput record with
    // one range is 4 + 8 + 7 + 13 + 2 + 4 = 38 bytes long.
    putU16(bytes, static_cast<std::uint16_t>(record.ports.size()));
    for (const PortRange& range : record.ports) {
        putU16(bytes, range.first);
        putU16(bytes, range.last);
    }
    return bytes;
}

// An answer is a 32-bit record count followed by the records back to back, without padding or a
// length for each. A reader finds the next record only by parsing the one before it.
Bytes answerOf(const std::vector<FirewallAdvice>& records) {
    Bytes bytes(4);
    le::putU32(bytes.data(), static_cast<std::uint32_t>(records.size()));
    for (const FirewallAdvice& record : records) {
        const Bytes one = recordBytes(record);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// The incoming record most tests start from. Records built here share family, hook, table and
// chain, so the warning and the status lines treat them as one chain whatever their ports or
// protocol.
FirewallAdvice hostInput(std::vector<PortRange> ports, bool tcp = true) {
    return {Family::Ip, Hook::Input, tcp, "filter", "INPUT", "policy drop", std::move(ports)};
}

// A legacy record has no hook and no chain name. Its table field holds the whole list of tables as
// one text, which decides between "table" and "tables" in the message.
FirewallAdvice legacy(std::vector<PortRange> ports, std::string tables = "filter, nat") {
    return {Family::Legacy,   Hook::None,      true, std::move(tables), "",
            "legacy ruleset", std::move(ports)};
}

// --- Decoding --------------------------------------------------------------------------

TEST(AdviceAnswer, ReadsEveryFieldOfEveryRecord) {
    // Encoding and then decoding must give back equal records. The set includes a record with no
    // ports, ranges that end at 65535, and outgoing records on the input and postrouting hooks as
    // well as on output.
    std::vector<FirewallAdvice> records = {
        {Family::Inet, Hook::Input, true, "host_fw", "input", "policy drop", {{8080, 8080}}},
        {Family::Ip6,
         Hook::Forward,
         false,
         "zone",
         "fwd",
         "a final reject",
         {{53, 53}, {60, 65535}}},
        {Family::Ip, Hook::Input, true, "t", "c", "a final drop", {}},
        legacy({{1, 65535}}),
        {Family::Inet, Hook::Output, true, "out_fw", "output", "policy drop", {{7, 7}}, true},
        {Family::Ip, Hook::Postrouting, false, "p", "POSTROUTING", "policy drop", {{9, 9}}, true},
        {Family::Ip, Hook::Postrouting, true, "p", "POSTROUTING", "policy drop", {{9, 9}}},
        {Family::Ip, Hook::Input, true, "lo_less", "INPUT", "policy drop", {{5, 5}}, true},
        legacy({{2, 3}}),
    };
    // The helper takes no direction, so the outgoing legacy record is made by changing the last
    // one.
    records.back().outgoing = true;
    EXPECT_EQ(decodeAdvice(answerOf(records)), records);
    // Four zero bytes are a valid answer that holds no records. It gives an empty list, which
    // callers can tell from the missing value of an answer that does not parse.
    EXPECT_EQ(decodeAdvice(answerOf({})), std::vector<FirewallAdvice>{});
}

TEST(AdviceAnswer, ControlCharactersInANameReadAsSpaces) {
    FirewallAdvice record = hostInput({{80, 80}});
    // Seven characters, with a newline in the middle and an escape at the end. Each becomes one
    // space, so the length is kept; a newline left in a name would break up messages that use
    // newlines between their sentences.
    record.chain = std::string("IN\nPUT\x1b", 7);
    const auto decoded = decodeAdvice(answerOf({record}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ((*decoded)[0].chain, "IN PUT ");
}

// Any part that does not parse ends the decoding with nothing, whatever came
// before it.
TEST(AdviceAnswer, AnAnswerThatDoesNotParseGivesNothing) {
    // Two 38-byte records after the 4-byte count, 80 bytes in all. Each one-byte change below is
    // made to a copy of this.
    const Bytes good = answerOf({hostInput({{8080, 8080}}), hostInput({{9000, 9009}})});
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes bytes = good;
        bytes[at] = value;
        return bytes;
    };
    // The second record starts at 4 + 38 = 42. Damaging the second one while the first stays whole
    // shows that records already read are not handed back when a later one fails.
    const std::size_t second = 4 + recordBytes(hostInput({{8080, 8080}})).size();
    // The edits are aimed at single fields. Setting offset second + 5, the high byte of the table
    // name's length, turns 6 into 0xFF06, or 65286. Setting the third byte from the end to 0x24
    // turns the first port from 9000 (0x2328) into 9256 (0x2428), past the last port 9009. The
    // bytes 0, 0, 0, 1 count 16777216 records with nothing behind them.
    const struct {
        const char* name;
        Bytes answer;
    } cases[] = {
        {"no bytes", {}},
        {"a count cut short", {1, 0, 0}},
        {"more records counted than the bytes hold", changed(0, 3)},
        {"a count of millions with no records", {0, 0, 0, 1}},
        {"an unknown family", changed(second, 3)},
        {"an unknown hook", changed(second + 1, 5)},
        {"a legacy record with a hook", changed(second, 0)},
        {"an nft record with no hook", changed(second + 1, 0)},
        {"an incoming record on the output hook", changed(second + 1, 3)},
        {"an unknown protocol", changed(second + 2, 1)},
        {"an unknown direction", changed(second + 3, 2)},
        {"an outgoing record on the forward hook",
         [&] {
             // Two bytes change here, because direction 1 is valid by itself and is wrong only in
             // combination with the forward hook.
             Bytes bytes = changed(second + 1, 2);
             bytes[second + 3] = 1;
             return bytes;
         }()},
        {"a name longer than the answer", changed(second + 5, 0xFF)},
        {"a range whose first port is past its last", changed(good.size() - 3, 0x24)},
        {"the last range cut short", Bytes(good.begin(), good.end() - 1)},
        {"a byte after the last record",
         [&] {
             Bytes bytes = good;
             bytes.push_back(0);
             return bytes;
         }()},
    };
    // The unchanged answer has to decode; otherwise the failures below would say nothing about the
    // edits.
    ASSERT_TRUE(decodeAdvice(good));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodeAdvice(c.answer));
    }
}

// --- The query -------------------------------------------------------------------------

TEST(AdviceQuery, AsksWithSixtyFourKibibytesThenOnceWithOneMebibyte) {
    FakeChannel channel;
    DriverDevice device(channel);
    // A closed device gives no value without making a call, which the empty log confirms.
    EXPECT_FALSE(device.queryAdvice()) << "closed";
    EXPECT_TRUE(channel.controls().empty());
    device.open();

    const std::vector<FirewallAdvice> small = {hostInput({{8080, 8080}})};
    channel.setAdviceAnswer(answerOf(small));
    EXPECT_EQ(device.queryAdvice(), small);
    auto calls = channel.controlsWithCode(kQueryAdviceCode);
    ASSERT_EQ(calls.size(), 1u);
    // The input is a 32-bit 1 with its lowest byte first.
    EXPECT_EQ(calls[0].input, (Bytes{1, 0, 0, 0})) << "every hook and direction";
    EXPECT_EQ(calls[0].outputCapacity, 65536u);

    // More than 64 KiB: 7000 ranges of one record take 28 kB, three of them 84 kB.
    std::vector<PortRange> many;
    // Steps of two give 7000 separate one-port ranges and end at 13998, well inside 16 bits.
    for (std::uint16_t port = 0; port < 14000; port += 2) many.push_back({port, port});
    const std::vector<FirewallAdvice> large = {hostInput(many), hostInput(many, false),
                                               legacy(many)};
    // Guards the test itself: an answer that fitted the first buffer would never lead to the
    // larger one.
    ASSERT_GT(answerOf(large).size(), 65536u);
    channel.setAdviceAnswer(answerOf(large));
    EXPECT_EQ(device.queryAdvice(), large);
    calls = channel.controlsWithCode(kQueryAdviceCode);
    // The log is never cleared, so this is the one call of the small query plus two for the large
    // one.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].outputCapacity, 65536u);
    EXPECT_EQ(calls[2].outputCapacity, wire::kMaxReadSize);

    channel.setAdviceAnswer(std::nullopt);
    EXPECT_FALSE(device.queryAdvice());
    // The three calls so far plus four for the query that fails: both buffer sizes are tried with
    // the input, then both without it.
    EXPECT_EQ(channel.controlsWithCode(kQueryAdviceCode).size(), 7u)
        << "twice with the input, twice without, and no more";
}

TEST(AdviceQuery, ADriverThatTakesNoInputIsAskedWithoutIt) {
    FakeChannel channel;
    DriverDevice device(channel);
    device.open();
    const std::vector<FirewallAdvice> small = {hostInput({{8080, 8080}})};
    channel.setAdviceAnswer(answerOf(small));
    channel.setAdviceTakesInput(false);
    EXPECT_EQ(device.queryAdvice(), small);
    const auto calls = channel.controlsWithCode(kQueryAdviceCode);
    // The channel now refuses calls that carry input. Both sizes are used up that way before the
    // input is dropped, and the third call succeeds, so no fourth follows.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[1].input.empty());
    EXPECT_TRUE(calls[2].input.empty());
}

// --- Apply's warning -------------------------------------------------------------------

// Rules 1 to 5: TCP 8080, TCP 9000-9009 shifted, UDP 5353, TCP 7000
// outgoing, and TCP 6000 switched off.
rules::RuleSet fiveRules() {
    rules::RuleSet set;
    set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
    set.append(rule({.first = 9000, .last = 9009, .to = 19000, .single = false, .id = 2}));
    set.append(rule({.tcp = false, .first = 5353, .last = 5353, .to = 53, .id = 3}));
    set.append(rule({.outgoing = true, .first = 7000, .last = 7000, .to = 70, .id = 4}));
    set.append(rule({.first = 6000, .last = 6000, .to = 60, .enabled = false, .id = 5}));
    // Overlaps rule 2 on 9005 to 9009. The earlier rule takes the shared ports, which leaves 9010
    // to 9100 to this one, so the order of the appends matters to the expected texts.
    set.append(rule({.first = 9005, .last = 9100, .to = 90, .id = 6}));
    return set;
}

// A plain pointer, so it can be joined directly to a std::string but has to be wrapped in one
// before a string literal is added.
constexpr const char* kLead =
    "The rules are in force, but another firewall may drop the connections of ";

TEST(FirewallWarning, NamesTheRulesThatTakeThePortsAndWhatTheChainDoes) {
    const rules::RuleSet rules = fiveRules();
    // A rule is named when a record of its protocol and direction covers a port it actually takes.
    // TCP 1-65535 therefore names rules 1, 2 and 6, leaving out outgoing rule 4 and switched-off
    // rule 5, and the UDP record of the same chain adds rule 3. A range of 9005-9009 names rule 2
    // alone, although rule 6 lists those ports too.
    const struct {
        const char* name;
        std::vector<FirewallAdvice> advice;
        // The text after the shared lead. The record's reason picks the wording: "policy drop"
        // becomes "drops what it does not accept", "a final reject" becomes "ends in a reject",
        // and a reason that is not recognised is shown as it came, after a colon.
        std::string text;
    } cases[] = {
        {"one rule",
         {hostInput({{8080, 8080}})},
         "rule 1: table ip filter, chain INPUT (input hook) drops what it does not accept."},
        {"two rules",
         {hostInput({{8080, 8080}, {9000, 9000}})},
         "rules 1 and 2: table ip filter, chain INPUT (input hook) drops what it does not "
         "accept."},
        {"three rules",
         {hostInput({{8080, 8080}, {9000, 9000}, {9010, 9010}})},
         "rules 1, 2 and 6: table ip filter, chain INPUT (input hook) drops what it does not "
         "accept."},
        {"four rules, with UDP in a record of the same chain",
         {hostInput({{1, 65535}}), hostInput({{5353, 5353}}, false)},
         "rules 1, 2, 3 and 6: table ip filter, chain INPUT (input hook) drops what it does not "
         "accept."},
        {"an earlier rule takes its ports before a later one",
         {hostInput({{9005, 9009}})},
         "rule 2: table ip filter, chain INPUT (input hook) drops what it does not accept."},
        {"a later rule keeps what an earlier one leaves",
         {hostInput({{9010, 9010}})},
         "rule 6: table ip filter, chain INPUT (input hook) drops what it does not accept."},
        {"a final drop, in ip6",
         {{Family::Ip6, Hook::Input, true, "filter", "input", "a final drop", {{8080, 8080}}}},
         "rule 1: table ip6 filter, chain input (input hook) ends in a drop."},
        {"a final reject, on the forward hook",
         {{Family::Inet, Hook::Forward, true, "zone", "forward", "a final reject", {{8080, 8080}}}},
         "rule 1: table inet zone, chain forward (forward hook) ends in a reject."},
        {"a reason this client does not know",
         {{Family::Inet, Hook::Input, true, "z", "in", "a meter", {{8080, 8080}}}},
         "rule 1: table inet z, chain in (input hook): a meter."},
        {"the legacy ruleset",
         {legacy({{8080, 8080}})},
         "rule 1: a legacy iptables ruleset (tables filter, nat) is in force, which halvornd "
         "cannot read; it may drop them too."},
        {"the legacy ruleset with one table",
         {legacy({{8080, 8080}}, "filter")},
         "rule 1: a legacy iptables ruleset (table filter) is in force, which halvornd cannot "
         "read; it may drop them too."},
        {"an outgoing rule, on the output hook",
         {{Family::Inet, Hook::Output, true, "o", "output", "policy drop", {{7000, 7000}}, true}},
         "rule 4: table inet o, chain output (output hook) drops what it does not accept."},
        {"incoming and outgoing rules on the input hook",
         {hostInput({{8080, 8080}}),
          {Family::Ip, Hook::Input, true, "filter", "INPUT", "policy drop", {{7000, 7000}}, true}},
         "rules 1 and 4: table ip filter, chain INPUT (input hook) drops what it does not "
         "accept."},
        {"the postrouting hook",
         {{Family::Ip, Hook::Postrouting, true, "p", "POST", "a final drop", {{8080, 8080}}}},
         "rule 1: table ip p, chain POST (postrouting hook) ends in a drop."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<FormattedMessage> warning = firewallWarning(c.advice, rules);
        // Asserted before the value is used, so a case without a warning stops the test here
        // instead of reading an empty optional.
        ASSERT_TRUE(warning);
        EXPECT_EQ(warning->text, kLead + c.text);
        EXPECT_EQ(warning->kind, MessageKind::Warning);
    }
}

TEST(FirewallWarning, EachChainHasASentenceOfItsOwnAndOnlyChainsThatNameARuleDo) {
    // The first and last records belong to the same chain and are joined although others stand
    // between them. The zone record covers only port 6000, whose rule is switched off, so that
    // chain gets no sentence.
    const std::vector<FirewallAdvice> advice = {
        hostInput({{9000, 9000}}),
        {Family::Inet, Hook::Input, true, "zone", "input", "a final drop", {{6000, 6000}}},
        legacy({{8080, 8080}}),
        hostInput({{8080, 8080}}),
    };
    const std::optional<FormattedMessage> warning = firewallWarning(advice, fiveRules());
    ASSERT_TRUE(warning);
    // Sentences follow the order in which their chains first appear. The first uses the usual
    // lead; the next starts on a new line with a lead of its own that carries the rule numbers.
    EXPECT_EQ(warning->text,
              std::string(kLead) +
                  "rules 1 and 2: table ip filter, chain INPUT (input hook) drops what it does "
                  "not accept.\nAnother firewall may also drop the connections of rule 1: a "
                  "legacy iptables ruleset (tables filter, nat) is in force, which halvornd "
                  "cannot read; it may drop them too.");
}

// Ports of no switched-on rule of the record's protocol and direction name
// nobody: the switched-off rule's, the outgoing rule's as incoming and an
// incoming rule's as outgoing, a UDP rule's port as TCP, a port no rule
// holds; and no record at all.
TEST(FirewallWarning, NothingWhenNoRecordNamesASwitchedOnIncomingRule) {
    const rules::RuleSet rules = fiveRules();
    // The wide ranges stop right beside the rules' ports: 8081 to 8999 lies between rule 1's 8080
    // and rule 2's 9000. The range 1 to 5999 does contain 5353, but the record is for TCP and rule
    // 3 is UDP.
    const std::vector<std::vector<FirewallAdvice>> cases = {
        {},
        {hostInput({{6000, 6000}})},
        {hostInput({{7000, 7000}})},
        {hostInput({{5353, 5353}})},
        {hostInput({{8080, 8080}}, false)},
        {hostInput({{1, 5999}, {8081, 8999}}), legacy({})},
        {{Family::Ip, Hook::Output, true, "o", "OUTPUT", "policy drop", {{8080, 8080}}, true}},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(firewallWarning(cases[k], rules));
    }
}

// Every port of many records over many rules: each rule once, in order.
TEST(FirewallWarning, WholePortSpacesOfManyRecordsNameEachRuleOnce) {
    rules::RuleSet rules;
    std::string expected = "rules ";
    for (std::uint32_t k = 1; k <= 100; ++k) {
        // Rules start 600 ports apart and cover 300 each, so none takes another's ports. The last
        // one runs from 60000 to 60299, which still fits 16 bits.
        const auto first = static_cast<std::uint16_t>(600 * k);
        rules.append(rule({.first = first,
                           .last = static_cast<std::uint16_t>(first + 299),
                           .to = 10,
                           .single = false,
                           .id = k}));
        // Builds "1, 2, ..., 99 and 100": the separator is chosen by the number it follows, and
        // nothing comes after the last.
        expected += std::to_string(k) + (k == 99 ? " and " : k == 100 ? "" : ", ");
    }
    std::vector<FirewallAdvice> advice;
    // Eight equal records must not repeat a rule. The range reaches 65535, where a 16-bit counter
    // that runs up to and including the last port would wrap to 0 and never finish.
    for (int k = 0; k < 8; ++k) advice.push_back(hostInput({{0, 65535}}));
    const std::optional<FormattedMessage> warning = firewallWarning(advice, rules);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->text, kLead + expected +
                                 ": table ip filter, chain INPUT (input hook) drops what it does "
                                 "not accept.");
}

// --- kestrunctl status's lines ---------------------------------------------------------

TEST(FirewallPortLines, NameThePortsOfEachChain) {
    // Unlike the warning, these lines are made from the advice alone, without a rule set. The
    // ports of one chain are sorted and joined over its records: 9000-9009 and 9005-9012 become
    // 9000-9012, listed after 8080. The record without ports gives no line.
    const std::vector<FirewallAdvice> advice = {
        hostInput({{9000, 9009}, {8080, 8080}}),
        {Family::Inet, Hook::Forward, true, "zone", "forward", "a final drop", {{443, 443}}},
        hostInput({{60, 61}, {53, 53}}, false),
        hostInput({{9005, 9012}}),
        {Family::Inet, Hook::Input, false, "zone", "input", "a final reject", {{53, 53}}},
        {Family::Inet, Hook::Input, true, "empty", "input", "policy drop", {}},
        legacy({{1, 65535}}),
        {Family::Ip, Hook::Output, false, "o", "OUTPUT", "policy drop", {{53, 53}}, true},
        {Family::Ip, Hook::Output, true, "o", "OUTPUT", "policy drop", {{7000, 7000}}, true},
        {Family::Ip, Hook::Postrouting, true, "p", "POST", "policy drop", {{443, 443}}},
        {Family::Ip, Hook::Postrouting, true, "p", "POST", "policy drop", {{7000, 7001}}, true},
    };
    // Lines follow the first appearance of each chain, and the forward and input chains of table
    // zone stay separate. Within a line TCP comes before UDP and incoming before outgoing, even
    // where the records arrive the other way round. "Port" is singular just for a single port, so
    // 1-65535 reads "ports".
    EXPECT_EQ(firewallPortLines(advice),
              (std::vector<std::string>{
                  "another firewall may drop connections to incoming TCP ports 8080, 9000-9012 "
                  "and UDP ports 53, 60-61: table ip filter, chain INPUT (input hook) drops what "
                  "it does not accept.",
                  "another firewall may drop connections to incoming TCP port 443: table inet "
                  "zone, chain forward (forward hook) ends in a drop.",
                  "another firewall may drop connections to incoming UDP port 53: table inet "
                  "zone, chain input (input hook) ends in a reject.",
                  "another firewall may drop connections to incoming TCP ports 1-65535: a legacy "
                  "iptables ruleset (tables filter, nat) is in force, which halvornd cannot "
                  "read; it may drop them too.",
                  "another firewall may drop connections to outgoing TCP port 7000 and UDP port "
                  "53: table ip o, chain OUTPUT (output hook) drops what it does not accept.",
                  "another firewall may drop connections to incoming TCP port 443 and outgoing "
                  "TCP ports 7000-7001: table ip p, chain POST (postrouting hook) drops what it "
                  "does not accept.",
              }));
    EXPECT_TRUE(firewallPortLines({}).empty());
}

// --- The calls of an Apply -------------------------------------------------------------

class ApplyAdviceTest : public ::testing::Test {
  protected:
    // Sets up what the tests have in common: a version answer, the rules and an open device. The
    // answers to the feature and advice queries are left to each test.
    void SetUp() override {
        channel.answerVersion(kNewestDriverVersion);
        rules = fiveRules();
        device.open();
    }

    // The feature bits travel as eight bytes, lowest first.
    void answerFeatures(std::uint64_t bits) {
        Bytes bytes(8);
        le::putU64(bytes.data(), bits);
        channel.setFeaturesAnswer(bytes);
    }

    // Lists the codes in the order the calls were made, so the tests can check the sequence of an
    // Apply and not just which calls it contains.
    std::vector<std::uint32_t> codes() const {
        std::vector<std::uint32_t> made;
        for (const FakeChannel::Control& control : channel.controls()) made.push_back(control.code);
        return made;
    }

    // Applies the fixture's rules. Tests that need another rule set call applyRules themselves
    // with the same device and monitor.
    ApplyOutcome apply() { return applyRules(rules, {true, true, true}, device, monitor); }

    FakeChannel channel;
    DriverDevice device{channel};
    NoMonitor monitor;
    rules::RuleSet rules;
};

TEST_F(ApplyAdviceTest, ADriverThatAdvisesIsAskedOnceTheProgramsAreInForce) {
    answerFeatures(kFeatureAdvice);
    channel.setAdviceAnswer(answerOf({hostInput({{8080, 8080}})}));
    const ApplyOutcome outcome = apply();
    EXPECT_EQ(outcome.result, ApplyResult::Applied);
    EXPECT_EQ(outcome.message->text, "Rules have been applied successfully!");
    ASSERT_TRUE(outcome.firewallMessage);
    EXPECT_EQ(outcome.firewallMessage->text,
              std::string(kLead) +
                  "rule 1: table ip filter, chain INPUT (input hook) drops what it does not "
                  "accept.");
    EXPECT_FALSE(outcome.monitorMessage);
    // Features and advice are asked for after both programs have been accepted, because the
    // warning opens by saying that the rules are in force.
    EXPECT_EQ(codes(),
              (std::vector<std::uint32_t>{kQueryVersionCode, kSendProgramCode, kSendProgramCode,
                                          kQueryFeaturesCode, kQueryAdviceCode}));
}

TEST_F(ApplyAdviceTest, ARuleSetOfOutgoingRulesIsWarnedOfTheOutputHook) {
    answerFeatures(kFeatureAdvice);
    // Both records cover port 7000, but the second is for incoming connections. The rule set holds
    // an outgoing rule alone, so the output chain is the one that gets a sentence.
    channel.setAdviceAnswer(answerOf(
        {{Family::Ip, Hook::Output, true, "filter", "OUTPUT", "policy drop", {{7000, 7000}}, true},
         hostInput({{7000, 7000}})}));
    rules::RuleSet outgoing;
    // The set's sole rule has id 4 and the warning says "rule 4", so rules are named by id and not
    // by their position.
    outgoing.append(rule({.outgoing = true, .first = 7000, .last = 7000, .to = 70, .id = 4}));
    const ApplyOutcome outcome = applyRules(outgoing, {true, true, true}, device, monitor);
    ASSERT_TRUE(outcome.firewallMessage);
    EXPECT_EQ(outcome.firewallMessage->text,
              std::string(kLead) +
                  "rule 4: table ip filter, chain OUTPUT (output hook) drops what it does not "
                  "accept.");
}

// A driver without the bit is asked its features and nothing it does not
// know; a driver whose advice fails or does not parse makes no warning.
TEST_F(ApplyAdviceTest, NoWarningWithoutTheBitOrWithAnAnswerThatFails) {
    // This answer would name rule 1 if it were used, so a missing warning means that the query was
    // not made or that its answer was rejected.
    const Bytes naming = answerOf({hostInput({{8080, 8080}})});
    Bytes malformed = naming;
    // One byte after the last record is enough to make the whole answer unreadable.
    malformed.push_back(0);
    const struct {
        const char* name;
        std::optional<std::uint64_t> features;  // nothing: the query is refused
        std::optional<Bytes> advice;
        // A refused advice query takes four calls, two buffer sizes with the input and two
        // without. A malformed answer takes one, since the call itself succeeded and is not
        // repeated.
        std::vector<std::uint32_t> after;  // the calls after the two programs
    } cases[] = {
        {"the feature query refused", std::nullopt, naming, {kQueryFeaturesCode}},
        {"no bits", 0, naming, {kQueryFeaturesCode}},
        {"target addresses only", kFeatureTargetAddresses, naming, {kQueryFeaturesCode}},
        {"the advice refused",
         kFeatureAdvice,
         std::nullopt,
         {kQueryFeaturesCode, kQueryAdviceCode, kQueryAdviceCode, kQueryAdviceCode,
          kQueryAdviceCode}},
        {"the advice malformed", kFeatureAdvice, malformed, {kQueryFeaturesCode, kQueryAdviceCode}},
        {"no record", kFeatureAdvice, answerOf({}), {kQueryFeaturesCode, kQueryAdviceCode}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.features) {
            answerFeatures(*c.features);
        } else {
            // Set explicitly because the cases share one channel, which would otherwise still hold
            // the answer of the case before.
            channel.setFeaturesAnswer(std::nullopt);
        }
        channel.setAdviceAnswer(c.advice);
        // The log grows over all the cases, so its size is noted to pick out the calls of this
        // Apply.
        const std::size_t before = channel.controls().size();
        const ApplyOutcome outcome = apply();
        // Advice does not affect the outcome: the rules count as applied even when the query
        // fails.
        EXPECT_EQ(outcome.result, ApplyResult::Applied);
        EXPECT_FALSE(outcome.firewallMessage);
        const std::vector<std::uint32_t> all = codes();
        std::vector<std::uint32_t> expected{kQueryVersionCode, kSendProgramCode, kSendProgramCode};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        // The offset is cast because iterator arithmetic takes a signed difference.
        EXPECT_EQ(std::vector<std::uint32_t>(all.begin() + static_cast<std::ptrdiff_t>(before),
                                             all.end()),
                  expected);
    }
}

// With no switched-on incoming rule there is nothing to be told: the calls
// are those of every Apply. A refused program asks nothing either.
TEST_F(ApplyAdviceTest, RuleSetsWithoutRulesInForceAndRefusalsAskNothing) {
    answerFeatures(kFeatureAdvice);
    // The driver offers advice that covers every TCP port from 1 up, so the silence below is due
    // to the rules and not to a lack of matching advice.
    channel.setAdviceAnswer(answerOf({hostInput({{1, 65535}})}));
    rules::RuleSet switchedOff;
    switchedOff.append(
        rule({.outgoing = true, .first = 7000, .last = 7000, .to = 70, .enabled = false, .id = 4}));
    switchedOff.append(rule({.first = 6000, .last = 6000, .to = 60, .enabled = false, .id = 5}));
    // Both programs are still sent when every rule is switched off; just the two queries that
    // follow them are skipped.
    const ApplyOutcome quiet = applyRules(switchedOff, {true, true, true}, device, monitor);
    EXPECT_EQ(quiet.result, ApplyResult::Applied);
    EXPECT_FALSE(quiet.firewallMessage);
    EXPECT_EQ(codes(),
              (std::vector<std::uint32_t>{kQueryVersionCode, kSendProgramCode, kSendProgramCode}));

    // The first table's program is accepted and the second refused, so the Apply stops partway
    // with Table2Refused.
    channel.setAcceptProgram(
        [](std::uint32_t table) { return table != compiler::kTable2RequestId; });
    // These rules would draw a warning if they were in force, so here it is the refusal that keeps
    // the queries from being made.
    const ApplyOutcome refused = apply();
    EXPECT_EQ(refused.result, ApplyResult::Table2Refused);
    EXPECT_FALSE(refused.firewallMessage);
    // Both checks look at the whole log and so cover the quiet Apply and the refused one together.
    EXPECT_TRUE(channel.controlsWithCode(kQueryAdviceCode).empty());
    EXPECT_TRUE(channel.controlsWithCode(kQueryFeaturesCode).empty());
}

}  // namespace
}  // namespace kestrun::driver
