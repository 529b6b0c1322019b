// The options a RuleSet keeps beside its rules by position.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rules/rule_set.h"
#include "support/allocation_probe.h"

namespace kestrun::rules {
namespace {

// Both ends of the range take the one port, so a rule made with 80 differs from one left at 0 in
// its contents but not in its id.
ForwardingRule ruleWithId(std::uint32_t id, std::uint16_t port = 0) {
    ForwardingRule rule;
    rule.ruleId = id;
    rule.firstPort = port;
    rule.lastPort = port;
    return rule;
}

RuleSet setOf(std::initializer_list<std::uint32_t> ids) {
    RuleSet set;
    for (std::uint32_t id : ids) set.append(ruleWithId(id));
    return set;
}

RuleOptions named(const char* name) {
    RuleOptions options;
    options.name = name;
    return options;
}

// Sets two fields at once, so a comparison notices when either is lost.
RuleOptions onInterface(const char* interfaceName) {
    RuleOptions options;
    options.interfaceName = interfaceName;
    options.keepClientAddress = true;
    return options;
}

TEST(RuleSetOptions, OptionsStayWithTheirRules) {
    RuleSet set = setOf({1, 2, 3});
    EXPECT_FALSE(set.hasOptions());
    ASSERT_TRUE(set.setOptionsAt(1, named("second")));
    // Three rules fill positions 0 to 2, so 3 is refused here; the append below creates that
    // position and brings its own options.
    EXPECT_FALSE(set.setOptionsAt(3, named("none")));
    ASSERT_TRUE(set.append(ruleWithId(4), std::nullopt, onInterface("eth0")));
    set.append(ruleWithId(5));
    EXPECT_TRUE(set.hasOptions());
    EXPECT_EQ(set.optionsAt(0), RuleOptions{});
    EXPECT_EQ(set.optionsAt(1), named("second"));
    EXPECT_EQ(set.optionsAt(3), onInterface("eth0"));
    EXPECT_EQ(set.optionsAt(4), RuleOptions{});
    // Reading past the end gives empty options instead of failing.
    EXPECT_EQ(set.optionsAt(9), RuleOptions{});

    // Replacing and switching keep them; removing moves the later ones up.
    ASSERT_TRUE(set.replaceAt(1, ruleWithId(2, 80)));
    ASSERT_TRUE(set.toggleEnabledAt(1));
    ASSERT_TRUE(set.replaceById(2, ruleWithId(2, 81)));
    ASSERT_TRUE(set.toggleEnabled(2));
    EXPECT_EQ(set.optionsAt(1), named("second"));
    // Rules 2 to 5 remain, so "second" moves from position 1 to 0 and "eth0" from 3 to 2.
    ASSERT_TRUE(set.removeAt(0));
    EXPECT_EQ(set.optionsAt(0), named("second"));
    EXPECT_EQ(set.optionsAt(2), onInterface("eth0"));
    ASSERT_TRUE(set.removeById(2));
    EXPECT_EQ(set.optionsAt(0), RuleOptions{});
    EXPECT_EQ(set.optionsAt(1), onInterface("eth0"));
    EXPECT_EQ(set.size(), 3u);

    set.clear();
    EXPECT_FALSE(set.hasOptions());
    // The new rule takes position 0, which held options before, and must not inherit them.
    set.append(ruleWithId(6));
    EXPECT_EQ(set.optionsAt(0), RuleOptions{});
}

TEST(RuleSetOptions, OptionsARuleMayNotCarryAreRefusedAndChangeNothing) {
    RuleSet set = setOf({1});
    ASSERT_TRUE(set.setOptionsAt(0, named("kept")));
    RuleOptions tooMany;
    tooMany.sources.resize(kMaxSources + 1);
    // A name with a control character, an interface name with a space and one source above the
    // limit each have to fail through both ways in.
    for (const RuleOptions& bad : {named("\t"), onInterface("eth 0"), tooMany}) {
        EXPECT_FALSE(set.setOptionsAt(0, bad));
        EXPECT_FALSE(set.append(ruleWithId(2), std::nullopt, bad));
    }
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(set.optionsAt(0), named("kept"));
}

// Equal whatever the storage: options cleared again are none, and a set
// whose rules never had any holds nothing for them.
TEST(RuleSetOptions, EqualityComparesOptionsAndUnusedOnesCostNothing) {
    RuleSet set = setOf({1, 2});
    // Room for the third rule is made before the probe opens; otherwise growing the rule storage
    // could count as an allocation.
    set.reserve(4);
    {
        kestrun::testing::AllocationProbe probe;
        EXPECT_TRUE(set.setOptionsAt(1, RuleOptions{}));
        EXPECT_TRUE(set.append(ruleWithId(3), std::nullopt, RuleOptions{}));
        // Back to two rules, so the comparison after the probe closes can expect the starting set.
        set.removeAt(2);
        EXPECT_EQ(probe.count(), 0u);
    }
    EXPECT_EQ(set, setOf({1, 2}));

    ASSERT_TRUE(set.setOptionsAt(1, named("web")));
    EXPECT_NE(set, setOf({1, 2}));
    RuleSet other = setOf({1, 2});
    // Differs in case alone: names are compared exactly.
    ASSERT_TRUE(other.setOptionsAt(1, named("Web")));
    EXPECT_NE(set, other);
    ASSERT_TRUE(other.setOptionsAt(1, named("web")));
    EXPECT_EQ(set, other);

    ASSERT_TRUE(set.setOptionsAt(1, RuleOptions{}));
    EXPECT_FALSE(set.hasOptions());
    EXPECT_EQ(set, setOf({1, 2}));
    // Both operand orders are tried, since one set had options and the other never did.
    EXPECT_EQ(setOf({1, 2}), set);
}

}  // namespace
}  // namespace kestrun::rules
