// Which rule takes a connection, and which rules others shadow.

#include "compiler/rule_conflicts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "compiler/rule_compiler.h"
#include "support/rule_fields.h"

namespace kestrun::compiler {
namespace {

using testing::in;
using testing::off;
using testing::out;
using testing::reflecting;
using testing::RuleFields;
using testing::udp;

// Numbers the rules from 1 in list order, overwriting whatever id the fields carry, so "rule 2" in
// an expected text is the rule at position 1. A list may therefore repeat one RuleFields value and
// still yield rules with distinct ids.
rules::RuleSet ruleSet(std::vector<RuleFields> fields) {
    rules::RuleSet set;
    std::uint32_t id = 1;
    for (RuleFields f : fields) {
        f.id = id++;
        set.append(testing::rule(f));
    }
    return set;
}

// One shadowed rule as kestrunctl check reports it: its number, whether
// wholly, and who takes which ports.
struct Reported {
    // The rule's id, counted from 1, whereas Shadowing carries a position counted from 0.
    std::uint32_t rule;
    bool whole;
    std::string taken;
    friend bool operator==(const Reported&, const Reported&) = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Reported. A failed comparison then reads like "rule 2 wholly: rule 1 takes port 8080".
void PrintTo(const Reported& r, std::ostream* os) {
    *os << "rule " << r.rule << (r.whole ? " wholly: " : " in part: ") << r.taken;
}

// Turns findings into plain values that compare whole: the position becomes an id and the taken
// spans become text, so the wording and merging in takenPortsText are tested along with the
// search. The findings keep their order, so a reordered result fails as well.
std::vector<Reported> reported(const rules::RuleSet& set) {
    std::vector<Reported> out;
    for (const Shadowing& s : findShadowedRules(set)) {
        out.push_back({set[s.position].ruleId, s.whole, takenPortsText(set, s)});
    }
    return out;
}

struct ConflictCase {
    // Ends up in the name of the generated test, so it has to be unique in the table and made of
    // letters and digits only.
    std::string name;
    std::vector<RuleFields> rules;
    std::vector<Reported> expected;
};

void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }

// A port is charged to the rule that really gets the connection, not to the nearest earlier rule
// that covers it. In AWholeChain, port 150 of rule 3 is charged to rule 1, because rule 2 never
// gets it either. In AdjacentSpansOfOneTakerMerge, rule 2 takes nothing at 8085, so rule 3 loses
// 8080 - 8089 to rule 1 as one span, not as three.
std::vector<ConflictCase> conflictCases() {
    return {
        {"NoRules", {}, {}},
        {"DisjointRanges", {in(8080, 8089, 80), in(8090, 8099, 90)}, {}},
        {"WhollyByTheSameRange",
         {in(8080, 8089, 80), in(8080, 8089, 90)},
         {{2, true, "rule 1 takes ports 8080 - 8089"}}},
        {"WhollyByAWiderRange",
         {in(8000, 8999, 80), in(8080, 8080, 90)},
         {{2, true, "rule 1 takes port 8080"}}},
        {"InPartAtTheStart",
         {in(8080, 8084, 80), in(8080, 8089, 90)},
         {{2, false, "rule 1 takes ports 8080 - 8084"}}},
        {"InPartInTheMiddle",
         {in(8085, 8085, 80), in(8080, 8089, 90)},
         {{2, false, "rule 1 takes port 8085"}}},
        {"ByTwoRulesInPieces",
         {in(8080, 8081, 80), in(8085, 8085, 81), in(8088, 8088, 80), in(8080, 8089, 90)},
         {{4, false,
           "rule 1 takes ports 8080 - 8081; rule 2 takes port 8085; rule 3 takes port "
           "8088"}}},
        {"TakersAtBothEnds",
         {in(8080, 8081, 80), in(8088, 8089, 80), in(8080, 8089, 90)},
         {{3, false, "rule 1 takes ports 8080 - 8081; rule 2 takes ports 8088 - 8089"}}},
        // The taker's pieces are named together, in the order its first piece comes.
        {"OneTakerAroundAnother",
         {in(8085, 8085, 81), in(8080, 8089, 80), in(8080, 8089, 90)},
         {{2, false, "rule 1 takes port 8085"},
          {3, true, "rule 2 takes ports 8080 - 8084, 8086 - 8089; rule 1 takes port 8085"}}},
        {"AdjacentSpansOfOneTakerMerge",
         {in(8080, 8089, 80), in(8085, 8085, 81), in(8080, 8089, 90)},
         {{2, true, "rule 1 takes port 8085"}, {3, true, "rule 1 takes ports 8080 - 8089"}}},
        {"AWholeChain",
         {in(1, 65535, 80), in(100, 200, 90), in(150, 150, 91)},
         {{2, true, "rule 1 takes ports 100 - 200"}, {3, true, "rule 1 takes port 150"}}},
        {"DirectionsDoNotShadowEachOther", {in(8080, 8089, 80), out(8080, 8089, 80)}, {}},
        {"ProtocolsDoNotShadowEachOther", {in(8080, 8089, 80), udp(in(8080, 8089, 80))}, {}},
        {"UdpShadowsUdp",
         {udp(out(5000, 5009, 6000)), udp(out(5005, 5005, 7000))},
         {{2, true, "rule 1 takes port 5005"}}},
        {"SwitchedOffRulesAreNotReported", {in(8080, 8089, 80), off(in(8080, 8089, 90))}, {}},
        {"ASwitchedOffRuleTakesNothing", {off(in(8080, 8089, 80)), in(8080, 8089, 90)}, {}},
        // An identity rule compiles to no translation, so the translating rule
        // after it takes the connection.
        {"AnIdentityRuleYieldsToALaterTranslation",
         {in(8080, 8080, 8080), in(8080, 8080, 80)},
         {{1, true, "rule 2 takes port 8080"}}},
        {"ALoneIdentityRuleKeepsItsPort", {in(8080, 8080, 8080)}, {}},
        {"TwoIdentityRulesTheFirstKeeps",
         {in(8080, 8080, 8080), in(8080, 8080, 8080)},
         {{2, true, "rule 1 takes port 8080"}}},
        // A range that goes to itself still translates (by 0): it takes its ports.
        {"AnUnmovedRangeStillTakes",
         {in(8080, 8089, 8080), in(8085, 8085, 80)},
         {{2, true, "rule 1 takes port 8085"}}},
        // Incoming reflection is compiled into neither table.
        {"IncomingReflectionIsNeverCompiled",
         {reflecting(in(8080, 8089, 80)), in(8080, 8089, 90)},
         {}},
        {"OutgoingReflectionTakesLikeAnyRule",
         {reflecting(out(5000, 5009, 6000)), out(5000, 5000, 7000)},
         {{2, true, "rule 1 takes port 5000"}}},
        {"TheLastPort",
         {in(65535, 65535, 80), in(65530, 65535, 90)},
         {{2, false, "rule 1 takes port 65535"}}},
    };
}

// Both parameterized tests on this fixture run over the same table, so a case added to it has to
// satisfy the expected report and the range subtraction further down.
class Conflicts : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(Conflicts, FindsEveryShadowedRule) {
    EXPECT_EQ(reported(ruleSet(GetParam().rules)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Conflicts, ::testing::ValuesIn(conflictCases()),
                         [](const auto& c) { return c.param.name; });

// Every run that a walk with next gives the rule at position.
template <typename Next>
std::vector<PortSpan> walk(const rules::RuleSet& set, std::size_t position, Next next) {
    // Collects spans until next returns nothing, asking each time from the port after the last one
    // found. It ends only if next gives spans that reach at least to from.
    std::vector<PortSpan> spans;
    // Wider than a port on purpose: after a span that ends at 65535 the next start is 65536. In 16
    // bits it would wrap to 0 and the walk would begin again without end.
    for (std::uint32_t from = 0;;) {
        const std::optional<PortSpan> span = next(set, position, from);
        if (!span) return spans;
        spans.push_back(*span);
        from = std::uint32_t{span->lastPort} + 1;
    }
}

// The ports a rule takes are its range less what the shadowing check says
// others take, whatever the case.
TEST_P(Conflicts, TakenPortsAreTheRangeLessWhatOtherRulesTake) {
    const rules::RuleSet set = ruleSet(GetParam().rules);
    const std::vector<Shadowing> shadowed = findShadowedRules(set);
    for (std::size_t p = 0; p < set.size(); ++p) {
        SCOPED_TRACE(p);
        const rules::ForwardingRule& rule = set[p];
        std::vector<PortSpan> expected;
        // A rule that does not qualify for its protocol's table keeps an empty expected list, so
        // the walk must give it no ports at all.
        if (qualifiesForTable(rule, rule.isTcpRule() ? Table::Tcp : Table::Udp)) {
            // The first port not yet accounted for. For a rule on 8080 - 8089 that loses 8085, the
            // loop adds 8080 - 8084 and sets this to 8086, and the step after the loop adds 8086 -
            // 8089.
            std::uint32_t first = rule.firstPort;
            for (const Shadowing& s : shadowed) {
                if (s.position != p) continue;
                // Works only if the taken spans come in ascending port order and do not overlap,
                // since first just moves forward.
                for (const TakenPorts& t : s.taken) {
                    // A taken span that begins right at first leaves no gap before it, so no empty
                    // run is added.
                    if (t.firstPort > first)
                        expected.push_back({static_cast<std::uint16_t>(first),
                                            static_cast<std::uint16_t>(t.firstPort - 1)});
                    first = std::uint32_t{t.lastPort} + 1;
                }
            }
            // False when the last taken span reaches the end of the range. With 65535 taken, first
            // is 65536, which still compares correctly because it has 32 bits.
            if (first <= rule.lastPort)
                expected.push_back({static_cast<std::uint16_t>(first), rule.lastPort});
        }
        EXPECT_EQ(walk(set, p, nextTakenPorts), expected);
    }
}

struct ReflectedCase {
    std::string name;
    std::vector<RuleFields> rules;
    // Indexed by position without a bounds check, so it needs one entry per rule, an empty one for
    // a rule that reflects nothing.
    std::vector<std::vector<PortSpan>> expected;  // for each rule
};

void PrintTo(const ReflectedCase& c, std::ostream* os) { *os << c.name; }

class ReflectedPorts : public ::testing::TestWithParam<ReflectedCase> {};

// Walks each rule separately, so a port listed under two rules, or under the wrong one, shows up
// as a mismatch for the rule named in the message.
TEST_P(ReflectedPorts, EachReflectedPortIsTheFirstReflectingRulesOwn) {
    const rules::RuleSet set = ruleSet(GetParam().rules);
    for (std::size_t p = 0; p < set.size(); ++p) {
        EXPECT_EQ(walk(set, p, nextReflectedPorts), GetParam().expected[p]) << "rule " << p + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReflectedPorts,
    ::testing::ValuesIn(std::vector<ReflectedCase>{
        {"OneRule", {reflecting(out(5000, 5009, 6000))}, {{{5000, 5009}}}},
        {"TheSameRangeTwice",
         {reflecting(out(8080, 8080, 80)), reflecting(out(8080, 8080, 81))},
         {{{8080, 8080}}, {}}},
        // Reflection does not care which rule translates: the second rule
        // reflects what the first one takes.
        {"BehindARuleThatDoesNotReflect",
         {out(8080, 8080, 80), reflecting(out(8080, 8080, 81))},
         {{}, {{8080, 8080}}}},
        {"InTheMiddleOfAWiderOne",
         {reflecting(out(8083, 8083, 80)), reflecting(out(8080, 8085, 6080))},
         {{{8083, 8083}}, {{8080, 8082}, {8084, 8085}}}},
        {"OtherDirectionsAndProtocolsAreApart",
         {reflecting(out(8080, 8089, 80)), reflecting(udp(out(8080, 8089, 80))),
          reflecting(in(8080, 8089, 80))},
         {{{8080, 8089}}, {{8080, 8089}}, {}}},
        {"ASwitchedOffRuleReflectsNothing",
         {off(reflecting(out(8080, 8089, 80))), reflecting(out(8080, 8089, 90))},
         {{}, {{8080, 8089}}}},
    }),
    [](const auto& c) { return c.param.name; });

// The results are positions, not ids. The two flags choose TCP or UDP and then outgoing or
// incoming, as the last two checks show: the same port 8080 finds nothing when outgoing and the
// UDP rule at position 3 when not TCP.
TEST(RuleForConnection, FirstTranslatingRuleElseFirstIdentityElseNone) {
    const rules::RuleSet set = ruleSet(
        {in(8080, 8080, 8080), in(8080, 8089, 80), in(9000, 9000, 9000), udp(in(8080, 8080, 90))});
    // Position 0 covers 8080 too, but it sends the port to itself, so the translating range after
    // it wins.
    EXPECT_EQ(ruleForConnection(set, true, false, 8080), 1u);
    EXPECT_EQ(ruleForConnection(set, true, false, 8089), 1u);
    // No translating rule covers 9000, so the identity rule is the fallback.
    EXPECT_EQ(ruleForConnection(set, true, false, 9000), 2u);
    EXPECT_EQ(ruleForConnection(set, true, false, 8090), std::nullopt);
    EXPECT_EQ(ruleForConnection(set, true, true, 8080), std::nullopt);
    EXPECT_EQ(ruleForConnection(set, false, false, 8080), 3u);
}

// Many rules on one port: the work follows the rules, not the ports, and each
// later rule is reported once, taken by the first.
TEST(Conflicts, ManyStackedRulesAreEachReportedOnce) {
    // The copies are identical apart from the ids that ruleSet gives them, so the first rule
    // covers the full range of the other 1999.
    std::vector<RuleFields> fields(2000, in(1, 65535, 80));
    const std::vector<Shadowing> shadowed = findShadowedRules(ruleSet(fields));
    // Stops the test on a wrong count, so the loop below checks exactly the rules at positions 1
    // to 1999.
    ASSERT_EQ(shadowed.size(), 1999u);
    for (std::size_t k = 0; k < shadowed.size(); ++k) {
        EXPECT_EQ(shadowed[k].position, k + 1);
        EXPECT_TRUE(shadowed[k].whole);
        ASSERT_EQ(shadowed[k].taken.size(), 1u);
        // The 0 is the taker's position. A rule in the middle of the stack must not be named as a
        // taker, since it has no ports left to take.
        EXPECT_EQ(shadowed[k].taken[0], (TakenPorts{1, 65535, 0}));
    }
}

}  // namespace
}  // namespace kestrun::compiler
