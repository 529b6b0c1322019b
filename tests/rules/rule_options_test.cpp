// The options a rule may carry: sources read from and written as CIDR text,
// and the checks of the interface name and the name, each with its reason.
#include "rules/rule_options.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace kestrun::rules {
namespace {

// Fills the three fields without checking them, so a test can also build a network that must be
// refused. Bytes left out of the braces are zero: {198, 18} is 198.18.0.0. An IPv4 address takes
// the first 4 bytes of the array and leaves the other 12 zero.
SourceNetwork network(bool ipv6, std::array<std::uint8_t, 16> bytes, std::uint8_t prefix) {
    SourceNetwork source;
    source.ipv6 = ipv6;
    source.bytes = bytes;
    source.prefixLength = prefix;
    return source;
}

// One text that must be accepted, with the value it reads as and its canonical form. Text and
// canonical form differ where the input leaves out the prefix or spells an IPv6 address in a
// longer way.
struct TakenCase {
    const char* text;
    SourceNetwork network;
    const char* written;  // how it is written back
};

TEST(SourceNetworkText, ReadsAndWritesEveryForm) {
    const TakenCase cases[] = {
        {"198.18.0.2/32", network(false, {198, 18, 0, 2}, 32), "198.18.0.2/32"},
        {"198.18.0.2", network(false, {198, 18, 0, 2}, 32), "198.18.0.2/32"},
        {"198.18.0.0/15", network(false, {198, 18}, 15), "198.18.0.0/15"},
        {"0.0.0.0/0", network(false, {}, 0), "0.0.0.0/0"},
        {"10.0.0.0/8", network(false, {10}, 8), "10.0.0.0/8"},
        {"2001:db8::/32", network(true, {0x20, 0x01, 0x0d, 0xb8}, 32), "2001:db8::/32"},
        {"2001:DB8:0:0::5",
         network(true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 128),
         "2001:db8::5/128"},
        {"::/0", network(true, {}, 0), "::/0"},
        {"fe80::/10", network(true, {0xfe, 0x80}, 10), "fe80::/10"},
        // An IPv6 network wider than ::ffff:0:0/96 is no IPv4 network.
        {"::/64", network(true, {}, 64), "::/64"},
        {"::fffe:0:0/95", network(true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe}, 95),
         "::fffe:0:0/95"},
    };
    for (const TakenCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = parseSourceNetwork(c.text);
        // This must be an ASSERT: going on after a refusal would make the std::get below throw.
        // The streamed reason is evaluated on failure alone, when the variant does hold a string.
        ASSERT_TRUE(std::holds_alternative<SourceNetwork>(read)) << std::get<std::string>(read);
        EXPECT_EQ(std::get<SourceNetwork>(read), c.network);
        EXPECT_EQ(sourceNetworkText(c.network), c.written);
        EXPECT_EQ(sourceNetworkRefusal(c.network), "");
        // Reading the canonical form again must give the same network, so a source that is written
        // and read back does not change.
        EXPECT_EQ(parseSourceNetwork(c.written), read);
    }
}

// Holds C strings, so a case with a zero byte inside cannot go in such a table; it needs a string
// of explicit length and its own check.
struct RefusedCase {
    const char* text;
    const char* reason;
};

TEST(SourceNetworkText, RefusesWhatIsNoCanonicalNetworkWithItsReason) {
    const std::string form =
        " is not an address or network: write one such as 198.18.0.2, 198.18.0.0/15 or "
        "2001:db8::/32.";
    const std::string v4Prefix =
        " is not an address or network: the prefix of an IPv4 network "
        "is 0 to 32.";
    const std::string v6Prefix =
        " is not an address or network: the prefix of an IPv6 network "
        "is 0 to 128.";
    const std::pair<const char*, std::string> cases[] = {
        {"", "''" + form},
        {"/24", "'/24'" + form},
        {"example.org/24", "'example.org/24'" + form},
        {"198.18.0", "'198.18.0'" + form},
        {"198.18.0.256/32", "'198.18.0.256/32'" + form},
        {" 198.18.0.2", "' 198.18.0.2'" + form},
        {"fe80::1%lo/64", "'fe80::1%lo/64'" + form},
        {"198.18.0.0/33", "'198.18.0.0/33'" + v4Prefix},
        {"198.18.0.0/", "'198.18.0.0/'" + v4Prefix},
        {"198.18.0.0/-1", "'198.18.0.0/-1'" + v4Prefix},
        {"198.18.0.0/015", "'198.18.0.0/015'" + v4Prefix},
        {"198.18.0.0/ 15", "'198.18.0.0/ 15'" + v4Prefix},
        {"198.18.0.0/15/1", "'198.18.0.0/15/1'" + v4Prefix},
        {"198.18.0.0/4294967311", "'198.18.0.0/4294967311'" + v4Prefix},
        {"2001:db8::/129", "'2001:db8::/129'" + v6Prefix},
        {"2001:db8::/x", "'2001:db8::/x'" + v6Prefix},
        {"198.18.0.1/15",
         "'198.18.0.1/15' is not an address or network: bits past the first 15 are set; the "
         "network is 198.18.0.0/15."},
        {"198.19.0.0/15",
         "'198.19.0.0/15' is not an address or network: bits past the first 15 are set; the "
         "network is 198.18.0.0/15."},
        {"0.0.0.1/0",
         "'0.0.0.1/0' is not an address or network: bits past the first 0 are set; the network "
         "is 0.0.0.0/0."},
        {"2001:db8::1/127",
         "'2001:db8::1/127' is not an address or network: bits past the first 127 are set; the "
         "network is 2001:db8::/127."},
        {"::ffff:198.18.0.2",
         "'::ffff:198.18.0.2' is an IPv4 address written as IPv6: write it as 198.18.0.2."},
        {"::ffff:198.18.0.2/128",
         "'::ffff:198.18.0.2/128' is an IPv4 network written as IPv6: write it as "
         "198.18.0.2/32."},
        {"::ffff:198.18.0.0/111",
         "'::ffff:198.18.0.0/111' is an IPv4 network written as IPv6: write it as "
         "198.18.0.0/15."},
        {"::ffff:0:0/96",
         "'::ffff:0:0/96' is an IPv4 network written as IPv6: write it as 0.0.0.0/0."},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        const auto read = parseSourceNetwork(text);
        ASSERT_TRUE(std::holds_alternative<std::string>(read));
        EXPECT_EQ(std::get<std::string>(read), reason);
    }
    // A zero byte does not end the text.
    const std::string zero("198.18.0.2\0/8", 13);
    const auto read = parseSourceNetwork(zero);
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), "'" + zero + "'" + form);
}

// The same checks hold for networks made in code, as a file's bytes make them.
TEST(SourceNetworkText, NetworksMadeInCodeAreCheckedAlike) {
    const std::pair<SourceNetwork, std::string> cases[] = {
        {network(false, {198, 18, 0, 0}, 33),
         "'198.18.0.0/33' is not an address or network: the prefix of an IPv4 network is 0 to "
         "32."},
        {network(true, {0x20, 0x01}, 200),
         "'2001::/200' is not an address or network: the prefix of an IPv6 network is 0 to 128."},
        {network(false, {198, 18, 0, 0, 1}, 15),
         "'198.18.0.0/15' is not an address or network: an IPv4 address has 4 bytes."},
        {network(false, {198, 18, 0, 1}, 31),
         "'198.18.0.1/31' is not an address or network: bits past the first 31 are set; the "
         "network is 198.18.0.0/31."},
        {network(true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 0}, 104),
         "'::ffff:10.0.0.0/104' is an IPv4 network written as IPv6: write it as 10.0.0.0/8."},
    };
    for (const auto& [source, reason] : cases) {
        SCOPED_TRACE(reason);
        EXPECT_EQ(sourceNetworkRefusal(source), reason);
        RuleOptions options;
        // The bad source comes second, after a good one, so a check that stopped at the first
        // source would fail here. The reason must come through unchanged.
        options.sources = {network(false, {198, 18, 0, 2}, 32), source};
        EXPECT_EQ(ruleOptionsRefusal(options), reason);
    }
}

TEST(InterfaceName, TakesLinuxInterfaceNamesAndSaysWhyNotOthers) {
    // The empty name passes, as options without an interface need. Two of the names are exactly 15
    // bytes long, the limit on Linux, where the 16 byte name buffer includes the ending zero.
    // Three dots are an ordinary name, unlike one or two.
    for (const char* name : {"", "eth0", "lo", "wlp3s0", "br-1a2b3c4d5e6f", "vlan.10", "...",
                             "\xc3\xa9th0", "123456789012345"}) {
        EXPECT_EQ(interfaceNameRefusal(name), "") << name;
    }
    // The limit counts bytes, not characters: the second case is 8 characters of 2 bytes, so 16
    // bytes, and is refused.
    const RefusedCase cases[] = {
        {"1234567890123456",
         "'1234567890123456' is not an interface name: it is at most 15 "
         "bytes long."},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         "'\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9' is not an interface "
         "name: it is at most 15 bytes long."},
        {".", "'.' is not an interface name: '.' and '..' name no interface."},
        {"..", "'..' is not an interface name: '.' and '..' name no interface."},
        {"eth/0", "'eth/0' is not an interface name: it may not hold '/'."},
        {"/", "'/' is not an interface name: it may not hold '/'."},
        {"eth0:1", "'eth0:1' is not an interface name: it may not hold ':'."},
        {"eth 0", "'eth 0' is not an interface name: it may not hold white space or a zero byte."},
        {"eth0\n",
         "'eth0\n' is not an interface name: it may not hold white space or a zero "
         "byte."},
        {"\teth0",
         "'\teth0' is not an interface name: it may not hold white space or a zero "
         "byte."},
    };
    for (const RefusedCase& c : cases) EXPECT_EQ(interfaceNameRefusal(c.text), c.reason) << c.text;
    // The view is given its length of 4, because as a C string it would end at "eth", which is a
    // good name. The expected text is joined around a '\0' character for the same reason.
    EXPECT_EQ(interfaceNameRefusal(std::string_view("eth\0", 4)),
              std::string("'eth") + '\0' +
                  "' is not an interface name: it may not hold white space or a zero byte.");
}

TEST(RuleName, TakesUpTo64CharactersOfUtf8WithoutControlCharacters) {
    const std::string e = "\xc3\xa9";             // é, 2 bytes
    const std::string euro = "\xe2\x82\xac";      // €, 3 bytes
    const std::string clef = "\xf0\x9d\x84\x9e";  // U+1D11E, 4 bytes
    // 64 characters of 4 bytes make 256 bytes, which shows that the limit on a rule's name counts
    // code points, unlike that on the interface name.
    std::string longest;
    for (int i = 0; i < 64; ++i) longest += clef;
    // These include edges of the accepted range: U+FFFF, U+10FFFF as the last code point there is,
    // and U+00A0, which comes right after the last control character, U+009F. Spaces at the ends
    // are accepted too.
    for (const std::string& name :
         {std::string(), std::string("Web server"), e + "t" + e, euro + " 5", longest,
          std::string(64, 'x'), std::string("  spaces  "), std::string("\xef\xbf\xbf"),
          std::string("\xf4\x8f\xbf\xbf"), std::string("\xc2\xa0")}) {
        EXPECT_EQ(ruleNameRefusal(name), "") << name;
    }
    const std::string invalid = "The name is not valid UTF-8 text.";
    const std::string control =
        "A name may not hold control characters such as tabs or line breaks.";
    // Both names that are too long are reported as 65, though one has 65 bytes and the other 258.
    // Control characters cover U+007F and the range up to U+009F as well as those below the space;
    // the two byte ones are valid UTF-8, so they get the control reason and not the invalid one.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(65, 'x'), "A name is at most 64 characters; this one has 65."},
        {longest + e, "A name is at most 64 characters; this one has 65."},
        {"\xff", invalid},
        {"\xc3", invalid},                  // cut short
        {"a\xa9", invalid},                 // a lone continuation byte
        {"\xc0\xaf", invalid},              // an overlong '/'
        {"\xe0\x80\xaf", invalid},          // overlong in three bytes
        {"\xf0\x80\x80\xaf", invalid},      // overlong in four bytes
        {"\xed\xa0\x80", invalid},          // a surrogate, U+D800
        {"\xf4\x90\x80\x80", invalid},      // U+110000
        {"\xf8\x88\x80\x80\x80", invalid},  // five bytes
        {"\xe2\x82", invalid},
        {"tab\there", control},
        {"line\n", control},
        {std::string("zero\0", 5), control},
        {"\x7f", control},
        {"\xc2\x85", control},  // U+0085, next line
        {"\xc2\x9f", control},
    };
    for (const auto& [name, reason] : cases) EXPECT_EQ(ruleNameRefusal(name), reason) << name;
}

TEST(RuleOptionsCheck, EmptyOptionsAreNoneAndEveryFieldIsChecked) {
    RuleOptions options;
    EXPECT_TRUE(options.empty());
    EXPECT_EQ(ruleOptionsRefusal(options), "");
    // Each of these sets a single field, so empty() must look at all four to pass.
    for (RuleOptions one : {RuleOptions{{network(false, {198, 18, 0, 2}, 32)}, "", "", false},
                            RuleOptions{{}, "eth0", "", false}, RuleOptions{{}, "", "web", false},
                            RuleOptions{{}, "", "", true}}) {
        EXPECT_FALSE(one.empty());
        EXPECT_EQ(ruleOptionsRefusal(one), "");
    }

    // The list may be filled to the limit, and repeats of one network are accepted but still
    // count.
    options.sources.assign(kMaxSources, network(true, {0x20, 0x01, 0x0d, 0xb8}, 32));
    EXPECT_EQ(ruleOptionsRefusal(options), "");
    // The 65th source is good in itself, so the refusal comes from the count.
    options.sources.push_back(network(false, {198, 18, 0, 0}, 15));
    EXPECT_EQ(ruleOptionsRefusal(options),
              "A rule takes connections from at most 64 addresses and networks; this one lists "
              "65.");
    // Back to 64 sources, so that the interface name is the one thing left to refuse.
    options.sources.pop_back();
    options.interfaceName = "eth 0";
    EXPECT_EQ(ruleOptionsRefusal(options),
              "'eth 0' is not an interface name: it may not hold white space or a zero byte.");
    // The interface name is made good again before the name is spoiled, so the reason below can
    // come from the name alone.
    options.interfaceName = "eth0";
    options.name = "\xff";
    EXPECT_EQ(ruleOptionsRefusal(options), "The name is not valid UTF-8 text.");
}

}  // namespace
}  // namespace kestrun::rules
