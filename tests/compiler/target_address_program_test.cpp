// Rules that send their connections to another computer, from the compiler
// to halvornd's interpreter: a rule with a target address compiles to a
// translate-to-address action (type 23), which survives composing (the
// portable form and packing) byte for byte, is taken by the daemon's own
// decoder and sends the connections the rule takes to that address. Rules
// without one compile exactly as before, which the known-good vectors hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "compiler/program_request.h"
#include "compiler/rule_compiler.h"
#include "compiler/rule_conflicts.h"
#include "halvorn/program/interpreter.h"
#include "halvorn/program/program_decoder.h"
#include "support/compiled_request.h"
#include "support/program_text.h"
#include "support/rule_fields.h"

namespace kestrun::compiler {
namespace {

using kestrun::testing::rule;
using Bytes = std::vector<std::uint8_t>;

rules::TargetAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    rules::TargetAddress address;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

rules::TargetAddress ipv6(std::uint16_t first, std::uint16_t last) {
    rules::TargetAddress address;
    address.ipv6 = true;
    address.bytes[0] = static_cast<std::uint8_t>(first >> 8);
    address.bytes[1] = static_cast<std::uint8_t>(first);
    address.bytes[14] = static_cast<std::uint8_t>(last >> 8);
    address.bytes[15] = static_cast<std::uint8_t>(last);
    return address;
}

const rules::TargetAddress k198_18_2_2 = ipv4(198, 18, 2, 2);
const rules::TargetAddress k2001_2__2 = ipv6(0x2001, 2);

class TargetAddressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tcpIdCounter = 0;
        udpIdCounter = 0;
    }

    Bytes request(const rules::RuleSet& rules, Table table,
                  NotificationToggles toggles = {true, true, true}) {
        return kestrun::testing::compiledRequest(rules, table, toggles);
    }

    halvorn::Program decoded(const Bytes& bytes) {
        halvorn::Result<halvorn::Program> program = halvorn::decodeProgramRequest(bytes);
        EXPECT_TRUE(program.ok()) << program.status().message();
        return program.ok() ? program.take() : halvorn::Program{};
    }
};

// The action's 56 bytes as compiled (linked form) hold the rule's port, its
// family and its address, and nothing else but the id and the type.
TEST_F(TargetAddressTest, TheActionCarriesThePortTheFamilyAndTheAddress) {
    struct Case {
        const char* name;
        rules::TargetAddress address;
        std::uint8_t family;
    };
    for (const Case& c : {Case{"ipv4", k198_18_2_2, 4}, Case{"ipv6", k2001_2__2, 6}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        rules::RuleSet set;
        set.append(rule({.first = 8080, .last = 8080, .to = 80}), c.address);
        kestrun::testing::ProgramStorage storage;
        ASSERT_TRUE(compileTable2({}, storage.program));  // an unrelated table first
        ReportMap map;
        kestrun::testing::ProgramStorage tcp;
        ASSERT_TRUE(compileTable1(set, {}, tcp.program, map));
        const ActionRecord action = *actionAt(tcp.program, 9);
        const std::uint8_t* b = action.bytes();
        EXPECT_EQ(action.type(), 23u);
        Bytes payload(b + 0x10, b + 0x38);
        Bytes expected(40, 0);
        expected[0] = 80;  // 0x10 u16 port
        expected[2] = 1;   // 0x12 translateActive
        expected[3] = 1;   // 0x13 singlePort
        expected[4] = c.family;
        const std::size_t length = c.family == 4 ? 4 : 16;
        std::copy_n(c.address.bytes.begin(), length, expected.begin() + 8);
        EXPECT_EQ(payload, expected);
        EXPECT_EQ(le::getU32(b), 0u);
        EXPECT_EQ(le::getU32(b + 0x0C), 0u);
    }
}

// What the other computer changes in the program: only the translate slot,
// and the alert of a rule that keeps its port, which now moves its
// connections and so reports them. A reflecting rule brings its connections to
// this computer whatever address it carries, and compiles as it always did.
TEST_F(TargetAddressTest, OnlyTheTranslateSlotAndTheIdentityAlertChange) {
    struct Case {
        const char* name;
        rules::ForwardingRule rule;
        std::vector<std::string> changed;  // action texts that differ, in order
    };
    const std::vector<Case> cases = {
        {"incoming single port",
         rule({.first = 8080, .last = 8080, .to = 80}),
         {"translate to 80 at family 4"}},
        {"outgoing shifted range",
         rule({.outgoing = true, .first = 5000, .last = 5009, .to = 6000, .single = false}),
         {"translate by 1000 at family 4"}},
        {"incoming identity",
         rule({.first = 7000, .last = 7000, .to = 7000}),
         {"translate to 7000 at family 4", "link 2 report"}},
        {"outgoing reflecting",
         rule({.outgoing = true,
               .first = 5000,
               .last = 5009,
               .to = 6000,
               .single = false,
               .reflection = true}),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rules::RuleSet plain;
        plain.append(c.rule);
        rules::RuleSet sent;
        sent.append(c.rule, k198_18_2_2);
        kestrun::testing::ProgramStorage a;
        kestrun::testing::ProgramStorage b;
        ReportMap mapA;
        ReportMap mapB;
        ASSERT_TRUE(compileTable1(plain, {true, true, true}, a.program, mapA));
        ASSERT_TRUE(compileTable1(sent, {true, true, true}, b.program, mapB));
        EXPECT_EQ(mapA, mapB);
        const auto before = kestrun::testing::actionTexts(a.program);
        const auto after = kestrun::testing::actionTexts(b.program);
        ASSERT_EQ(before.size(), after.size());
        std::vector<std::string> changed;
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (before[i] != after[i]) changed.push_back(after[i]);
        }
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(kestrun::testing::nodeTexts(a.program), kestrun::testing::nodeTexts(b.program));
        EXPECT_EQ(sendsToAddresses(sent), !c.rule.isReflecting());
        EXPECT_FALSE(sendsToAddresses(plain));
    }
}

TEST_F(TargetAddressTest, OnlyCompiledRulesMakeTheProgramsSendToAddresses) {
    rules::RuleSet set;
    set.append(rule({.first = 1, .last = 1, .to = 2, .enabled = false}), k198_18_2_2);
    set.append(rule({.first = 3, .last = 3, .to = 4, .reflection = true}), k198_18_2_2);
    set.append(rule({.first = 5, .last = 5, .to = 6}));
    EXPECT_TRUE(set.hasAddresses());
    EXPECT_FALSE(sendsToAddresses(set));
    set.append(rule({.tcp = false, .first = 7, .last = 7, .to = 8}), k2001_2__2);
    EXPECT_TRUE(sendsToAddresses(set));
}

// Composed as Apply sends it and read back by the daemon: each connection a
// rule takes goes to its own address, with the port the rule gives it; a
// rule without one keeps today's destination, and the first translation
// still wins over a later rule's address.
TEST_F(TargetAddressTest, TheDaemonSendsEachRulesConnectionsToItsAddress) {
    rules::RuleSet set;
    set.append(rule({.first = 8080, .last = 8080, .to = 80}), k198_18_2_2);
    set.append(rule({.outgoing = true, .first = 5000, .last = 5009, .to = 6000, .single = false}),
               k2001_2__2);
    set.append(rule({.first = 9000, .last = 9000, .to = 90}));
    set.append(rule({.first = 8080, .last = 8081, .to = 1, .single = false, .id = 4}),
               ipv4(198, 18, 9, 9));
    set.append(rule({.tcp = false, .first = 53, .last = 53, .to = 5353}), k198_18_2_2);

    const halvorn::Program tcp = decoded(request(set, Table::Tcp));
    const halvorn::Program udp = decoded(request(set, Table::Udp));
    struct Case {
        halvorn::Protocol protocol;
        halvorn::Direction direction;
        std::uint16_t port;
        std::optional<rules::TargetAddress> target;
        std::uint16_t destinationPort;
        std::uint32_t destination;
    };
    using halvorn::Direction;
    using halvorn::Protocol;
    const std::uint32_t peer = 0xC6120001;
    const std::vector<Case> cases = {
        {Protocol::Tcp, Direction::Incoming, 8080, k198_18_2_2, 80, 0xC6120202},
        {Protocol::Tcp, Direction::Outgoing, 5003, k2001_2__2, 6003, 0},
        {Protocol::Tcp, Direction::Incoming, 9000, std::nullopt, 90, halvorn::kLocalHost},
        {Protocol::Tcp, Direction::Incoming, 8081, ipv4(198, 18, 9, 9), 2, 0xC6120909},
        {Protocol::Tcp, Direction::Outgoing, 8080, std::nullopt, 8080, peer},
        {Protocol::Udp, Direction::Incoming, 53, k198_18_2_2, 5353, 0xC6120202},
        {Protocol::Udp, Direction::Incoming, 8080, std::nullopt, 8080, halvorn::kLocalHost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.port));
        const halvorn::Program& program = c.protocol == Protocol::Tcp ? tcp : udp;
        const halvorn::Outcome outcome =
            halvorn::interpret(&program, {c.protocol, c.direction, c.port, peer});
        ASSERT_EQ(outcome.target.has_value(), c.target.has_value());
        if (c.target) {
            EXPECT_EQ(outcome.target->ipv6, c.target->ipv6);
            EXPECT_EQ(outcome.target->bytes, c.target->bytes);
        }
        EXPECT_EQ(outcome.destinationPort, c.destinationPort);
        EXPECT_EQ(outcome.destination, c.destination);
    }
}

// Reflection brings a connection to this computer: a reflection node that
// meets a port another rule sent elsewhere takes the address away.
TEST_F(TargetAddressTest, AReflectedConnectionStaysOnThisComputer) {
    rules::RuleSet set;
    set.append(rule({.outgoing = true, .first = 7000, .last = 7000, .to = 6000}), k198_18_2_2);
    set.append(
        rule({.outgoing = true, .first = 5000, .last = 5000, .to = 6000, .reflection = true}));
    const halvorn::Program tcp = decoded(request(set, Table::Tcp));
    const halvorn::Outcome outcome = halvorn::interpret(
        &tcp, {halvorn::Protocol::Tcp, halvorn::Direction::Outgoing, 7000, 0xC6120001});
    EXPECT_TRUE(outcome.reflected);
    EXPECT_FALSE(outcome.target);
    EXPECT_EQ(outcome.destination, halvorn::kLocalHost);
    EXPECT_EQ(outcome.destinationPort, 6000);
}

// A rule that keeps its port but sends it to another computer fires its
// translation, so it takes the port from a later translating rule: which rule
// a connection gets, as `kestrunctl check` and the connection log say it,
// is the one the daemon gives it.
TEST_F(TargetAddressTest, AnIdentityRuleWithAnAddressTakesItsPortsFirst) {
    rules::RuleSet set;
    set.append(rule({.first = 7001, .last = 7001, .to = 7001, .id = 1}), k198_18_2_2);
    set.append(rule({.first = 7001, .last = 7002, .to = 80, .id = 2}));
    set.append(rule({.first = 7002, .last = 7002, .to = 7002, .id = 3}));

    EXPECT_EQ(ruleForConnection(set, true, false, 7001), 0u);
    EXPECT_EQ(ruleForConnection(set, true, false, 7002), 1u);
    const std::vector<Shadowing> shadowed = findShadowedRules(set);
    ASSERT_EQ(shadowed.size(), 2u);
    EXPECT_EQ(shadowed[0].position, 1u);
    EXPECT_EQ(shadowed[0].taken, (std::vector<TakenPorts>{{7001, 7001, 0}}));
    EXPECT_EQ(shadowed[1].position, 2u);

    const halvorn::Program tcp = decoded(request(set, Table::Tcp));
    const auto at = [&](std::uint16_t port) {
        return halvorn::interpret(
            &tcp, {halvorn::Protocol::Tcp, halvorn::Direction::Incoming, port, 0xC6120001});
    };
    EXPECT_TRUE(at(7001).target);
    EXPECT_EQ(at(7001).destinationPort, 7001);
    EXPECT_FALSE(at(7002).target);
    EXPECT_EQ(at(7002).destinationPort, 80);

    rules::RuleSet plain;
    for (const rules::ForwardingRule& r : set) plain.append(r);
    EXPECT_EQ(ruleForConnection(plain, true, false, 7001), 1u) << "without it, rule 2 takes 7001";
}

}  // namespace
}  // namespace kestrun::compiler
