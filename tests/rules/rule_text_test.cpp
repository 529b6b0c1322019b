/*
 * Checks the text of the rule list's columns against literal strings, for rules shown without a
 * target address. One parameterised test serves all rows: a row pairs a rule, built field by
 * field, with the texts it must give. The id is checked against the rule itself, and the two
 * columns without text must be empty in every row.
 */
#include "rules/rule_text.h"

#include <gtest/gtest.h>

namespace kestrun::rules {
namespace {

struct RowCase {
    const char* name;
    ForwardingRule rule;
    const char* direction;
    const char* protocol;
    const char* dstRange;
    const char* translateTo;
    const char* reflection;
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

// Neighbouring integer parameters convert to one another silently, so swapped arguments still
// compile. Read rule(2, 1, 0, 5000, 5009, 6000, 0, 1) as id 2, outgoing, not TCP, ports 5000 to
// 5009 translated from 6000 on, not a single port, with reflection.
ForwardingRule rule(std::uint32_t id, std::uint8_t outgoing, std::uint8_t tcp, std::uint16_t first,
                    std::uint16_t last, std::uint16_t to, std::uint8_t single,
                    std::uint8_t reflection) {
    ForwardingRule r;
    r.ruleId = id;
    r.outgoing = outgoing;
    r.isTcp = tcp;
    r.firstPort = first;
    r.lastPort = last;
    r.translateFirstPort = to;
    r.singlePort = single;
    r.reflection = reflection;
    return r;
}

class RuleRowTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(RuleRowTest, ShowsTheColumnsOfTheRuleList) {
    const RowCase& c = GetParam();
    // The id must print as unsigned: the row with 4294967295 would read -1 if the text went
    // through a signed 32-bit value.
    EXPECT_EQ(ruleColumnText(c.rule, RuleColumn::Id), std::to_string(c.rule.ruleId));
    EXPECT_EQ(ruleColumnText(c.rule, RuleColumn::ApplyToTraffic), c.direction);
    EXPECT_EQ(ruleColumnText(c.rule, RuleColumn::Protocol), c.protocol);
    EXPECT_EQ(ruleColumnText(c.rule, RuleColumn::DstPortRange), c.dstRange);
    EXPECT_EQ(ruleColumnText(c.rule, RuleColumn::TranslateTo), c.translateTo);
    EXPECT_EQ(ruleColumnText(c.rule, RuleColumn::Reflection), c.reflection);
    EXPECT_EQ(ruleColumnText(c.rule, RuleColumn::Enabled), "");
    EXPECT_EQ(ruleColumnText(c.rule, RuleColumn::Delete), "");
}

// The target range ends at to + (last - first), computed in 32 bits. That gives 65530 + 10 =
// 65540, and 100 + (9 - 10) = 99 for a reversed range. With 5 + (0 - 10) the result drops below
// zero and reads 2^32 - 5 = 4294967291.
INSTANTIATE_TEST_SUITE_P(
    Rows, RuleRowTest,
    ::testing::Values(RowCase{"IncomingSinglePort", rule(1, 0, 1, 8080, 8080, 80, 1, 0), "Incoming",
                              "TCP", "8080 - 8080", "80", "No"},
                      RowCase{"OutgoingRangeWithReflection", rule(2, 1, 0, 5000, 5009, 6000, 0, 1),
                              "Outgoing", "UDP", "5000 - 5009", "6000 - 6009", "Yes"},
                      // Flags from a file count as set whatever their non-zero value.
                      RowCase{"OddFlagBytes", rule(3, 0x80, 0xFF, 1, 2, 10, 0, 7), "Outgoing",
                              "TCP", "1 - 2", "10 - 11", "Yes"},
                      // The end of the target range is not wrapped to 16 bits.
                      RowCase{"RangePastTheLastPort", rule(4, 1, 1, 0, 10, 65530, 0, 0), "Outgoing",
                              "TCP", "0 - 10", "65530 - 65540", "No"},
                      // A reversed range from a file prints as unsigned 32-bit arithmetic gives it.
                      RowCase{"ReversedRange", rule(4294967295u, 1, 1, 10, 9, 100, 0, 0),
                              "Outgoing", "TCP", "10 - 9", "100 - 99", "No"},
                      RowCase{"ReversedRangeBelowZero", rule(6, 1, 1, 10, 0, 5, 0, 0), "Outgoing",
                              "TCP", "10 - 0", "5 - 4294967291", "No"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace kestrun::rules
