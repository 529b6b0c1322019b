// The nft plan of programs whose rules carry options (nft_option_plan.h):
// every connection of a grid of ports, peers and interfaces lands where the
// interpreter sends it, and programs without options keep their maps.

#include "halvorn/kernel/nft_option_plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace halvorn {
namespace {

SourceNetwork network4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                       std::uint8_t prefix) {
    SourceNetwork n;
    // The bytes are in the order the address is written, so network4(198, 18, 0, 2, 32) is the
    // single host 198.18.0.2.
    n.bytes = {a, b, c, d};
    n.prefixLength = prefix;
    return n;
}

SourceNetwork network6(std::uint8_t last, std::uint8_t prefix) {
    SourceNetwork n;
    n.ipv6 = true;
    // Only the two leading groups and the last byte are set. With last 2 the address is 2001:2::2,
    // the same one the grid below uses as its IPv6 peer.
    n.bytes = {0x20, 0x01, 0x00, 0x02};
    n.bytes[15] = last;
    n.prefixLength = prefix;
    return n;
}

// One rule: its matches, then a translation of [first, last].
struct RuleShape {
    // The defaults describe an incoming rule with no matches that translates to a port of this
    // computer. The chained calls below switch on one option each.
    bool incoming = true;
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    // Read in two ways, depending on shift: in(8081, 8082, 1000).shifted() sends 8081 to 9081,
    // whereas without the shift both ports would go to port 1000.
    std::uint16_t to = 0;
    bool shift = false;  // port + to, else the single port `to`
    std::vector<SourceNetwork> sources;
    std::string interfaceName;
    bool forward = false;  // to 198.18.2.2
    bool keep = false;
    bool reflect = false;  // outgoing only: a reflection of the translated port

    // This call and the ones after it return the shape itself, so that a case can be written as
    // one expression and is then copied into the list of rules.
    RuleShape& from(std::vector<SourceNetwork> networks) {
        sources = std::move(networks);
        return *this;
    }
    RuleShape& on(std::string name) {
        interfaceName = std::move(name);
        return *this;
    }
    RuleShape& shifted() {
        shift = true;
        return *this;
    }
    // The argument says whether the client's address stays on the connection when it is sent on to
    // the other computer.
    RuleShape& forwarded(bool keeps) {
        forward = true;
        keep = keeps;
        return *this;
    }
    RuleShape& reflected() {
        reflect = true;
        return *this;
    }
};

RuleShape rule(bool incoming, std::uint16_t first, std::uint16_t last, std::uint16_t to) {
    RuleShape shape;
    shape.incoming = incoming;
    shape.first = first;
    shape.last = last;
    shape.to = to;
    return shape;
}
RuleShape in(std::uint16_t first, std::uint16_t last, std::uint16_t to) {
    return rule(true, first, last, to);
}
RuleShape out(std::uint16_t first, std::uint16_t last, std::uint16_t to) {
    return rule(false, first, last, to);
}

Program programOf(const std::vector<RuleShape>& rules) {
    Program program;
    // Gives each action its index from its place in the list. The id is kept 100 higher, so that
    // code which mixed up the two would not find the right action by luck.
    const auto addAction = [&](Action action) {
        action.index = static_cast<std::uint32_t>(program.actions.size());
        action.id = action.index + 100;
        program.actions.push_back(action);
    };
    for (const RuleShape& rule : rules) {
        Node node;
        // The index has to be read before the node is added, since it is the place the node is
        // about to take.
        node.index = static_cast<std::uint32_t>(program.nodes.size());
        node.type = NodeType::PortRange;
        node.entryNode = true;
        node.incoming = rule.incoming;
        node.firstPort = rule.first;
        node.lastPort = rule.last;
        // A node refers to its actions as one unbroken run, so the start is noted before the first
        // of them is added, and actionCount further down is the distance covered since. Nothing
        // else may add an action in between.
        node.firstAction = static_cast<std::uint32_t>(program.actions.size());
        // The matches stand before the translation in the run, because they decide whether it is
        // reached.
        for (const SourceNetwork& source : rule.sources) {
            Action match;
            match.type = ActionType::SourceMatch;
            match.source = source;
            addAction(match);
        }
        if (!rule.interfaceName.empty()) {
            Action match;
            match.type = ActionType::InterfaceMatch;
            // The name is stored as a length and bare bytes without a terminating zero, so the
            // length has to be set along with the copy. The name must fit in the fixed array.
            match.interfaceName.length = static_cast<std::uint8_t>(rule.interfaceName.size());
            std::memcpy(match.interfaceName.bytes.data(), rule.interfaceName.data(),
                        rule.interfaceName.size());
            addAction(match);
        }
        Action translate;
        translate.type = rule.forward ? ActionType::TranslateAddress : ActionType::Translate;
        translate.translateActive = true;
        // With singlePort set, translatePort is the port itself; without it, it is the amount
        // added to the connection's port.
        translate.singlePort = !rule.shift;
        translate.translatePort = rule.to;
        translate.target.bytes = {198, 18, 2, 2};
        translate.keepClientAddress = rule.keep;
        addAction(translate);
        // A rule with matches reports from its own run, behind a taken check.
        if (!rule.sources.empty() || !rule.interfaceName.empty()) {
            // The check comes after the translation and before the report, so it guards the report
            // alone. RefusesWhatItCannotPlan swaps actions by their positions and depends on this
            // order.
            Action check;
            check.type = ActionType::TakenCheck;
            addAction(check);
        }
        Action report;
        report.type = ActionType::ShortReport;
        addAction(report);
        node.actionCount = static_cast<std::uint32_t>(program.actions.size()) - node.firstAction;
        program.nodes.push_back(node);
        if (rule.reflect) {
            // The copy keeps the direction and the entry flag of the rule. Its ports and actions
            // are then replaced: it covers every port, and its run is the single reflecting
            // action, added only after the rule's own run is closed.
            Node reflection = node;
            reflection.index = static_cast<std::uint32_t>(program.nodes.size());
            reflection.type = NodeType::Reflection;
            reflection.firstPort = 0;
            reflection.lastPort = 65535;
            reflection.firstAction = static_cast<std::uint32_t>(program.actions.size());
            reflection.actionCount = 1;
            Action reflect;
            reflect.type = ActionType::ReflectTcp;
            reflect.reflect = true;
            addAction(reflect);
            program.nodes.push_back(reflection);
        }
    }
    return program;
}

struct Case {
    const char* name;
    std::vector<RuleShape> rules;
};

// Twelve rules with sources, over the bound for one port, on ports of their
// own (two of them sharing 7995 with a rule for all after them).
std::vector<RuleShape> manyRules() {
    std::vector<RuleShape> rules;
    for (std::uint8_t i = 0; i < 12; ++i) {
        const auto port = static_cast<std::uint16_t>(7990 + i);
        rules.push_back(
            in(port, i == 4 ? 7995 : port, static_cast<std::uint16_t>(100 + i))
                .from({network4(198, 18, 0, static_cast<std::uint8_t>(2 + i % 2), 32)}));
    }
    rules.push_back(in(7995, 7995, 99));
    return rules;
}

std::vector<Case> cases() {
    const SourceNetwork one = network4(198, 18, 0, 2, 32);
    const SourceNetwork wide = network4(198, 18, 0, 0, 24);
    const SourceNetwork six = network6(2, 128);
    return {
        {"one source", {in(8080, 8080, 80).from({one})}},
        {"a filtered rule shadows an open one only for its source",
         {in(8080, 8089, 80).from({one}), in(8085, 8095, 81)}},
        {"overlapping rows and both families",
         {in(8080, 8081, 80).from({one, six}), in(8081, 8082, 1000).shifted().from({wide}),
          in(8080, 8090, 90)}},
        {"interfaces",
         {in(8080, 8080, 80).on("veth1"), in(8080, 8081, 81).on("eth9"), in(8081, 8081, 82)}},
        {"sources and an interface together",
         {in(8080, 8082, 80).from({wide}).on("veth1"), in(8082, 8082, 83)}},
        {"forwarding that keeps the address",
         {in(8080, 8080, 80).forwarded(true),
          in(8081, 8083, 10).shifted().from({one}).forwarded(false)}},
        {"outgoing rules meet no source",
         {out(7000, 7002, 100).shifted().from({one}), out(7001, 7003, 9000).on("veth1"),
          out(7003, 7003, 7003).reflected()}},
        {"more rules with sources than one port may hold, each on its own ports", manyRules()},
    };
}

TEST(NftOptionPlan, EveryConnectionLandsWhereTheInterpreterSendsIt) {
    const std::vector<std::uint32_t> peers4 = {0xC6120002, 0xC6120003, 0xC6120102, 0x0A000001};
    // The first two are named by rules in the cases. No rule names lo, and the empty name stands
    // for a connection whose interface is not known.
    const std::vector<std::string> interfaces = {"veth1", "eth9", "lo", ""};
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Program program = programOf(c.rules);
        ASSERT_TRUE(hasRuleOptions(program));
        // unplannedReason is asked before the plan is made, since planTable has no way here to say
        // that a program is beyond it.
        ASSERT_FALSE(unplannedReason(program).has_value());
        const TablePlan plan = planTable(Table::Tcp, &program);
        // A program with options is planned wholly as option rules. If a map were filled as well,
        // the same connection would have two answers.
        EXPECT_TRUE(plan.incoming.empty() && plan.outgoing.empty());
        // Both directions are run for each case, so a case with incoming rules only also checks
        // that outgoing connections are left alone.
        for (const Direction direction : {Direction::Incoming, Direction::Outgoing}) {
            const auto& rules =
                direction == Direction::Incoming ? plan.incomingOptions : plan.outgoingOptions;
            // The range takes in the ports of all cases, from 7000 up to 8095, and some on either
            // side, so a rule that reaches one port too far is noticed.
            for (std::uint32_t port = 6990; port <= 8100; ++port) {
                // The loop goes one step past the IPv4 peers on purpose: the extra step, where p
                // equals the size, is the turn of the IPv6 peer.
                for (std::size_t p = 0; p <= peers4.size(); ++p) {
                    for (const std::string& on : interfaces) {
                        Connection connection;
                        connection.direction = direction;
                        connection.port = static_cast<std::uint16_t>(port);
                        if (p < peers4.size()) {
                            connection.peer = peers4[p];
                        } else {
                            Ipv6Address peer{0x20, 0x01, 0x00, 0x02};
                            peer[15] = 2;
                            // Setting peer6 is what makes this an IPv6 connection; the family test
                            // further down goes by its presence.
                            connection.peer6 = peer;
                        }
                        connection.interfaceName = on;
                        // The interpreter's answer is the measure, and the plan is held against
                        // it. Both are brought into the same form first, so that kind, port and
                        // kept address can be compared one by one.
                        const auto want =
                            landingOf(interpret(&program, connection), direction, connection.port);
                        const auto got = landingOf(rules, connection);
                        // The kernel sends a connection to an address of its own
                        // family only, as with programs without options.
                        if (want && want->kind == Landing::Kind::Forward &&
                            want->target.ipv6 != connection.peer6.has_value()) {
                            EXPECT_FALSE(got.has_value()) << port;
                            continue;
                        }
                        // This one stops the test, because the lines below read both values and
                        // may do so only when both are present or both absent.
                        ASSERT_EQ(got.has_value(), want.has_value())
                            << port << " peer " << p << " on " << on;
                        // Neither side translates the connection, and that counts as agreement.
                        if (!want) continue;
                        EXPECT_EQ(got->kind, want->kind) << port;
                        EXPECT_EQ(got->port, want->port) << port << " peer " << p << " on " << on;
                        EXPECT_EQ(got->keepsClientAddress, want->keepsClientAddress) << port;
                    }
                }
            }
        }
    }
}

TEST(NftOptionPlan, ProgramsWithoutOptionsKeepTheirMaps) {
    const Program program = programOf({in(8080, 8080, 80), out(7000, 7009, 100).shifted()});
    // The counterpart of the grid test: without matches or forwarding everything has to be in the
    // maps, and the option lists must stay empty.
    EXPECT_FALSE(hasRuleOptions(program));
    const TablePlan plan = planTable(Table::Tcp, &program);
    EXPECT_TRUE(plan.incomingOptions.empty() && plan.outgoingOptions.empty());
    EXPECT_FALSE(plan.incoming.empty());
    EXPECT_FALSE(plan.outgoing.empty());
}

TEST(NftOptionPlan, RefusesWhatItCannotPlan) {
    Program guarded = programOf({in(8080, 8080, 80).from({network4(198, 18, 0, 2, 32)})});
    // The taken check guards the translation itself.
    std::swap(guarded.actions[1], guarded.actions[2]);
    EXPECT_TRUE(unplannedReason(guarded).has_value());
    std::vector<RuleShape> many;
    // Counting up to and including the bound makes one rule more than is allowed. They all share
    // port 8080 and each has its own /24. The counter has eight bits, so the bound must stay below
    // 255 for this loop to end.
    for (std::uint8_t i = 0; i <= kMaxSourceRows; ++i)
        many.push_back(in(8080, 8080, 80).from({network4(198, 18, i, 0, 24)}));
    const auto reason = unplannedReason(programOf(many));
    ASSERT_TRUE(reason.has_value());
    // The reason has to be the one about sources; a refusal for anything else would let this test
    // pass wrongly.
    EXPECT_NE(reason->find("sets of IPv4 sources"), std::string::npos) << *reason;
}

}  // namespace
}  // namespace halvorn
