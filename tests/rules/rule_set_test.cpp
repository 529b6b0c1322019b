/*
 * Checks the rule set's edits by id and by position, the counter that gives new rules their ids,
 * and the target addresses kept beside the rules. Most tests build a small set with setOf, change
 * it, then read back ids, ports or addresses to see that the neighbouring rules stayed as they
 * were. The id counter is shared by the whole process, so the fixture sets it before each of its
 * tests. Address parsing is tested by itself first, and the last test then attaches parsed
 * addresses to rules.
 */
#include "rules/rule_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace kestrun::rules {
namespace {

ForwardingRule ruleWithId(std::uint32_t id, std::uint16_t port = 0) {
    ForwardingRule rule;
    rule.ruleId = id;
    rule.firstPort = port;
    rule.lastPort = port;
    return rule;
}

// Appends in list order, so an entry's place in the list is its position in the set; repeated ids
// are kept.
RuleSet setOf(std::initializer_list<ForwardingRule> rules) {
    RuleSet set;
    for (const ForwardingRule& rule : rules) set.append(rule);
    return set;
}

// Reduces a set to its ids in order, so one comparison shows both which rules are left and how
// they are arranged.
std::vector<std::uint32_t> idsOf(const RuleSet& set) {
    std::vector<std::uint32_t> ids;
    for (const ForwardingRule& rule : set) ids.push_back(rule.ruleId);
    return ids;
}

class RuleSetTest : public ::testing::Test {
  protected:
    // The counter outlives a test, so without this the expected ids would depend on which tests
    // ran before.
    void SetUp() override { setNextRuleId(1); }
};

TEST_F(RuleSetTest, NewRulesHaveTheDefaultsAndConsecutiveIds) {
    ForwardingRule first = makeNewRule();
    ForwardingRule second = makeNewRule();

    ForwardingRule expected;
    expected.ruleId = 1;
    expected.isTcp = 1;
    expected.singlePort = 1;
    expected.outgoing = 1;
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second.ruleId, 2u);
    // Reading the counter does not use up an id: it stands at 3 after 1 and 2 were given out.
    EXPECT_EQ(nextRuleId(), 3u);
}

TEST_F(RuleSetTest, DeletedIdsAreNotGivenOutAgain) {
    RuleSet set;
    set.append(makeNewRule());
    set.append(makeNewRule());
    ASSERT_TRUE(set.removeById(2));
    // Id 2 is free again in the set, yet the counter has moved on to 3; reusing 2 would fail here.
    EXPECT_EQ(makeNewRule().ruleId, 3u);
}

TEST_F(RuleSetTest, RemovingClosesTheGapAndKeepsTheOrder) {
    RuleSet only = setOf({ruleWithId(1)});
    EXPECT_TRUE(only.removeById(1));
    EXPECT_TRUE(only.empty());

    RuleSet three = setOf({ruleWithId(1), ruleWithId(2), ruleWithId(3)});
    EXPECT_TRUE(three.removeById(1));
    EXPECT_EQ(idsOf(three), (std::vector<std::uint32_t>{2, 3}));

    // An unknown id returns false and leaves the order as it was.
    EXPECT_FALSE(three.removeById(9));
    EXPECT_EQ(idsOf(three), (std::vector<std::uint32_t>{2, 3}));
}

TEST_F(RuleSetTest, DuplicateIdsFindTheFirstButReplaceAll) {
    RuleSet set = setOf({ruleWithId(5, 100), ruleWithId(7, 200), ruleWithId(5, 300)});

    EXPECT_EQ(set.findById(5), 0u);
    EXPECT_EQ(set.findById(7), 1u);
    EXPECT_EQ(set.findById(8), std::nullopt);

    ForwardingRule replacement = ruleWithId(5, 4242);
    replacement.reserved = 0x5A;
    // Both rules with id 5 are overwritten, at positions 0 and 2, while id 7 between them keeps
    // port 200.
    EXPECT_TRUE(set.replaceById(5, replacement));
    EXPECT_EQ(set[0], replacement);
    EXPECT_EQ(set[1].firstPort, 200);
    EXPECT_EQ(set[2], replacement);
    EXPECT_FALSE(set.replaceById(8, replacement));

    // Unlike replacing, removing takes the first match alone: 5, 7, 5 becomes 7, 5.
    EXPECT_TRUE(set.removeById(5));
    EXPECT_EQ(idsOf(set), (std::vector<std::uint32_t>{7, 5}));
}

TEST_F(RuleSetTest, ToggleFlipsTheFirstMatchAndTreatsAnyNonZeroAsOn) {
    ForwardingRule odd = ruleWithId(4);
    odd.enabled = 2;  // as a rule file may hold it
    RuleSet set = setOf({odd, ruleWithId(4)});

    EXPECT_TRUE(set.toggleEnabled(4));
    // A stored 2 counts as on and goes to 0; the next toggle gives 1, so the original 2 does not
    // come back.
    EXPECT_EQ(set[0].enabled, 0);
    EXPECT_EQ(set[1].enabled, 0);
    EXPECT_TRUE(set.toggleEnabled(4));
    EXPECT_EQ(set[0].enabled, 1);
    EXPECT_FALSE(set.toggleEnabled(99));
}

TEST_F(RuleSetTest, OperationsByPositionActOnThatRuleAloneWhateverItsId) {
    // All three rules share id 5, so an operation that looked the rule up by id would hit position
    // 0 and fail the checks.
    RuleSet set = setOf({ruleWithId(5, 100), ruleWithId(5, 200), ruleWithId(5, 300)});

    EXPECT_TRUE(set.toggleEnabledAt(1));
    EXPECT_EQ(set[0].enabled, 0);
    EXPECT_EQ(set[1].enabled, 1);
    EXPECT_EQ(set[2].enabled, 0);

    const ForwardingRule replacement = ruleWithId(5, 4242);
    EXPECT_TRUE(set.replaceAt(2, replacement));
    EXPECT_EQ(set[0].firstPort, 100);
    EXPECT_EQ(set[1].firstPort, 200);
    EXPECT_EQ(set[2], replacement);

    EXPECT_TRUE(set.removeAt(1));
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].firstPort, 100);
    EXPECT_EQ(set[1].firstPort, 4242);

    // With two rules left, position 2 is just past the end, and each operation must refuse it
    // without changing the set.
    EXPECT_FALSE(set.removeAt(2));
    EXPECT_FALSE(set.replaceAt(2, replacement));
    EXPECT_FALSE(set.toggleEnabledAt(2));
    EXPECT_EQ(set.size(), 2u);
}

struct NewIdCase {
    const char* name;
    std::vector<std::uint32_t> ids;  // the rules already in the set
    // Replaces the fixture's starting value of 1 before the new rule is made.
    std::uint32_t counter;
    std::uint32_t expected;
};

// GoogleTest finds this by argument type and prints the case's name instead of its raw contents.
void PrintTo(const NewIdCase& c, std::ostream* os) { *os << c.name; }

class NewIdTest : public RuleSetTest, public ::testing::WithParamInterface<NewIdCase> {};

TEST_P(NewIdTest, ANewRuleTakesTheCounterOrTheNextIdNoRuleHas) {
    const NewIdCase& c = GetParam();
    RuleSet set;
    for (const std::uint32_t id : c.ids) set.append(ruleWithId(id));
    setNextRuleId(c.counter);

    const ForwardingRule fresh = makeNewRule(set);
    EXPECT_EQ(fresh.ruleId, c.expected);
    // The counter ends one past the id given, even when ids in use were skipped. This has to be
    // read before the plain makeNewRule() below advances it again.
    EXPECT_EQ(nextRuleId(), c.expected + 1);
    ForwardingRule defaults = makeNewRule();
    // The second rule got a later id; with the ids made equal, the comparison covers the remaining
    // fields.
    defaults.ruleId = fresh.ruleId;
    EXPECT_EQ(fresh, defaults) << "the defaults of the New command";
}

// In PastIdsInUse the counter starts at 5, finds 5 and 6 taken and stops at 7, below the 8 in use.
// In the last case it passes 0xFFFFFFFE and 0xFFFFFFFF, wraps, skips 0, finds 1 and 2 taken and
// gives 3.
INSTANTIATE_TEST_SUITE_P(
    Ids, NewIdTest,
    ::testing::Values(
        NewIdCase{"AnEmptySet", {}, 1, 1}, NewIdCase{"AfterTheLargestId", {3, 9, 4}, 10, 10},
        NewIdCase{"PastIdsInUse", {5, 6, 8}, 5, 7},
        NewIdCase{"PastTheTopIdsInUse", {0x7FFFFFFFu, 0x80000000u}, 0x80000000u, 0x80000001u},
        NewIdCase{"NeverZero", {}, 0, 1},
        NewIdCase{"RoundPastTheTopAndZero", {0xFFFFFFFEu, 0xFFFFFFFFu, 1, 2}, 0xFFFFFFFEu, 3}),
    [](const ::testing::TestParamInfo<NewIdCase>& param) { return param.param.name; });

TEST_F(RuleSetTest, ClearDropsEverything) {
    RuleSet set = setOf({ruleWithId(1), ruleWithId(2)});
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(set.findById(1), std::nullopt);
}

// --- target addresses ---------------------------------------------------------

TargetAddress address(const char* text) {
    const std::optional<TargetAddress> parsed = parseTargetAddress(text);
    // An ASSERT cannot be used in a function that returns a value, so a bad text is recorded as a
    // failure and a default address lets the test run on.
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(TargetAddress{});
}

TEST(TargetAddressText, ParsesAndWritesBothFamilies) {
    struct Case {
        const char* text;
        bool ipv6;
        const char* written;
    };
    // The written form is lower case with the longest run of zeros shortened: in
    // 2001:db8:0:1:0:0:0:1 the last three zeros become "::" and the single one stays.
    for (const Case& c :
         {Case{"192.168.1.5", false, "192.168.1.5"}, Case{"198.18.2.2", false, "198.18.2.2"},
          Case{"2001:db8::5", true, "2001:db8::5"},
          Case{"2001:DB8:0:0:0:0:0:5", true, "2001:db8::5"},
          Case{"2001:db8:0:1:0:0:0:1", true, "2001:db8:0:1::1"}}) {
        const std::optional<TargetAddress> parsed = parseTargetAddress(c.text);
        // Stops before the dereferences below when nothing was parsed.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->ipv6, c.ipv6) << c.text;
        EXPECT_EQ(targetAddressText(*parsed), c.written) << c.text;
    }
    for (const char* bad :
         {"", "192.168.1", "192.168.1.256", "1.2.3.4.5", "example.org", "2001:db8::5::1",
          " 192.168.1.5", "192.168.1.5/24", "fe80::1%eth0",
          // No one computer: unspecified, multicast, broadcast, and the others
          // target_address_test.cpp holds.
          "0.0.0.0", "::", "224.0.0.1", "239.255.255.250", "ff02::1", "255.255.255.255",
          "127.0.0.1", "::1", "169.254.1.1", "fe80::1", "0.0.0.1", "240.0.0.1",
          "::ffff:198.18.0.1"}) {
        EXPECT_EQ(parseTargetAddress(bad), std::nullopt) << bad;
    }
}

TEST_F(RuleSetTest, AddressesStayWithTheirRulesAndCostNothingUnused) {
    RuleSet set = setOf({ruleWithId(1), ruleWithId(2), ruleWithId(3)});
    EXPECT_FALSE(set.hasAddresses());
    EXPECT_TRUE(set.setAddressAt(2, std::nullopt));  // clearing none stores nothing
    EXPECT_EQ(set, setOf({ruleWithId(1), ruleWithId(2), ruleWithId(3)}));

    ASSERT_TRUE(set.setAddressAt(1, address("192.168.1.5")));
    // Position 3 does not exist until the append below, which stores its address together with the
    // rule.
    EXPECT_FALSE(set.setAddressAt(3, address("192.168.1.5")));
    set.append(ruleWithId(4), address("2001:db8::5"));
    EXPECT_TRUE(set.hasAddresses());
    EXPECT_EQ(set.addressAt(0), std::nullopt);
    EXPECT_EQ(set.addressAt(1), address("192.168.1.5"));
    EXPECT_EQ(set.addressAt(3), address("2001:db8::5"));
    EXPECT_EQ(set.addressAt(9), std::nullopt);

    // Replacing and switching keep it; removing moves the later ones up.
    ASSERT_TRUE(set.replaceAt(1, ruleWithId(2, 80)));
    ASSERT_TRUE(set.toggleEnabledAt(1));
    EXPECT_EQ(set.addressAt(1), address("192.168.1.5"));
    // Rules and addresses must shift together: the addresses at 1 and 3 are now at 0 and 2.
    ASSERT_TRUE(set.removeAt(0));
    EXPECT_EQ(idsOf(set), (std::vector<std::uint32_t>{2, 3, 4}));
    EXPECT_EQ(set.addressAt(0), address("192.168.1.5"));
    EXPECT_EQ(set.addressAt(2), address("2001:db8::5"));
    ASSERT_TRUE(set.removeById(2));
    EXPECT_EQ(set.addressAt(0), std::nullopt);
    EXPECT_EQ(set.addressAt(1), address("2001:db8::5"));

    // Equal sets whatever their storage: addresses cleared again are none.
    ASSERT_TRUE(set.setAddressAt(1, std::nullopt));
    EXPECT_FALSE(set.hasAddresses());
    // Rules 3 and 4 are what both removals left; the one whose port was changed to 80 is gone, so
    // plain port 0 rules match.
    RuleSet plain = setOf({ruleWithId(3), ruleWithId(4)});
    EXPECT_EQ(set, plain);
    // The rules are still the same in both sets, so the address alone makes them unequal.
    ASSERT_TRUE(plain.setAddressAt(0, address("192.168.1.5")));
    EXPECT_NE(set, plain);
    set.clear();
    EXPECT_FALSE(set.hasAddresses());
}

}  // namespace
}  // namespace kestrun::rules
