#include "rules/rule_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "common/messages.h"

namespace kestrun::rules {
namespace {

// A switched-on outgoing TCP rule without reflection; each case sets the ports,
// the coverage, the direction and reflection.
ForwardingRule rule(std::uint16_t first, std::uint16_t last, std::uint16_t to, std::uint8_t single,
                    std::uint8_t outgoing = 1, std::uint8_t reflection = 0) {
    ForwardingRule r;
    r.ruleId = 3;
    r.enabled = 1;
    r.isTcp = 1;
    r.firstPort = first;
    r.lastPort = last;
    r.translateFirstPort = to;
    r.singlePort = single;
    r.outgoing = outgoing;
    r.reflection = reflection;
    return r;
}

struct CheckCase {
    const char* name;
    ForwardingRule rule;
    RuleProblem problem;
    RuleField field;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckRuleTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckRuleTest, FindsTheFirstProblemAndTheFieldAtFault) {
    const CheckCase& c = GetParam();
    const RuleCheck check = checkRule(c.rule);
    EXPECT_EQ(check.problem, c.problem);
    EXPECT_EQ(check.field, c.field);
    EXPECT_EQ(check.ok(), c.problem == RuleProblem::None);
}

constexpr std::uint8_t kIncoming = 0;
constexpr std::uint8_t kReflecting = 1;

INSTANTIATE_TEST_SUITE_P(
    Rules, CheckRuleTest,
    ::testing::Values(
        CheckCase{"AGoodRule", rule(80, 80, 8080, 1), RuleProblem::None, RuleField::None},
        CheckCase{"ANewRule", makeNewRule(), RuleProblem::None, RuleField::None},
        CheckCase{"LastPortBelowFirst", rule(100, 99, 0, 1), RuleProblem::LastPortBelowFirst,
                  RuleField::LastPort},
        CheckCase{"FirstPortEqualsLast", rule(500, 500, 65535, 0), RuleProblem::None,
                  RuleField::None},
        // 65525 + (1010 - 1000) is 65535, the last port there is.
        CheckCase{"TranslatedRangeEndingAt65535", rule(1000, 1010, 65525, 0), RuleProblem::None,
                  RuleField::None},
        CheckCase{"TranslatedRangeEndingAt65536", rule(1000, 1010, 65526, 0),
                  RuleProblem::TranslatedRangePastLastPort, RuleField::SinglePort},
        // 1 + 65535 wraps to 0 in 16 bits; it must still be refused.
        CheckCase{"WholePortSpaceShiftedByOne", rule(0, 65535, 1, 0),
                  RuleProblem::TranslatedRangePastLastPort, RuleField::SinglePort},
        CheckCase{"WholePortSpaceUnshifted", rule(0, 65535, 0, 0), RuleProblem::None,
                  RuleField::None},
        // A single port translates every matched port to one port: no range.
        CheckCase{"SinglePortAt65535", rule(1000, 1010, 65535, 1), RuleProblem::None,
                  RuleField::None},
        // Any non-zero flag is set, as in a rule read from a file.
        CheckCase{"OddSinglePortFlag", rule(1000, 1010, 65535, 2), RuleProblem::None,
                  RuleField::None},
        CheckCase{"ReflectionOfOutgoingTraffic", rule(80, 80, 8080, 1, 1, kReflecting),
                  RuleProblem::None, RuleField::None},
        CheckCase{"OddOutgoingFlag", rule(80, 80, 8080, 1, 2, kReflecting), RuleProblem::None,
                  RuleField::None},
        CheckCase{"IncomingTrafficWithoutReflection", rule(80, 80, 8080, 1, kIncoming),
                  RuleProblem::None, RuleField::None},
        CheckCase{"ReflectionOfIncomingTraffic", rule(80, 80, 8080, 1, kIncoming, kReflecting),
                  RuleProblem::ReflectionOfIncomingTraffic, RuleField::Reflection},
        CheckCase{"OddReflectionFlag", rule(80, 80, 8080, 1, kIncoming, 7),
                  RuleProblem::ReflectionOfIncomingTraffic, RuleField::Reflection},
        // The checks run in order: the range, what it translates to, reflection.
        CheckCase{"LastPortBelowFirstBeforeTheTranslatedRange", rule(100, 90, 65535, 0),
                  RuleProblem::LastPortBelowFirst, RuleField::LastPort},
        CheckCase{"LastPortBelowFirstBeforeReflection", rule(100, 90, 0, 1, kIncoming, kReflecting),
                  RuleProblem::LastPortBelowFirst, RuleField::LastPort},
        CheckCase{"TranslatedRangeBeforeReflection",
                  rule(1000, 1010, 65530, 0, kIncoming, kReflecting),
                  RuleProblem::TranslatedRangePastLastPort, RuleField::SinglePort}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(RuleCheckMessage, OnlyReflectionOfIncomingTrafficHasAMessage) {
    const struct {
        RuleProblem problem;
        std::optional<Message> message;
    } cases[] = {
        {RuleProblem::None, std::nullopt},
        // The editor shows a refused range by selecting its row, without a message.
        {RuleProblem::LastPortBelowFirst, std::nullopt},
        {RuleProblem::TranslatedRangePastLastPort, std::nullopt},
        {RuleProblem::ReflectionOfIncomingTraffic, messages::kReflectionIncomingUnsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.problem));
        EXPECT_EQ(messageFor(c.problem), c.message);
    }
    const Message warning = *messageFor(RuleProblem::ReflectionOfIncomingTraffic);
    EXPECT_EQ(warning.text, "Reflection for incoming traffic is not supported.");
    EXPECT_EQ(warning.kind, MessageKind::Warning);
}

}  // namespace
}  // namespace kestrun::rules
