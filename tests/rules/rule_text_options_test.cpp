// The words for a rule's options.
#include <gtest/gtest.h>

#include <variant>

#include "rules/rule_text.h"

namespace kestrun::rules {
namespace {

// Throws std::bad_variant_access when the text does not parse to a network, so a mistyped case
// fails the test instead of comparing a wrong value.
SourceNetwork source(const char* text) { return std::get<SourceNetwork>(parseSourceNetwork(text)); }

struct OptionsTextCase {
    const char* name;
    RuleOptions options;
    const char* text;
};

TEST(RuleOptionsText, NamesEachFieldThatIsNotEmptyInItsOrder) {
    // The braces fill sources, interface name, name and the keep flag in that order. The name
    // never reaches the text, as NameOnly and All show. Sources are joined by commas and the parts
    // by semicolons, and a lone IPv4 address is written with /32.
    const OptionsTextCase cases[] = {
        {"None", {}, ""},
        {"NameOnly", {{}, "", "Web server", false}, ""},
        {"OneSource", {{source("198.18.0.2")}, "", "", false}, "from 198.18.0.2/32"},
        {"Sources",
         {{source("198.18.0.2"), source("2001:DB8::/32"), source("::/0")}, "", "", false},
         "from 198.18.0.2/32, 2001:db8::/32, ::/0"},
        {"Interface", {{}, "eth0", "", false}, "on eth0"},
        {"Keep", {{}, "", "", true}, "keeps the client's address"},
        {"All",
         {{source("198.18.0.0/15")}, "wlp3s0", "x", true},
         "from 198.18.0.0/15; on wlp3s0; keeps the client's address"},
        {"InterfaceAndKeep", {{}, "br0", "", true}, "on br0; keeps the client's address"},
    };
    for (const OptionsTextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ruleOptionsText(c.options), c.text);
    }
    // Each part's own function also gives an empty text when there is nothing to say.
    EXPECT_EQ(sourcesText({}), "");
    EXPECT_EQ(interfaceText(""), "");
    EXPECT_EQ(keepClientAddressText(false), "");
}

}  // namespace
}  // namespace kestrun::rules
