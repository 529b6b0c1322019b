// Rules with options, from the compiler to halvornd's interpreter: a rule's
// sources and interface open each of its node runs as match actions (types
// 24 and 25), keeping the client's address sets byte 0x16 of its type-23
// action, and the programs, composed as Apply sends them, are taken by the
// daemon's decoder and take each connection only where the rule would. Rules
// without options compile exactly as before, which the known-good vectors
// hold; a rule's name never reaches a program.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "compiler/program_request.h"
#include "compiler/rule_compiler.h"
#include "compiler/rule_conflicts.h"
#include "compiler/rule_option_program.h"
#include "halvorn/program/interpreter.h"
#include "halvorn/program/program_decoder.h"
#include "halvorn/program/simulate_request.h"
#include "support/compiled_request.h"
#include "support/program_text.h"
#include "support/rule_fields.h"

namespace kestrun::compiler {
namespace {

using kestrun::testing::rule;
using Bytes = std::vector<std::uint8_t>;
using halvorn::Direction;
using halvorn::Protocol;

rules::SourceNetwork net(const char* text) {
    return std::get<rules::SourceNetwork>(rules::parseSourceNetwork(text));
}

rules::RuleOptions options(std::vector<rules::SourceNetwork> sources, std::string interfaceName,
                           bool keep = false) {
    rules::RuleOptions o;
    o.sources = std::move(sources);
    o.interfaceName = std::move(interfaceName);
    o.keepClientAddress = keep;
    return o;
}

rules::TargetAddress k198_18_2_2() {
    rules::TargetAddress address;
    address.bytes = {198, 18, 2, 2};
    return address;
}

class RuleOptionsProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tcpIdCounter = 0;
        udpIdCounter = 0;
    }

    static Bytes request(const rules::RuleSet& rules, Table table,
                         NotificationToggles toggles = {true, true, true}) {
        return kestrun::testing::compiledRequest(rules, table, toggles);
    }

    static halvorn::Program decoded(const Bytes& bytes) {
        halvorn::Result<halvorn::Program> program = halvorn::decodeProgramRequest(bytes);
        EXPECT_TRUE(program.ok()) << program.status().message();
        return program.ok() ? program.take() : halvorn::Program{};
    }
};

struct Peer {
    const char* text;
    halvorn::Connection connection(Protocol protocol, Direction direction,
                                   std::uint16_t port) const {
        halvorn::Connection c{protocol, direction, port, 0};
        if (const auto v4 = halvorn::parseIpv4(text)) {
            c.peer = *v4;
        } else {
            c.peer6 = halvorn::parseIpv6(text);
        }
        return c;
    }
};

struct ConnectionCase {
    Protocol protocol;
    Direction direction;
    std::uint16_t port;
    const char* peer;
    const char* interfaceName;
    std::optional<std::uint16_t> translatedTo;  // nothing: no rule takes it
    bool reflected = false;
    bool sentElsewhere = false;
    bool keeps = false;
};

// A connection that a rule's options turn away meets the rules after it as
// if that rule were not there; with every alert on, it is reported only by
// the rule that takes it.
TEST_F(RuleOptionsProgramTest, EachRuleTakesOnlyTheConnectionsItsOptionsAllow) {
    rules::RuleSet set;
    set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}), std::nullopt,
               options({net("198.18.0.2")}, ""));
    set.append(rule({.first = 8080, .last = 8080, .to = 81, .id = 2}));
    set.append(rule({.first = 9000, .last = 9000, .to = 90, .id = 3}), std::nullopt,
               options({net("2001:2::/32"), net("198.18.4.0/24")}, ""));
    set.append(rule({.first = 7000, .last = 7000, .to = 70, .id = 4}), std::nullopt,
               options({}, "eth1"));
    set.append(rule({.first = 6000, .last = 6000, .to = 60, .id = 5}), k198_18_2_2(),
               options({net("198.18.0.0/15")}, "eth1", true));
    set.append(rule({.first = 6001, .last = 6001, .to = 61, .id = 6}), k198_18_2_2());
    set.append(rule({.outgoing = true,
                     .first = 5000,
                     .last = 5000,
                     .to = 6000,
                     .reflection = true,
                     .id = 7}),
               std::nullopt, options({}, "eth1"));
    set.append(rule({.outgoing = true, .first = 4000, .last = 4000, .to = 40, .id = 8}),
               std::nullopt, options({net("198.18.0.2")}, ""));
    set.append(rule({.tcp = false, .first = 53, .last = 53, .to = 5353, .id = 9}), std::nullopt,
               options({net("198.18.0.2")}, "eth1"));

    const halvorn::Program tcp = decoded(request(set, Table::Tcp));
    const halvorn::Program udp = decoded(request(set, Table::Udp));
    const auto in = Direction::Incoming;
    const auto out = Direction::Outgoing;
    const std::vector<ConnectionCase> cases = {
        {Protocol::Tcp, in, 8080, "198.18.0.2", "", 80},
        {Protocol::Tcp, in, 8080, "198.18.0.3", "", 81},
        {Protocol::Tcp, in, 9000, "2001:2::7", "", 90},
        {Protocol::Tcp, in, 9000, "2001:3::7", "", std::nullopt},
        {Protocol::Tcp, in, 9000, "198.18.4.200", "", 90},
        {Protocol::Tcp, in, 9000, "198.18.5.1", "", std::nullopt},
        {Protocol::Tcp, in, 7000, "198.18.0.2", "eth1", 70},
        {Protocol::Tcp, in, 7000, "198.18.0.2", "eth10", std::nullopt},
        {Protocol::Tcp, in, 7000, "198.18.0.2", "", std::nullopt},
        {Protocol::Tcp, in, 6000, "198.18.0.9", "eth1", 60, false, true, true},
        {Protocol::Tcp, in, 6000, "198.18.0.9", "eth2", std::nullopt},
        {Protocol::Tcp, in, 6000, "198.20.0.9", "eth1", std::nullopt},
        {Protocol::Tcp, in, 6001, "198.18.0.9", "", 61, false, true, false},
        {Protocol::Tcp, out, 5000, "198.18.0.9", "eth1", 6000, true},
        {Protocol::Tcp, out, 5000, "198.18.0.9", "eth2", std::nullopt},
        // An outgoing connection comes from this computer, not from its peer.
        {Protocol::Tcp, out, 4000, "198.18.0.2", "", std::nullopt},
        {Protocol::Udp, in, 53, "198.18.0.2", "eth1", 5353},
        {Protocol::Udp, in, 53, "198.18.0.2", "eth2", std::nullopt},
        {Protocol::Udp, in, 53, "198.18.0.3", "eth1", std::nullopt},
    };
    for (const ConnectionCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " from " + c.peer + " on " + c.interfaceName);
        halvorn::Connection connection = Peer{c.peer}.connection(c.protocol, c.direction, c.port);
        connection.interfaceName = c.interfaceName;
        const halvorn::Outcome outcome =
            halvorn::interpret(c.protocol == Protocol::Tcp ? &tcp : &udp, connection);
        EXPECT_EQ(outcome.matched, c.translatedTo.has_value()) << "no other rule takes it";
        EXPECT_EQ(outcome.translatedPort, c.translatedTo);
        EXPECT_EQ(outcome.reflected, c.reflected);
        EXPECT_EQ(outcome.target.has_value(), c.sentElsewhere);
        EXPECT_EQ(outcome.keepsClientAddress, c.keeps);
        if (c.protocol == Protocol::Tcp) {
            // One alert, an address and a port record, for each connection
            // a rule translates; a reflected one has its reflection alert too.
            const std::uint32_t records = !c.translatedTo ? 0 : c.reflected ? 4 : 2;
            EXPECT_EQ(outcome.recordCount, records);
        }
    }
}

// The match actions stand first in each of the rule's runs, in the rule's
// order; the name changes nothing, and keeping the address only the byte
// 0x16 of a rule that sends elsewhere.
TEST_F(RuleOptionsProgramTest, TheMatchesOpenEachRunOfTheRule) {
    rules::RuleSet set;
    set.append(rule({.first = 8080, .last = 8080, .to = 80}), k198_18_2_2(),
               options({net("198.18.0.0/15"), net("2001:2::/32")}, "eth1", true));
    const halvorn::Program tcp = decoded(request(set, Table::Tcp));
    using halvorn::ActionType;
    std::vector<std::vector<ActionType>> runs;
    for (const halvorn::Node& node : tcp.nodes) {
        if (node.type != halvorn::NodeType::PortRange) continue;
        const halvorn::Action* run = &tcp.actions[node.firstAction];
        std::vector<ActionType> types;
        for (std::uint32_t k = 0; k < node.actionCount; ++k) types.push_back(run[k].type);
        runs.push_back(types);
        ASSERT_GE(node.actionCount, 3u);
        EXPECT_EQ(run[0].source.prefixLength, 15);
        EXPECT_FALSE(run[0].source.ipv6);
        EXPECT_TRUE(run[1].source.ipv6);
        EXPECT_EQ(run[2].interfaceName.view(), "eth1");
    }
    // One node: its alert is its own run's, behind a check that it took the
    // connection.
    EXPECT_EQ(runs, (std::vector<std::vector<ActionType>>{
                        {ActionType::SourceMatch, ActionType::SourceMatch,
                         ActionType::InterfaceMatch, ActionType::TranslateAddress, ActionType::None,
                         ActionType::TakenCheck, ActionType::Link, ActionType::Link}}));
    const auto translate = std::find_if(tcp.actions.begin(), tcp.actions.end(), [](const auto& a) {
        return a.type == halvorn::ActionType::TranslateAddress;
    });
    ASSERT_NE(translate, tcp.actions.end());
    EXPECT_TRUE(translate->keepClientAddress);

    rules::RuleSet named;
    named.append(rule({.first = 8080, .last = 8080, .to = 80}), k198_18_2_2());
    rules::RuleSet plain = named;
    rules::RuleOptions nameOnly;
    nameOnly.name = "web";
    ASSERT_TRUE(named.setOptionsAt(0, nameOnly));
    SetUp();
    const Bytes withName = request(named, Table::Tcp);
    SetUp();
    EXPECT_EQ(withName, request(plain, Table::Tcp));
}

// The most sources a rule holds make 64 source matches in a row, which the
// daemon takes, for every rule of a program that holds twenty such rules;
// one more in a row it refuses.
TEST_F(RuleOptionsProgramTest, SixtyFourSourcesInARowAreTheMost) {
    std::vector<rules::SourceNetwork> sources;
    for (int i = 0; i < 64; ++i)
        sources.push_back(net(("198.18." + std::to_string(i) + ".0/24").c_str()));
    rules::RuleSet set;
    for (std::uint16_t r = 0; r < 20; ++r) {
        ASSERT_TRUE(set.append(rule({.first = static_cast<std::uint16_t>(1000 + r),
                                     .last = static_cast<std::uint16_t>(1000 + r),
                                     .to = 80,
                                     .id = r + 1u}),
                               std::nullopt, options(sources, "")));
    }
    Bytes bytes = request(set, Table::Tcp, {false, false, false});
    const halvorn::Program tcp = decoded(bytes);
    halvorn::Connection from{Protocol::Tcp, Direction::Incoming, 1019, 0xC6123F05};
    EXPECT_EQ(halvorn::interpret(&tcp, from).translatedPort, std::optional<std::uint16_t>(80));
    from.peer = 0xC6124005;  // 198.18.64.5: in none of them
    EXPECT_FALSE(halvorn::interpret(&tcp, from).matched);

    // The action after the last rule's 64th source match becomes a 65th.
    const auto node = std::find_if(tcp.nodes.begin(), tcp.nodes.end(),
                                   [](const halvorn::Node& n) { return n.firstPort == 1019; });
    ASSERT_NE(node, tcp.nodes.end());
    const halvorn::Node& last = *node;
    ASSERT_EQ(tcp.actions[last.firstAction + 63].type, halvorn::ActionType::SourceMatch);
    const std::size_t pool = 16 + 32 + 8 * std::size_t{le::getU32(bytes.data() + 16 + 16)};
    const std::size_t at = pool + 8 + 56 * std::size_t{last.firstAction + 64};
    const std::size_t first = pool + 8 + 56 * std::size_t{last.firstAction};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(first + 8), 48,
                bytes.begin() + static_cast<std::ptrdiff_t>(at + 8));
    const halvorn::Result<halvorn::Program> refused = halvorn::decodeProgramRequest(bytes);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.status().message().find("source match 65 in a row, over 64"),
              std::string::npos)
        << refused.status().message();
}

TEST_F(RuleOptionsProgramTest, OnlyOptionsThatChangeAProgramAreEnforced) {
    rules::RuleSet set;
    set.append(rule({.first = 1, .last = 1, .to = 2, .enabled = false}), std::nullopt,
               options({net("198.18.0.2")}, "eth1"));
    set.append(rule({.first = 3, .last = 3, .to = 4}), std::nullopt, options({}, "", true));
    set.append(rule({.outgoing = true, .first = 5, .last = 5, .to = 6, .reflection = true}),
               k198_18_2_2(), options({}, "", true));
    EXPECT_FALSE(firstRuleWithEnforcedOptions(set));
    set.append(rule({.first = 7, .last = 7, .to = 8}), k198_18_2_2(), options({}, "", true));
    EXPECT_EQ(firstRuleWithEnforcedOptions(set), std::optional<std::size_t>(3));
    EXPECT_TRUE(enforcedOptions(set, 3).keepClientAddress);
    EXPECT_TRUE(enforcedOptions(set, 0).empty()) << "switched off";
}

// A rule shadows a later one on the same port only where it takes every
// connection the later one's options allow.
TEST_F(RuleOptionsProgramTest, OnlyARuleThatCoversAnotherShadowsIt) {
    struct Case {
        const char* name;
        rules::RuleOptions first;
        rules::RuleOptions second;
        bool shadowed;
    };
    const std::vector<Case> cases = {
        {"neither has options", {}, {}, true},
        {"disjoint sources", options({net("198.18.0.2")}, ""), options({net("198.18.0.3")}, ""),
         false},
        {"the first's network holds the second's", options({net("198.18.0.0/15")}, ""),
         options({net("198.19.0.0/16"), net("198.18.7.7")}, ""), true},
        {"the second's network is wider", options({net("198.18.0.0/16")}, ""),
         options({net("198.18.0.0/15")}, ""), false},
        {"sources before a rule without", options({net("198.18.0.0/15")}, ""), {}, false},
        {"a rule without before one with sources", {}, options({net("2001:2::/32")}, "eth1"), true},
        {"other interfaces", options({}, "eth1"), options({}, "eth2"), false},
        {"the same interface, narrower sources", options({}, "eth1"),
         options({net("198.18.0.2")}, "eth1"), true},
        {"an interface before sources on any", options({}, "eth1"),
         options({net("198.18.0.2")}, ""), false},
        {"families apart", options({net("198.18.0.0/15")}, ""), options({net("2001:2::/32")}, ""),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rules::RuleSet set;
        set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}), std::nullopt, c.first);
        set.append(rule({.first = 8080, .last = 8080, .to = 81, .id = 2}), std::nullopt, c.second);
        const std::vector<Shadowing> shadowed = findShadowedRules(set);
        EXPECT_EQ(shadowed.size(), c.shadowed ? 1u : 0u);
        if (!shadowed.empty()) {
            EXPECT_EQ(shadowed[0].position, 1u);
        }
    }
}

}  // namespace
}  // namespace kestrun::compiler
