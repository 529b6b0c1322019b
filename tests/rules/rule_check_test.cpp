/*
 * Runs checkRule over a table of forwarding rules and compares the problem, the field at fault and
 * ok() with an expected RuleCheck. Rows build their rule with rule(), and withByte then overwrites
 * one flag where a row needs a byte other than 0 or 1. Two further tests go through the
 * RuleProblem values and pin down which ones lead to a Message through messageFor and which to a
 * short text through reasonFor.
 */
#include "rules/rule_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string_view>

#include "common/messages.h"
#include "support/rule_fields.h"

namespace kestrun::rules {
namespace {

using testing::rule;

// The answers of the checks.
constexpr RuleCheck kAccepted{};
// The upper bound is at fault, not the first port: for 100 to 99 the field is LastPort.
constexpr RuleCheck kLastPortBelowFirst{RuleProblem::LastPortBelowFirst, RuleField::LastPort};
// The field is SinglePort although the target port overflows, because that flag decides whether
// there is a range at all: 1000-1010 to 65535 passes with it set, while 65526 is already refused
// with it cleared.
constexpr RuleCheck kPastLastPort{RuleProblem::TranslatedRangePastLastPort, RuleField::SinglePort};
constexpr RuleCheck kIncomingReflected{RuleProblem::ReflectionOfIncomingTraffic,
                                       RuleField::Reflection};

// A flag byte of a rule read from a file: any non-zero value is set.
ForwardingRule withByte(ForwardingRule r, std::uint8_t ForwardingRule::*flag, std::uint8_t value) {
    // The rule came in by value, so the caller's copy keeps its flag; the member pointer lets one
    // helper serve all three flags the table varies.
    r.*flag = value;
    return r;
}

struct CheckCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    ForwardingRule rule;
    RuleCheck expected;
};

// GoogleTest finds this by argument lookup and prints the name in failures; without it the case
// would be dumped as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckRuleTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckRuleTest, FindsTheFirstProblemAndTheFieldAtFault) {
    const CheckCase& c = GetParam();
    const RuleCheck check = checkRule(c.rule);
    EXPECT_EQ(check.problem, c.expected.problem);
    EXPECT_EQ(check.field, c.expected.field);
    // ok() must agree with the problem, true for None and false for the rest.
    EXPECT_EQ(check.ok(), c.expected.problem == RuleProblem::None);
}

// A translated range ends at to + (last - first), and rows stand on both sides of that limit. The
// odd flag rows use 2 or 7 to catch a comparison with 1: an outgoing byte of 2 read as incoming
// would give kIncomingReflected. Rows that break two checks expect the earlier one.
INSTANTIATE_TEST_SUITE_P(
    Rules, CheckRuleTest,
    ::testing::Values(
        CheckCase{"AGoodRule", rule({.outgoing = true, .first = 80, .last = 80, .to = 8080}),
                  kAccepted},
        CheckCase{"ANewRule", makeNewRule(), kAccepted},
        CheckCase{"LastPortBelowFirst", rule({.first = 100, .last = 99}), kLastPortBelowFirst},
        CheckCase{"FirstPortEqualsLast",
                  rule({.first = 500, .last = 500, .to = 65535, .single = false}), kAccepted},
        // 65525 + (1010 - 1000) is 65535, the last port there is.
        CheckCase{"TranslatedRangeEndingAt65535",
                  rule({.first = 1000, .last = 1010, .to = 65525, .single = false}), kAccepted},
        CheckCase{"TranslatedRangeEndingAt65536",
                  rule({.first = 1000, .last = 1010, .to = 65526, .single = false}), kPastLastPort},
        // 1 + 65535 wraps to 0 in 16 bits; it must still be refused.
        CheckCase{"WholePortSpaceShiftedByOne",
                  rule({.first = 0, .last = 65535, .to = 1, .single = false}), kPastLastPort},
        CheckCase{"WholePortSpaceUnshifted",
                  rule({.first = 0, .last = 65535, .to = 0, .single = false}), kAccepted},
        // A single port takes every matched port to one port: no range.
        CheckCase{"SinglePortAt65535", rule({.first = 1000, .last = 1010, .to = 65535}), kAccepted},
        CheckCase{"OddSinglePortFlag",
                  withByte(rule({.first = 1000, .last = 1010, .to = 65535}),
                           &ForwardingRule::singlePort, 2),
                  kAccepted},
        CheckCase{"ReflectionOfOutgoingTraffic",
                  rule({.outgoing = true, .first = 80, .last = 80, .to = 8080, .reflection = true}),
                  kAccepted},
        CheckCase{"OddOutgoingFlag",
                  withByte(rule({.first = 80, .last = 80, .to = 8080, .reflection = true}),
                           &ForwardingRule::outgoing, 2),
                  kAccepted},
        CheckCase{"IncomingTrafficWithoutReflection", rule({.first = 80, .last = 80, .to = 8080}),
                  kAccepted},
        CheckCase{"ReflectionOfIncomingTraffic",
                  rule({.first = 80, .last = 80, .to = 8080, .reflection = true}),
                  kIncomingReflected},
        CheckCase{
            "OddReflectionFlag",
            withByte(rule({.first = 80, .last = 80, .to = 8080}), &ForwardingRule::reflection, 7),
            kIncomingReflected},
        // The checks run in order: the range, what it translates to, reflection.
        CheckCase{"LastPortBelowFirstBeforeTheTranslatedRange",
                  rule({.first = 100, .last = 90, .to = 65535, .single = false}),
                  kLastPortBelowFirst},
        CheckCase{"LastPortBelowFirstBeforeReflection",
                  rule({.first = 100, .last = 90, .reflection = true}), kLastPortBelowFirst},
        CheckCase{
            "TranslatedRangeBeforeReflection",
            rule({.first = 1000, .last = 1010, .to = 65530, .single = false, .reflection = true}),
            kPastLastPort}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(RuleCheckMessage, OnlyReflectionOfIncomingTrafficHasAMessage) {
    const struct {
        RuleProblem problem;
        std::optional<Message> message;
    } cases[] = {
        {RuleProblem::None, std::nullopt},
        // The editor shows a refused range by selecting its row and giving its
        // reason under the grid, without a message.
        {RuleProblem::LastPortBelowFirst, std::nullopt},
        {RuleProblem::TranslatedRangePastLastPort, std::nullopt},
        {RuleProblem::ReflectionOfIncomingTraffic, messages::kReflectionIncomingUnsupported},
    };
    for (const auto& c : cases) {
        // Names the row in a failure, which the line number alone cannot do inside a loop.
        SCOPED_TRACE(static_cast<int>(c.problem));
        EXPECT_EQ(messageFor(c.problem), c.message);
    }
    const Message warning = *messageFor(RuleProblem::ReflectionOfIncomingTraffic);
    // The loop compares with the constant itself, so a reworded constant would still pass there;
    // the literal here fixes the words the user reads.
    EXPECT_EQ(warning.text, "Reflection for incoming traffic is not supported.");
    EXPECT_EQ(warning.kind, MessageKind::Warning);
}

// A refused range has a short reason instead; reflection keeps its message.
TEST(RuleCheckMessage, ARefusedPortRangeHasAShortReason) {
    const struct {
        RuleProblem problem;
        std::string_view reason;
    } cases[] = {
        {RuleProblem::None, ""},
        {RuleProblem::LastPortBelowFirst, "The last port is below the first port."},
        {RuleProblem::TranslatedRangePastLastPort, "The translated range goes past port 65535."},
        {RuleProblem::ReflectionOfIncomingTraffic, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.problem));
        // Compares characters, not pointers, as both sides act as string views.
        EXPECT_EQ(reasonFor(c.problem), c.reason);
    }
}

}  // namespace
}  // namespace kestrun::rules
