// The list's texts of rules that go to another computer.
#include <gtest/gtest.h>

#include "rules/rule_text.h"

namespace kestrun::rules {
namespace {

// The incoming range is always 8080 to 8089, ten ports, so a translated range must end nine above
// its first port: 9000 gives 9009. With single set to 1, the expected text is the first translated
// port alone.
ForwardingRule portRule(std::uint16_t to, std::uint8_t single) {
    ForwardingRule r;
    r.ruleId = 12;
    r.outgoing = 0;
    r.isTcp = 1;
    r.firstPort = 8080;
    r.lastPort = 8089;
    r.translateFirstPort = to;
    r.singlePort = single;
    return r;
}

struct AddressCase {
    const char* name;
    ForwardingRule rule;
    std::optional<TargetAddress> address;
    const char* translateTo;
};

// Names the case in GoogleTest's failure output, in place of a dump of its fields.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class AddressColumnTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressColumnTest, TheAddressStandsBeforeTheTranslatedPorts) {
    const AddressCase& c = GetParam();
    EXPECT_EQ(ruleColumnText(c.rule, c.address, RuleColumn::TranslateTo), c.translateTo);
    // Every other column reads as without the address.
    for (RuleColumn column :
         {RuleColumn::Enabled, RuleColumn::Id, RuleColumn::ApplyToTraffic, RuleColumn::Protocol,
          RuleColumn::DstPortRange, RuleColumn::Reflection, RuleColumn::Delete}) {
        // The overload without an address serves as the reference, so this holds whatever wording
        // those columns use.
        EXPECT_EQ(ruleColumnText(c.rule, c.address, column), ruleColumnText(c.rule, column));
    }
}

// The last row ends at 65530 + 9 = 65539, past the 16-bit limit, and expects that number written
// out without wrapping. Its address is link-local, which parseTargetAddress refuses, so
// readTargetAddress supplies it.
INSTANTIATE_TEST_SUITE_P(
    Rows, AddressColumnTest,
    ::testing::Values(AddressCase{"NoAddress", portRule(80, 1), std::nullopt, "80"},
                      AddressCase{"Ipv4SinglePort", portRule(80, 1),
                                  parseTargetAddress("192.168.1.5"), "192.168.1.5 : 80"},
                      AddressCase{"Ipv4Range", portRule(9000, 0), parseTargetAddress("10.0.0.1"),
                                  "10.0.0.1 : 9000 - 9009"},
                      // IPv6 in its short form, in brackets so its colons stand apart.
                      AddressCase{"Ipv6SinglePort", portRule(80, 1),
                                  parseTargetAddress("2001:0db8:0:0:0:0:0:0005"),
                                  "[2001:db8::5] : 80"},
                      AddressCase{"Ipv6Range", portRule(65530, 0), readTargetAddress("fe80::1"),
                                  "[fe80::1] : 65530 - 65539"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace kestrun::rules
