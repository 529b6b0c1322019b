/*
 * Compiles small sets of forwarding rules into in-memory programs and compares the result,
 * rendered as text, with exact expectations. Enabled TCP rules go into table 1, behind three
 * report nodes and with a ReportMap filled in, while enabled UDP rules go into table 2, which has
 * neither reports nor links. The fixture owns the program storage and the map and sets two global
 * id counters to zero before a test, because several tests expect exact ids. Both compilers first
 * reserve slots and then build, drawing ids in both passes, so id and capacity expectations depend
 * on the reserved amounts as well as on the nodes that remain.
 */
#include "compiler/rule_compiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/program_text.h"
#include "support/rule_fields.h"

namespace kestrun::compiler {
namespace {

using rules::ForwardingRule;
using rules::RuleSet;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Texts = std::vector<std::string>;

using kestrun::testing::rule;

// Appends in list order. The tests that compare several nodes rely on this, since the compiled
// nodes follow the order of the rules in the set.
RuleSet ruleSet(std::initializer_list<ForwardingRule> rules) {
    RuleSet set;
    for (const ForwardingRule& r : rules) set.append(r);
    return set;
}

// The flags are positional: incoming, outgoing, then reflection alerts. Reordering the members of
// NotificationToggles would silently change what these constants and the brace lists in the case
// tables switch on.
constexpr NotificationToggles kNoAlerts{};
constexpr NotificationToggles kAllAlerts{true, true, true};
constexpr NotificationToggles kIncomingAlerts{true, false, false};

// Fields left out keep the defaults of the rule() helper, and the expectations here depend on
// those being TCP, incoming, single port, no reflection and enabled. Designated initialisers must
// also follow the declaration order of the fields.
const ForwardingRule kIncoming8080To80 = rule({.first = 8080, .last = 8080, .to = 80});
// Translation moves the port by 6000 - 5000 = 1000, so ports 5000-5009 become 6000-6009, and that
// second range is what the reflection node matches.
const ForwardingRule kOutgoingRangeReflecting = rule({.outgoing = true,
                                                      .first = 5000,
                                                      .last = 5009,
                                                      .to = 6000,
                                                      .single = false,
                                                      .reflection = true});

// The three report nodes and their nine actions that open every table-1
// program with at least one rule.
const Texts kReportNodes = {"report, order 1/2, actions 0+3", "report, order 1/2, actions 3+3",
                            "report, order 1/2, actions 6+3"};
// A node's closing link carries the node's own position, here 0 to 2, so the first node built for
// a rule ends in "link 3". Alert nodes refer back to these three as "link 0 report" for
// reflection, "link 1 report" for outgoing and "link 2 report" for incoming.
const Texts kReportActions = {"long report 1010105", "short report 1010105", "link 0",  //
                              "long report 1010105", "short report 1010105", "link 1",  //
                              "long report 1010105", "short report 1010105", "link 2"};

// The first argument is taken by value, so the shared report constants stay unchanged when a test
// adds its own lines to them.
Texts concat(Texts a, const Texts& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// GoogleTest builds a new fixture object per test, which gives each test its own storage and map.
// The id counters are globals outside the fixture and would carry over from one test to the next
// without SetUp.
class CompilerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tcpIdCounter = 0;
        udpIdCounter = 0;
    }

    // Writes the program into storage and the report positions into map. The result must be
    // checked before the program is read, because a refused compile returns false.
    bool compile1(const RuleSet& rules, NotificationToggles toggles) {
        return compileTable1(rules, toggles, storage.program, map);
    }
    // Table 2 takes no toggles and no map, so its contents depend on the rules alone.
    bool compile2(const RuleSet& rules) { return compileTable2(rules, storage.program); }

    // Returns a copy, yet a flag set through that copy has to be seen by the next compile of
    // storage.program, as the portable-form test requires. RuleProgram must therefore keep acting
    // as a handle onto shared storage.
    RuleProgram program() { return storage.program; }

    kestrun::testing::ProgramStorage storage;
    // Non-zero start values make the zero-map checks meaningful: a compile that left the map alone
    // would fail them.
    ReportMap map{1, 2, 3, 4, 5, 6, 7};  // stale words, to be overwritten
};

// --- Table 1 --------------------------------------------------------------------

struct NothingToCompileCase {
    const char* name;
    RuleSet rules;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// a dump of the object's bytes. It has to stay in the namespace of the type.
void PrintTo(const NothingToCompileCase& c, std::ostream* os) { *os << c.name; }

// Takes WithParamInterface rather than TestWithParam because CompilerTest already derives from
// ::testing::Test, and a second Test base would be ambiguous.
class Table1NothingToCompile : public CompilerTest,
                               public ::testing::WithParamInterface<NothingToCompileCase> {};

// The three report slots are reserved even when no rule qualifies, but they are not filled in.
// Their ids therefore stay at the second reservation draw, 2, 4 and 6, whereas one usable rule
// makes the build pass draw fresh ones. Alerts are switched on to show that they add nothing by
// themselves.
TEST_P(Table1NothingToCompile, LeavesThreeEmptyNodesAndAZeroMap) {
    ASSERT_TRUE(compile1(GetParam().rules, kAllAlerts));
    EXPECT_THAT(kestrun::testing::nodeTexts(program()),
                ElementsAre("empty, order -1/-1", "empty, order -1/-1", "empty, order -1/-1"));
    // Each slot is initialised once when reserved and once more right after.
    EXPECT_THAT(kestrun::testing::nodeIds(program()), ElementsAre(2, 4, 6));
    EXPECT_EQ(tcpIdCounter, 6u);
    EXPECT_EQ(program().poolCount(Pool::Actions), 0u);
    EXPECT_EQ(map, ReportMap{});
}

// The four sets reach the same result by different routes: no rule, a disabled rule, a rule of the
// other protocol, and reflection on an incoming rule, which drops the whole rule and not just its
// reflection. The case name becomes part of the test name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Rules, Table1NothingToCompile,
    ::testing::Values(
        NothingToCompileCase{"Empty", {}},
        NothingToCompileCase{"OnlySwitchedOff",
                             ruleSet({rule({.first = 1, .last = 1, .to = 2, .enabled = false})})},
        NothingToCompileCase{"OnlyUdp", ruleSet({rule({.tcp = false, .first = 1, .to = 2})})},
        NothingToCompileCase{
            "IncomingWithReflection",
            ruleSet({rule({.first = 1, .last = 1, .to = 2, .reflection = true})})}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The rule's node follows the nine report actions, hence "actions 9+3". It takes three actions
// even though nothing is reflected: "none" fills the unused place, so the link stays third.
TEST_F(CompilerTest, OneIncomingRuleWithoutAlerts) {
    ASSERT_TRUE(compile1(ruleSet({kIncoming8080To80}), kNoAlerts));

    EXPECT_THAT(kestrun::testing::nodeTexts(program()),
                ElementsAreArray(
                    concat(kReportNodes, {"range 8080-8080 in, order 0/2147483647, actions 9+3"})));
    EXPECT_THAT(kestrun::testing::actionTexts(program()),
                ElementsAreArray(concat(kReportActions, {"translate to 80", "none", "link 3"})));
    // The first word equals the number in the report actions. The next three match the pool
    // positions of the long reports of report nodes 1, 2 and 0, and the last three those of their
    // short reports, as can be counted in kReportActions. The nodes are therefore not in pool
    // order here, and moving a report action changes these words.
    EXPECT_THAT(map.words(), ElementsAre(1010105, 3, 6, 0, 4, 7, 1));
}

TEST_F(CompilerTest, IdsRiseNodeFirstThenItsActionsInTheBuildPass) {
    ASSERT_TRUE(compile1(ruleSet({kIncoming8080To80}), kNoAlerts));

    // Reservation: 5 nodes and 15 actions, two draws each, take ids 1 to 40.
    EXPECT_THAT(kestrun::testing::nodeIds(program()), ElementsAre(41, 45, 49, 53));
    // The gaps at 45, 49 and 53 are the node ids: a node draws one id and its three actions draw
    // the next three. Four nodes and twelve actions take 16 draws, which brings the counter from
    // 40 to 56.
    EXPECT_THAT(kestrun::testing::actionIds(program()),
                ElementsAre(42, 43, 44, 46, 47, 48, 50, 51, 52, 54, 55, 56));
    EXPECT_EQ(tcpIdCounter, 56u);
    EXPECT_EQ(udpIdCounter, 0u);
}

// An alert becomes a node of its own that repeats the rule's range and has two actions: a link
// into the report node and its own closing link. It starts at action 12, right after the three
// actions of the main node.
TEST_F(CompilerTest, AnIncomingAlertLinksIntoReportNodeTwo) {
    ASSERT_TRUE(compile1(ruleSet({kIncoming8080To80}), kIncomingAlerts));

    EXPECT_THAT(kestrun::testing::nodeTexts(program()),
                ElementsAreArray(concat(kReportNodes,
                                        {"range 8080-8080 in, order 0/2147483647, actions 9+3",
                                         "range 8080-8080 in, order 0/2147483647, actions 12+2"})));
    EXPECT_THAT(kestrun::testing::actionTexts(program()),
                ElementsAreArray(concat(kReportActions, {"translate to 80", "none", "link 3",
                                                         "link 2 report", "link 4"})));
}

// Fixes the order of the nodes for one rule: translation, reflection, reflection alert, then
// direction alert. The reflection node matches the translated ports, while both alert nodes match
// the original range.
TEST_F(CompilerTest, AReflectingOutgoingRangeWithAllAlerts) {
    ASSERT_TRUE(compile1(ruleSet({kOutgoingRangeReflecting}), kAllAlerts));

    EXPECT_THAT(kestrun::testing::nodeTexts(program()),
                ElementsAreArray(concat(
                    kReportNodes, {"range 5000-5009 out, order 0/2147483647, actions 9+3",
                                   "reflection 6000-6009 out, order 0/2147483647, actions 12+2",
                                   "range 5000-5009 out, order 0/2147483647, actions 14+2",
                                   "range 5000-5009 out, order 0/2147483647, actions 16+2"})));
    EXPECT_THAT(
        kestrun::testing::actionTexts(program()),
        ElementsAreArray(concat(kReportActions, {"translate by 1000", "reflect tcp", "link 3",  //
                                                 "reflect tcp", "link 4",                       //
                                                 "link 0 report", "link 5",                     //
                                                 "link 1 report", "link 6"})));
    // Five slots were reserved for the rule; the spare one is gone.
    EXPECT_EQ(program().poolCount(Pool::Nodes), 7u);
    // Nine report actions, three for the main node and two for each of the three that follow make
    // 18. The unused slot is the one for incoming alerts, which an outgoing rule cannot fill.
    EXPECT_EQ(program().poolCount(Pool::Actions), 18u);
}

// One rule with the toggles it is compiled under, and the node and action texts expected for it.
struct RuleShapeCase {
    const char* name;
    ForwardingRule rule;
    NotificationToggles toggles;
    Texts nodes;    // after the report nodes
    Texts actions;  // after the report actions
};

void PrintTo(const RuleShapeCase& c, std::ostream* os) { *os << c.name; }

class Table1RuleShape : public CompilerTest, public ::testing::WithParamInterface<RuleShapeCase> {};

// Compares just the part that belongs to the rule by cutting off the three report nodes and nine
// report actions. The other table-1 tests compare that prefix.
TEST_P(Table1RuleShape, BuildsTheNodesItsFlagsAndTogglesCallFor) {
    ASSERT_TRUE(compile1(ruleSet({GetParam().rule}), GetParam().toggles));
    const Texts nodes = kestrun::testing::nodeTexts(program());
    const Texts actions = kestrun::testing::actionTexts(program());
    // Stops the test when the program is too short, since begin() + 3 or begin() + 9 would
    // otherwise pass the end of the vector, which is undefined.
    ASSERT_GE(nodes.size(), 3u);
    ASSERT_GE(actions.size(), 9u);
    EXPECT_THAT(Texts(nodes.begin() + 3, nodes.end()), ElementsAreArray(GetParam().nodes));
    EXPECT_THAT(Texts(actions.begin() + 9, actions.end()), ElementsAreArray(GetParam().actions));
}

// The order text shared by the table-1 nodes built from rules. Expressions that use it start with
// std::string, because a literal plus a char pointer does not compile.
constexpr const char* kRule = ", order 0/2147483647";

// Port arithmetic is 16 bits wide. From 60000 to 100 the offset is 100 - 60000 + 65536 = 5636, and
// from 100 to 65534 it is 65434. In the second case the reflected range ends at 65534 + 5 - 65536
// = 3, so its last port is below its first. Identity depends on the rule being single-port as well
// as on equal ports: 7000 to 7000 gives "none", but the range 5000-5001 onto 5000 gives "translate
// by 0" and still links its alert to report node 2.
INSTANTIATE_TEST_SUITE_P(
    Rules, Table1RuleShape,
    ::testing::Values(
        RuleShapeCase{"IncomingTranslatingAlertsOff",
                      kIncoming8080To80,
                      {false, true, true},
                      {std::string("range 8080-8080 in") + kRule + ", actions 9+3"},
                      {"translate to 80", "none", "link 3"}},
        // An identity rule translates nothing: its alerts link into no report node.
        RuleShapeCase{"OutgoingIdentityWithOutgoingAlerts",
                      rule({.outgoing = true, .first = 7000, .last = 7000, .to = 7000}),
                      {false, true, false},
                      {std::string("range 7000-7000 out") + kRule + ", actions 9+3",
                       std::string("range 7000-7000 out") + kRule + ", actions 12+2"},
                      {"none", "none", "link 3", "none", "link 4"}},
        RuleShapeCase{"IncomingIdentityWithIncomingAlerts",
                      rule({.first = 22, .last = 22, .to = 22}),
                      kIncomingAlerts,
                      {std::string("range 22-22 in") + kRule + ", actions 9+3",
                       std::string("range 22-22 in") + kRule + ", actions 12+2"},
                      {"none", "none", "link 3", "none", "link 4"}},
        // ...but its reflection alert still reaches the reflected-connections node.
        RuleShapeCase{
            "ReflectingIdentityWithAllAlerts",
            rule({.outgoing = true, .first = 7000, .last = 7000, .to = 7000, .reflection = true}),
            kAllAlerts,
            {std::string("range 7000-7000 out") + kRule + ", actions 9+3",
             std::string("reflection 7000-7000 out") + kRule + ", actions 12+2",
             std::string("range 7000-7000 out") + kRule + ", actions 14+2",
             std::string("range 7000-7000 out") + kRule + ", actions 16+2"},
            {"none", "reflect tcp", "link 3", "reflect tcp", "link 4", "link 0 report", "link 5",
             "none", "link 6"}},
        // Incoming alerts are for incoming rules only, and the other way round.
        RuleShapeCase{"OutgoingRuleIgnoresIncomingAlerts",
                      rule({.outgoing = true, .first = 1, .last = 1, .to = 2}),
                      kIncomingAlerts,
                      {std::string("range 1-1 out") + kRule + ", actions 9+3"},
                      {"translate to 2", "none", "link 3"}},
        RuleShapeCase{
            "ReflectionWithoutReflectionAlerts",
            rule({.outgoing = true, .first = 10, .last = 10, .to = 20, .reflection = true}),
            kNoAlerts,
            {std::string("range 10-10 out") + kRule + ", actions 9+3",
             std::string("reflection 20-20 out") + kRule + ", actions 12+2"},
            {"translate to 20", "reflect tcp", "link 3", "reflect tcp", "link 4"}},
        // A single-port rule over a range sends every port to one target port.
        RuleShapeCase{
            "SinglePortRange",
            rule({.outgoing = true, .first = 5000, .last = 5009, .to = 80, .reflection = true}),
            kNoAlerts,
            {std::string("range 5000-5009 out") + kRule + ", actions 9+3",
             std::string("reflection 80-80 out") + kRule + ", actions 12+2"},
            {"translate to 80", "reflect tcp", "link 3", "reflect tcp", "link 4"}},
        // Offsets and reflected ranges wrap modulo 65536.
        RuleShapeCase{"OffsetBelowTheRange",
                      rule({.outgoing = true,
                            .first = 60000,
                            .last = 60009,
                            .to = 100,
                            .single = false,
                            .reflection = true}),
                      kNoAlerts,
                      {std::string("range 60000-60009 out") + kRule + ", actions 9+3",
                       std::string("reflection 100-109 out") + kRule + ", actions 12+2"},
                      {"translate by 5636", "reflect tcp", "link 3", "reflect tcp", "link 4"}},
        RuleShapeCase{"ReflectedRangePassingTheLastPort",
                      rule({.outgoing = true,
                            .first = 100,
                            .last = 105,
                            .to = 65534,
                            .single = false,
                            .reflection = true}),
                      kNoAlerts,
                      {std::string("range 100-105 out") + kRule + ", actions 9+3",
                       std::string("reflection 65534-3 out") + kRule + ", actions 12+2"},
                      {"translate by 65434", "reflect tcp", "link 3", "reflect tcp", "link 4"}},
        // A range onto itself is still a translation (offset 0).
        RuleShapeCase{"RangeOntoItself",
                      rule({.first = 5000, .last = 5001, .to = 5000, .single = false}),
                      kIncomingAlerts,
                      {std::string("range 5000-5001 in") + kRule + ", actions 9+3",
                       std::string("range 5000-5001 in") + kRule + ", actions 12+2"},
                      {"translate by 0", "none", "link 3", "link 2 report", "link 4"}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The flags are plain numbers in the rule, so a comparison with 1 would misread these values. The
// rule must compile just as it would with ones.
TEST_F(CompilerTest, FlagsReadFromAFileCountAsOnWhenNotZero) {
    ForwardingRule odd = rule({.outgoing = true, .first = 1, .last = 1, .to = 2});
    odd.enabled = 2;
    odd.isTcp = 7;
    odd.outgoing = 0x80;
    odd.singlePort = 9;
    ASSERT_TRUE(compile1(ruleSet({odd}), kNoAlerts));
    EXPECT_EQ(kestrun::testing::nodeTexts(program()).at(3),
              std::string("range 1-1 out") + kRule + ", actions 9+3");
    EXPECT_EQ(kestrun::testing::actionTexts(program()).at(9), "translate to 2");
    // Pool position 9 is the rule's first action, the translation. The stored byte has to be 1 and
    // not the 9 held by the rule, so the flag is normalised on its way into the program.
    EXPECT_EQ(actionAt(program(), 9)->bytes()[action_layout::kTranslateSingle], 1);
}

// Three of the five rules are skipped for different reasons: UDP, disabled, and incoming with
// reflection. The second surviving rule starts at action 12, directly after the first one's 9+3,
// so skipped rules leave no gap in the pools.
TEST_F(CompilerTest, RulesKeepTheirOrderAndTheOthersAreSkipped) {
    const RuleSet rules = ruleSet({
        rule({.first = 1, .last = 1, .to = 11}),
        rule({.tcp = false, .first = 2, .last = 2, .to = 12}),
        rule({.first = 3, .last = 3, .to = 13, .enabled = false}),
        rule({.first = 4, .last = 4, .to = 14, .reflection = true}),
        rule({.outgoing = true, .first = 5, .last = 5, .to = 15}),
    });
    ASSERT_TRUE(compile1(rules, kNoAlerts));
    const Texts nodes = kestrun::testing::nodeTexts(program());
    EXPECT_THAT(Texts(nodes.begin() + 3, nodes.end()),
                ElementsAre(std::string("range 1-1 in") + kRule + ", actions 9+3",
                            std::string("range 5-5 out") + kRule + ", actions 12+3"));
}

// Compiling depends on the counter for its ids but for nothing else, so texts and map must repeat
// exactly. The expected values are copied first because the second compile writes to the same map.
TEST_F(CompilerTest, CompilingAgainGivesTheSameProgramWithLargerIds) {
    const RuleSet rules = ruleSet({kIncoming8080To80, kOutgoingRangeReflecting});
    ASSERT_TRUE(compile1(rules, kAllAlerts));
    const Texts nodes = kestrun::testing::nodeTexts(program());
    const Texts actions = kestrun::testing::actionTexts(program());
    const ReportMap first = map;
    const std::uint32_t lastId = tcpIdCounter;

    kestrun::testing::ProgramStorage again;
    ASSERT_TRUE(compileTable1(rules, kAllAlerts, again.program, map));
    EXPECT_EQ(kestrun::testing::nodeTexts(again.program), nodes);
    EXPECT_EQ(kestrun::testing::actionTexts(again.program), actions);
    EXPECT_EQ(map, first);
    const std::vector<std::uint32_t> ids = kestrun::testing::nodeIds(again.program);
    // The compiler continues the counter instead of restarting it, so even the smallest new id
    // lies above the last one of the first run.
    EXPECT_GT(*std::min_element(ids.begin(), ids.end()), lastId);
    // The same rules and toggles draw the same number of ids, and the first run began at zero, so
    // the total doubles.
    EXPECT_EQ(tcpIdCounter, 2 * lastId);
}

// Both compilers must check the form of the program before they accept it. Table 1 also clears the
// map on refusal, so a caller is not left with positions from an earlier program.
TEST_F(CompilerTest, AProgramInPortableFormIsRefused) {
    program().setPortable(true);
    EXPECT_FALSE(compile1(ruleSet({kIncoming8080To80}), kNoAlerts));
    EXPECT_EQ(map, ReportMap{});
    EXPECT_FALSE(compile2(ruleSet({rule({.tcp = false, .first = 1, .to = 2})})));
}

// --- Capacity ---------------------------------------------------------------------

struct CapacityCase {
    const char* name;
    NotificationToggles toggles;
    std::size_t largest;
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }

// Gives each rule its own port, from 1000 upwards. The counts used here end far below 65536, so
// the cast loses nothing, and no port equals the target 80, so no rule turns into an identity
// rule.
RuleSet manyRules(std::size_t count, bool tcp) {
    RuleSet rules;
    for (std::size_t i = 0; i < count; ++i) {
        const auto port = static_cast<std::uint16_t>(1000 + i);
        rules.append(rule({.tcp = tcp, .first = port, .last = port, .to = 80}));
    }
    return rules;
}

class Table1Capacity : public CompilerTest, public ::testing::WithParamInterface<CapacityCase> {};

// The limit applies to reserved slots, not to the nodes that remain. A rule reserves two nodes
// without alerts and five with all of them, besides the three report nodes. With none on, 193
// rules need 3 + 386 = 389 slots and fit, while 194 need 391 and do not. With all on, 77 rules
// need 388 and 78 need 393.
TEST_P(Table1Capacity, CompilesUpToTheLimitAndFailsWithOneRuleMore) {
    const CapacityCase& c = GetParam();
    EXPECT_TRUE(compile1(manyRules(c.largest, true), c.toggles));
    // These rules are incoming and do not reflect, so each leaves its main node and, with incoming
    // alerts on, one alert node. "TwoOn" thus ends with 3 + 96 = 99 nodes although it reserved
    // more.
    EXPECT_EQ(program().poolCount(Pool::Nodes),
              3 + c.largest * (1 + (c.toggles.incomingTranslation ? 1 : 0)));

    kestrun::testing::ProgramStorage fresh;
    EXPECT_FALSE(compileTable1(manyRules(c.largest + 1, true), c.toggles, fresh.program, map));
    // The successful compile above left positions in the map, so this shows that running out of
    // room clears it too.
    EXPECT_EQ(map, ReportMap{});
}

INSTANTIATE_TEST_SUITE_P(Toggles, Table1Capacity,
                         ::testing::Values(CapacityCase{"NoneOn", {false, false, false}, 193},
                                           CapacityCase{"OneOn", {true, false, false}, 129},
                                           CapacityCase{"TwoOn", {false, true, true}, 96},
                                           CapacityCase{"AllOn", {true, true, true}, 77}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A UDP rule reserves two nodes and four actions, although these rules keep one node each. That
// makes 498 nodes and 996 actions for 249 rules, which fit, and 500 and 1000 for 250, which do
// not.
TEST_F(CompilerTest, Table2CompilesUpTo249RulesAndFailsAt250) {
    EXPECT_TRUE(compile2(manyRules(249, false)));
    EXPECT_EQ(program().poolCount(Pool::Nodes), 249u);
    kestrun::testing::ProgramStorage fresh;
    EXPECT_FALSE(compileTable2(manyRules(250, false), fresh.program));
}

// --- Table 2 --------------------------------------------------------------------

TEST_F(CompilerTest, Table2WithoutUdpRulesIsEmpty) {
    // Covers the ways a rule stays out of table 2: the wrong protocol in either direction, being
    // disabled, and reflection on an incoming rule.
    const RuleSet rules = ruleSet({kIncoming8080To80, kOutgoingRangeReflecting,
                                   rule({.tcp = false, .first = 1, .to = 2, .enabled = false}),
                                   rule({.tcp = false, .first = 1, .to = 2, .reflection = true})});
    ASSERT_TRUE(compile2(rules));
    EXPECT_EQ(program().poolCount(Pool::Nodes), 0u);
    EXPECT_EQ(program().poolCount(Pool::Actions), 0u);
    // Without report nodes there is nothing to reserve here, so no id is drawn. Table 1 draws six
    // in the same situation.
    EXPECT_EQ(udpIdCounter, 0u);
}

// The texts describe the whole program, since no report nodes come before the rule in table 2.
struct Table2Case {
    const char* name;
    ForwardingRule rule;
    Texts nodes;
    Texts actions;
};

void PrintTo(const Table2Case& c, std::ostream* os) { *os << c.name; }

class Table2RuleShape : public CompilerTest, public ::testing::WithParamInterface<Table2Case> {};

TEST_P(Table2RuleShape, HasNoLinksAndNoOrderKeys) {
    // A TCP rule on either side must not show up.
    ASSERT_TRUE(compile2(ruleSet({kIncoming8080To80, GetParam().rule, kOutgoingRangeReflecting})));
    // The expected nodes start at action 0, so the TCP rule placed before the tested one must not
    // use up any pool space.
    EXPECT_THAT(kestrun::testing::nodeTexts(program()), ElementsAreArray(GetParam().nodes));
    EXPECT_THAT(kestrun::testing::actionTexts(program()), ElementsAreArray(GetParam().actions));
    EXPECT_EQ(tcpIdCounter, 0u);
}

// A main node has two actions here, translation and reflection, with "none" in an unused place,
// and a reflection node has one. The reflecting range therefore uses 0+2 and 2+1, three actions in
// total.
INSTANTIATE_TEST_SUITE_P(
    Rules, Table2RuleShape,
    ::testing::Values(Table2Case{"RangeWithReflection",
                                 rule({.tcp = false,
                                       .outgoing = true,
                                       .first = 5000,
                                       .last = 5009,
                                       .to = 6000,
                                       .single = false,
                                       .reflection = true}),
                                 {"range 5000-5009 out, order -1/-1, actions 0+2",
                                  "reflection 6000-6009 out, order -1/-1, actions 2+1"},
                                 {"translate by 1000", "reflect udp", "reflect udp"}},
                      Table2Case{"RangeWithoutReflection",
                                 rule({.tcp = false,
                                       .outgoing = true,
                                       .first = 5000,
                                       .last = 5009,
                                       .to = 6000,
                                       .single = false}),
                                 {"range 5000-5009 out, order -1/-1, actions 0+2"},
                                 {"translate by 1000", "none"}},
                      Table2Case{"Identity",
                                 rule({.tcp = false, .first = 53, .last = 53, .to = 53}),
                                 {"range 53-53 in, order -1/-1, actions 0+2"},
                                 {"none", "none"}},
                      Table2Case{"IncomingSinglePort",
                                 rule({.tcp = false, .first = 5353, .last = 5353, .to = 53}),
                                 {"range 5353-5353 in, order -1/-1, actions 0+2"},
                                 {"translate to 53", "none"}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(CompilerTest, Table2IdsComeFromItsOwnCounter) {
    ASSERT_TRUE(compile2(ruleSet({rule({.tcp = false, .first = 1, .last = 1, .to = 2})})));
    // 2 nodes and 4 actions reserved (12 draws), then one node and two actions.
    EXPECT_THAT(kestrun::testing::nodeIds(program()), ElementsAre(13));
    // As in table 1, the node draws its id before its actions: 12 reservation draws, then 13 for
    // the node and 14 and 15 for the actions.
    EXPECT_THAT(kestrun::testing::actionIds(program()), ElementsAre(14, 15));
    EXPECT_EQ(udpIdCounter, 15u);
    EXPECT_EQ(tcpIdCounter, 0u);
}

}  // namespace
}  // namespace kestrun::compiler
