// The rule a connection gets, as ruleForConnection predicts it from the rules,
// against what halvornd's sim backend makes of the compiled programs: random
// rule sets are compiled and composed as Apply sends them, decoded by the
// daemon's own decoder and run through its interpreter, port by port. The
// predicted rule's translation must be the one the interpreter gives, each
// kind of alert must come at most once, and a port that no rule holds must
// match nothing but a reflection node.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compiler/program_request.h"
#include "compiler/rule_compiler.h"
#include "compiler/rule_conflicts.h"
#include "compiler/rule_option_program.h"
#include "halvorn/program/interpreter.h"
#include "halvorn/program/program_decoder.h"
#include "halvorn/program/simulate_request.h"
#include "support/program_text.h"
#include "support/rule_fields.h"

namespace kestrun::compiler {
namespace {

// Ranges crowd into a few dozen ports, so that rules overlap often; now and
// then one spans most of the port space.
rules::RuleSet randomRules(std::mt19937& random) {
    std::uniform_int_distribution<int> count(1, 24);
    std::uniform_int_distribution<int> start(1000, 1060);
    std::uniform_int_distribution<int> width(0, 12);
    std::uniform_int_distribution<int> coin(0, 1);
    std::uniform_int_distribution<int> die(0, 9);
    rules::RuleSet set;
    const int n = count(random);
    for (int k = 0; k < n; ++k) {
        testing::RuleFields f;
        f.id = static_cast<std::uint32_t>(k + 1);
        f.tcp = coin(random) == 1;
        f.outgoing = coin(random) == 1;
        f.first = static_cast<std::uint16_t>(start(random));
        f.last = static_cast<std::uint16_t>(f.first + (die(random) == 0 ? 0 : width(random)));
        if (die(random) == 0) f.last = 60000;
        f.single = f.first == f.last || coin(random) == 1;
        // Identity rules, now and then: a single port that goes to itself.
        f.to =
            f.single && die(random) < 3 ? f.first : static_cast<std::uint16_t>(start(random) + 100);
        f.reflection = die(random) < 3;  // incoming ones are compiled nowhere
        f.enabled = die(random) != 0;
        set.append(testing::rule(f));
    }
    return set;
}

std::optional<halvorn::Program> decoded(const rules::RuleSet& set, Table table,
                                        NotificationToggles toggles) {
    testing::ProgramStorage storage;
    ReportMap map;
    const bool compiled = table == Table::Tcp ? compileTable1(set, toggles, storage.program, map)
                                              : compileTable2(set, storage.program);
    if (!compiled) return std::nullopt;
    const auto request = composeProgramRequest(storage.program, table);
    if (!request) return std::nullopt;
    halvorn::Result<halvorn::Program> program = halvorn::decodeProgramRequest(*request);
    if (!program.ok()) return std::nullopt;
    return std::move(program.value());
}

// The ports where the answer may change: every rule's bounds and their
// neighbours, the crowded window, and a spread over the rest.
std::set<std::uint16_t> portsToTry(const rules::RuleSet& set) {
    std::set<std::uint16_t> ports{0, 1, 65535};
    for (std::uint32_t p = 990; p <= 1080; ++p) ports.insert(static_cast<std::uint16_t>(p));
    for (std::uint32_t p = 0; p < 65536; p += 331) ports.insert(static_cast<std::uint16_t>(p));
    for (const rules::ForwardingRule& rule : set) {
        for (const int d : {-1, 0, 1}) {
            ports.insert(static_cast<std::uint16_t>(rule.firstPort + d));
            ports.insert(static_cast<std::uint16_t>(rule.lastPort + d));
        }
    }
    return ports;
}

std::optional<std::uint16_t> translationOf(const rules::ForwardingRule& rule, std::uint16_t port) {
    if (!translates(rule)) return std::nullopt;
    if (rule.isSinglePort()) return rule.translateFirstPort;
    return static_cast<std::uint16_t>(port + rule.translateFirstPort - rule.firstPort);
}

// Whether the shadowing found for the rule at `position` says that `port` goes
// to `taker`; nothing when it says the port is the rule's own.
std::optional<std::size_t> takerIn(const std::vector<Shadowing>& shadowed, std::size_t position,
                                   std::uint16_t port) {
    for (const Shadowing& s : shadowed) {
        if (s.position != position) continue;
        for (const TakenPorts& t : s.taken) {
            if (t.firstPort <= port && port <= t.lastPort) return t.taker;
        }
    }
    return std::nullopt;
}

// Whether an outgoing TCP rule that holds the port reflects: the reflection
// of a rule that another one shadows still fires.
bool reflectedByARule(const rules::RuleSet& set, std::uint16_t port) {
    for (const rules::ForwardingRule& rule : set) {
        if (qualifiesForTable(rule, Table::Tcp) && rule.isOutgoing() && rule.isReflecting() &&
            rule.firstPort <= port && port <= rule.lastPort)
            return true;
    }
    return false;
}

TEST(RuleConflictsAgainstTheSimBackend, ThePredictedRuleIsTheOneWhoseTranslationTheProgramGives) {
    std::mt19937 random(20261219);
    for (int round = 0; round < 60; ++round) {
        tcpIdCounter = 0;
        udpIdCounter = 0;
        const rules::RuleSet set = randomRules(random);
        const std::vector<Shadowing> shadowed = findShadowedRules(set);
        const NotificationToggles toggles{round % 2 == 0, round % 3 == 0, round % 5 == 0};
        for (const bool tcp : {true, false}) {
            const std::optional<halvorn::Program> program =
                decoded(set, tcp ? Table::Tcp : Table::Udp, toggles);
            ASSERT_TRUE(program) << "round " << round;
            const RuleLookup lookup(set, tcp);
            for (const bool outgoing : {true, false}) {
                for (const std::uint16_t port : portsToTry(set)) {
                    const std::optional<std::size_t> predicted =
                        ruleForConnection(set, tcp, outgoing, port);
                    const halvorn::Outcome outcome = halvorn::interpret(
                        &*program,
                        {tcp ? halvorn::Protocol::Tcp : halvorn::Protocol::Udp,
                         outgoing ? halvorn::Direction::Outgoing : halvorn::Direction::Incoming,
                         port, 0xC6120007});
                    const auto expected =
                        predicted ? translationOf(set[*predicted], port) : std::nullopt;
                    // The table the monitor asks names the same rule.
                    ASSERT_EQ(lookup.ruleNumber(outgoing, port),
                              predicted ? std::optional(set[*predicted].ruleId) : std::nullopt)
                        << "round " << round << " port " << port;
                    ASSERT_EQ(outcome.translatedPort, expected)
                        << "round " << round << (tcp ? " TCP " : " UDP ")
                        << (outgoing ? "outgoing " : "incoming ") << port;
                    // One translation alert, of the rule that takes the
                    // connection when it moves it, and one reflection alert
                    // when a rule that holds the port reflects it: an
                    // address record and a port record each.
                    const bool translationAlert =
                        tcp && predicted && movesConnections(set, *predicted) &&
                        (outgoing ? toggles.outgoingTranslation : toggles.incomingTranslation);
                    const bool reflectionAlert =
                        tcp && outgoing && toggles.reflection && reflectedByARule(set, port);
                    ASSERT_EQ(outcome.recordCount,
                              2u * (unsigned{translationAlert} + unsigned{reflectionAlert}))
                        << "round " << round << (tcp ? " TCP " : " UDP ")
                        << (outgoing ? "outgoing " : "incoming ") << port;
                    // A reflection node also matches the ports a reflecting
                    // rule sends traffic to; nothing else matches without a rule.
                    if (!outcome.reflected) {
                        ASSERT_EQ(outcome.matched, predicted.has_value())
                            << "round " << round << (tcp ? " TCP " : " UDP ")
                            << (outgoing ? "outgoing " : "incoming ") << port;
                    }
                    // Every other rule of the group that holds the port says
                    // the predicted rule takes it.
                    for (std::size_t r = 0; r < set.size(); ++r) {
                        const rules::ForwardingRule& rule = set[r];
                        if (!qualifiesForTable(rule, tcp ? Table::Tcp : Table::Udp) ||
                            rule.isOutgoing() != outgoing || port < rule.firstPort ||
                            port > rule.lastPort)
                            continue;
                        const auto taker = takerIn(shadowed, r, port);
                        if (r == predicted) {
                            EXPECT_EQ(taker, std::nullopt) << "round " << round << " rule " << r;
                        } else {
                            EXPECT_EQ(taker, predicted) << "round " << round << " rule " << r;
                        }
                    }
                }
            }
        }
    }
}

// The same with options: sources and interfaces from a few that nest, are
// disjoint or overlap, so that rules cover one another, share connections or
// take none of each other's. For a connection from each peer on each
// interface, the rule ruleForConnection predicts is the one whose translation
// the program gives; it alone reports it, and a rule reported shadowed on a
// port is never given that port's connections.
TEST(RuleConflictsAgainstTheSimBackend, RulesWithOptionsTakeOnlyTheirConnections) {
    const char* const networks[] = {"198.18.0.2/32", "198.18.0.0/16", "198.18.0.0/15",
                                    "198.19.0.0/16", "2001:2::/32"};
    const char* const interfaces[] = {"", "eth1", "eth2"};
    const char* const peers[] = {"198.18.0.2", "198.18.0.3", "198.19.0.1", "198.20.0.1",
                                 "2001:2::7"};
    std::mt19937 random(20270104);
    std::uniform_int_distribution<int> pick(0, 4);
    std::uniform_int_distribution<int> die(0, 9);
    for (int round = 0; round < 40; ++round) {
        tcpIdCounter = 0;
        udpIdCounter = 0;
        rules::RuleSet set;
        const rules::RuleSet plain = randomRules(random);
        for (std::size_t p = 0; p < plain.size(); ++p) {
            rules::RuleOptions options;
            for (int k = die(random) < 4 ? 0 : 1 + die(random) % 2; k > 0; --k) {
                const auto network = std::get<rules::SourceNetwork>(
                    rules::parseSourceNetwork(networks[pick(random)]));
                if (std::find(options.sources.begin(), options.sources.end(), network) ==
                    options.sources.end())
                    options.sources.push_back(network);
            }
            if (die(random) < 4) options.interfaceName = interfaces[1 + die(random) % 2];
            ASSERT_TRUE(set.append(plain[p], std::nullopt, options));
        }
        const std::vector<Shadowing> shadowed = findShadowedRules(set);
        const NotificationToggles toggles{round % 2 == 0, round % 3 == 0, round % 4 == 0};
        for (const bool tcp : {true, false}) {
            const std::optional<halvorn::Program> program =
                decoded(set, tcp ? Table::Tcp : Table::Udp, toggles);
            ASSERT_TRUE(program) << "round " << round;
            for (const bool outgoing : {true, false}) {
                for (const std::uint16_t port : portsToTry(set)) {
                    if (port < 990 || port > 1080) continue;  // where the rules crowd
                    for (const char* peer : peers) {
                        for (const char* on : interfaces) {
                            halvorn::Connection connection{
                                tcp ? halvorn::Protocol::Tcp : halvorn::Protocol::Udp,
                                outgoing ? halvorn::Direction::Outgoing
                                         : halvorn::Direction::Incoming,
                                port, 0};
                            if (const auto v4 = halvorn::parseIpv4(peer)) {
                                connection.peer = *v4;
                            } else {
                                connection.peer6 = halvorn::parseIpv6(peer);
                            }
                            connection.interfaceName = on;
                            ConnectionOrigin origin;
                            origin.interfaceName = on;
                            // An outgoing connection comes from this computer.
                            if (!outgoing) {
                                origin.source =
                                    std::get<rules::SourceNetwork>(rules::parseSourceNetwork(peer));
                            }
                            const auto predicted =
                                ruleForConnection(set, tcp, outgoing, port, origin);
                            const halvorn::Outcome outcome =
                                halvorn::interpret(&*program, connection);
                            const std::string where =
                                "round " + std::to_string(round) + (tcp ? " TCP " : " UDP ") +
                                (outgoing ? "outgoing " : "incoming ") + std::to_string(port) +
                                " from " + peer + " on " + on;
                            ASSERT_EQ(
                                outcome.translatedPort,
                                predicted ? translationOf(set[*predicted], port) : std::nullopt)
                                << where;
                            const bool translationAlert = tcp && predicted &&
                                                          movesConnections(set, *predicted) &&
                                                          (outgoing ? toggles.outgoingTranslation
                                                                    : toggles.incomingTranslation);
                            // Reflection is for outgoing connections, which meet
                            // no rule with sources.
                            bool reflects = false;
                            for (std::size_t r = 0; r < set.size(); ++r) {
                                const rules::ForwardingRule& rule = set[r];
                                if (qualifiesForTable(rule, Table::Tcp) && rule.isOutgoing() &&
                                    rule.isReflecting() && rule.firstPort <= port &&
                                    port <= rule.lastPort &&
                                    enforcedOptions(set, r).sources.empty() &&
                                    (enforcedOptions(set, r).interfaceName.empty() ||
                                     enforcedOptions(set, r).interfaceName == on))
                                    reflects = true;
                            }
                            const bool reflectionAlert =
                                tcp && outgoing && toggles.reflection && reflects;
                            ASSERT_EQ(outcome.recordCount,
                                      2u * (unsigned{translationAlert} + unsigned{reflectionAlert}))
                                << where;
                            for (std::size_t r = 0; r < set.size(); ++r) {
                                if (r == predicted) {
                                    EXPECT_EQ(takerIn(shadowed, r, port), std::nullopt)
                                        << where << " rule " << r;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace kestrun::compiler
