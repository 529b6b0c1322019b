// The rule options from a terminal: add's --from, --interface, --name and
// --keep-client-address, set (the rule of a name changed or added), and show,
// as lines and as JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands.h"
#include "cli/json_reader.h"
#include "kestrunctl_run.h"
#include "rules/rule_file.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"

namespace kestrun::cli {
namespace {

using kestrun::testing::JsonReader;
using kestrun::testing::JsonValue;
using kestrun::testing::readBytes;
using kestrun::testing::rule;
using kestrun::testing::TempDir;
using rules::RuleOptions;
using rules::RuleSet;
using rules::SourceNetwork;
using rules::TargetAddress;

using kestrun::testing::CommandResult;
using kestrun::testing::run;
using kestrun::testing::withArgs;

// The line break is kept, so a comparison also fixes where the line ends. Without one, npos + 1
// wraps to 0 and the result is empty, which fails against any expected line.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// Options for tests, written as the fields that matter.
struct OptionFields {
    // Each field has a default, so a case names only what it sets. Designated initializers have to
    // follow the order of declaration: sources, interfaceName, name, keepClientAddress.
    std::vector<rules::SourceNetwork> sources = {};
    std::string interfaceName = "";
    std::string name = "";
    bool keepClientAddress = false;
};

// Takes the fields by value and moves them out, so a temporary written in a case is not copied
// again.
rules::RuleOptions optionsOf(OptionFields fields) {
    rules::RuleOptions options;
    options.sources = std::move(fields.sources);
    options.interfaceName = std::move(fields.interfaceName);
    options.name = std::move(fields.name);
    options.keepClientAddress = fields.keepClientAddress;
    return options;
}

// Dereferenced without a check, so only literals that parseTargetAddress accepts may be passed.
TargetAddress address(const char* text) { return *rules::parseTargetAddress(text); }

// std::get throws bad_variant_access if the parser gave anything but a network, so a mistyped
// literal stops the test instead of comparing something wrong.
SourceNetwork network(const std::string& text) {
    return std::get<SourceNetwork>(rules::parseSourceNetwork(text));
}

// EXPECT is used because a function that returns a value cannot use ASSERT. After a failure the
// caller still gets the set as the load left it.
RuleSet load(const std::filesystem::path& path) {
    RuleSet set;
    EXPECT_EQ(rules::loadRuleFile(path, set), rules::LoadResult::Ok);
    return set;
}

// The count is of pieces, not bytes: 64 times "é" is 64 characters but 128 bytes in UTF-8, which
// lets the name tests tell the two limits apart.
std::string repeated(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// "--from 10.0.0.0/24 --from 10.0.1.0/24 ...", count of them.
std::vector<std::string> manySources(int count) {
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        args.insert(args.end(), {"--from", "10.0." + std::to_string(i) + ".0/24"});
    }
    return args;
}

// Builds the same networks in the same order as manySources, so the list given on the command line
// and the one expected in the file match entry by entry.
std::vector<SourceNetwork> manyNetworks(int count) {
    std::vector<SourceNetwork> sources;
    for (int i = 0; i < count; ++i)
        sources.push_back(network("10.0." + std::to_string(i) + ".0/24"));
    return sources;
}

// The keys of a rule in show --json, in their order.
const std::vector<std::string> kRuleKeys = {"rule",  "enabled", "protocol",  "direction",
                                            "ports", "to",      "address",   "reflection",
                                            "name",  "sources", "interface", "keep_client_address"};

// The rules of show --json FILE, once the output is checked to be one JSON
// object holding only them.
std::vector<JsonValue> shownJson(const std::filesystem::path& path) {
    const CommandResult r = run({"show", path.string(), "--json"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    // The whole output is handed to the reader, so text around the JSON would not pass unnoticed
    // as it would in a search for a part.
    const std::optional<JsonValue> json = JsonReader::read(r.out);
    if (!json) {
        ADD_FAILURE() << "not JSON: " << r.out;
        // An empty list lets the caller's check of the count fail as well, so no test goes on to
        // look at rules that were not read.
        return {};
    }
    // Compares the complete list of keys, so an additional one beside "rules" is a failure too.
    EXPECT_EQ(json->keys(), std::vector<std::string>{"rules"});
    const JsonValue* list = json->get("rules");
    // The null check comes first, because get is followed by a read through the pointer it
    // returned.
    if (list == nullptr || list->kind != JsonValue::Kind::Array) {
        ADD_FAILURE() << "no list of rules: " << r.out;
        return {};
    }
    return list->items;
}

// Returns the number as text, so it is compared as it was written: 80 and 80.0 would differ,
// although they have the same value.
std::string number(const JsonValue& value) {
    EXPECT_EQ(value.kind, JsonValue::Kind::Number);
    return value.text;
}

// The string, or "null" for null; anything else fails.
std::string stringOrNull(const JsonValue& value) {
    // Lets a value that may be null be compared in one line with the expected text. A string that
    // reads null would look the same here, so the rules in these tests do not use it as a name or
    // an interface.
    if (value.kind == JsonValue::Kind::Null) return "null";
    EXPECT_EQ(value.kind, JsonValue::Kind::String);
    return value.text;
}

bool boolean(const JsonValue& value) {
    EXPECT_EQ(value.kind, JsonValue::Kind::Bool);
    return value.boolean;
}

// Joins the numbers with commas, as in 5000,5009. The expected text has two numbers, so a list of
// one or three fails without a separate check of its length.
std::string pair(const JsonValue& value) {
    EXPECT_EQ(value.kind, JsonValue::Kind::Array);
    std::string text;
    for (const JsonValue& item : value.items) text += (text.empty() ? "" : ",") + number(item);
    return text;
}

// Every field of the rule at position as show --json gives it, held to the
// rule as the file holds it, field by field.
void expectJsonOf(const JsonValue& shown, const RuleSet& set, std::size_t position) {
    const rules::ForwardingRule& r = set[position];
    const RuleOptions options = set.optionsAt(position);
    // This has to come first and has to be an ASSERT: it proves that every key looked up below is
    // there, and the pointers from get are dereferenced without another check. It also fixes the
    // order of the keys.
    ASSERT_EQ(shown.keys(), kRuleKeys);
    EXPECT_EQ(number(*shown.get("rule")), std::to_string(r.ruleId));
    EXPECT_EQ(boolean(*shown.get("enabled")), r.isEnabled());
    EXPECT_EQ(stringOrNull(*shown.get("protocol")), r.isTcpRule() ? "tcp" : "udp");
    EXPECT_EQ(stringOrNull(*shown.get("direction")), r.isOutgoing() ? "outgoing" : "incoming");
    EXPECT_EQ(pair(*shown.get("ports")),
              std::to_string(r.firstPort) + "," + std::to_string(r.lastPort));
    // The last target port is worked out and not stored. For 5000-5009 shifted to 6000 it is 6009,
    // and for a range sent to the one port 22 it is 22 again.
    EXPECT_EQ(pair(*shown.get("to")),
              std::to_string(r.translateFirstPort) + "," + std::to_string(r.translateLastPort()));
    // A rule without an address has to show null, not an empty string. The same holds for the name
    // and the interface, which the rule set keeps as empty strings when they are not given.
    const std::optional<TargetAddress> target = set.addressAt(position);
    EXPECT_EQ(stringOrNull(*shown.get("address")),
              target ? rules::targetAddressText(*target) : "null");
    EXPECT_EQ(boolean(*shown.get("reflection")), r.isReflecting());
    EXPECT_EQ(stringOrNull(*shown.get("name")), options.name.empty() ? "null" : options.name);
    std::vector<std::string> sources;
    // The list is there even when it is empty, so a rule open to all shows [] and not null.
    for (const JsonValue& source : shown.get("sources")->items) {
        sources.push_back(stringOrNull(source));
    }
    std::vector<std::string> expected;
    for (const SourceNetwork& source : options.sources) {
        expected.push_back(rules::sourceNetworkText(source));
    }
    // Compared as lists, so the sources also have to come in the order in which the file holds
    // them.
    EXPECT_EQ(sources, expected);
    EXPECT_EQ(stringOrNull(*shown.get("interface")),
              options.interfaceName.empty() ? "null" : options.interfaceName);
    EXPECT_EQ(boolean(*shown.get("keep_client_address")), options.keepClientAddress);
}

// --- add with options ---------------------------------------------------------

struct OptionsCase {
    // Used as the end of the test's name, so only letters, digits and underscores are allowed, and
    // no name twice.
    const char* name;
    std::vector<std::string> args;  // after "add FILE"
    // Has no id in any of the cases. The new file's rule is number 1, so the value that rule()
    // fills in has to agree with it.
    rules::ForwardingRule rule;
    std::optional<TargetAddress> address;
    // What the file has to hold, written out by hand beside the arguments and not derived from
    // them.
    RuleOptions options;
};

// Lets GoogleTest print the case by name. It is found through the type of its argument, so it
// belongs in the same namespace as OptionsCase.
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class KestrunctlAddOptions : public ::testing::TestWithParam<OptionsCase> {};

// The rule carries exactly the options given, the file is the one the window
// writes for that set (version 10), and show --json gives every field back.
TEST_P(KestrunctlAddOptions, TheRuleCarriesThemAndShowJsonGivesThemBack) {
    // The file does not exist yet, so the rule is the only one and its number is known to be 1.
    TempDir dir;
    const auto path = dir / "new.Kestrun";
    const CommandResult r = run(withArgs({"add", path.string()}, GetParam().args));
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, "rule 1 added\n");
    // The command succeeds and still writes to standard error: the note about the file format goes
    // there, and standard output keeps just the one line about the rule.
    EXPECT_NE(r.err.find("only this version of Kestrun"), std::string::npos) << r.err;

    RuleSet expected;
    // The result of append is checked, so a case with options the rule set does not take fails
    // here and not later as a puzzling difference between files.
    ASSERT_TRUE(expected.append(GetParam().rule, GetParam().address, GetParam().options));
    EXPECT_EQ(load(path), expected);
    EXPECT_EQ(readBytes(path), rules::encodeRuleFile(expected));

    const std::vector<JsonValue> shown = shownJson(path);
    // Asserted before the first element is used, as shownJson returns an empty list when the
    // output could not be read.
    ASSERT_EQ(shown.size(), 1u);
    expectJsonOf(shown[0], expected, 0);
}

// Incoming TCP from 8080 to 80, shared by the cases in which only the options matter.
const rules::ForwardingRule kWeb = rule({.first = 8080, .last = 8080, .to = 80});

// SixtyFourSources and NameOfSixtyFourCharacters sit exactly on the limits, and the refused cases
// below go one past them. The 64 characters of the name take 128 bytes, so a limit counted in
// bytes would turn it down. KeepsTheClientAddress gives --address as well, because the option is
// refused without it. EverythingAtOnce mixes values after an equal sign with values of their own
// and has the rule switched off.
INSTANTIATE_TEST_SUITE_P(
    Options, KestrunctlAddOptions,
    ::testing::Values(
        OptionsCase{"FromOneNetwork",
                    {"--incoming", "--tcp", "8080", "--to", "80", "--from", "198.18.0.0/15"},
                    kWeb,
                    std::nullopt,
                    optionsOf({.sources = {network("198.18.0.0/15")}})},
        // In the order given; a bare address is a network of one address.
        OptionsCase{"FromManyInTheirOrder",
                    {"--incoming", "--tcp", "8080", "--to", "80", "--from", "2001:db8::/32",
                     "--from=198.18.0.2", "--from", "0.0.0.0/0"},
                    kWeb,
                    std::nullopt,
                    optionsOf({.sources = {network("2001:db8::/32"), network("198.18.0.2/32"),
                                           network("0.0.0.0/0")}})},
        OptionsCase{"SixtyFourSources",
                    withArgs({"--incoming", "--tcp", "8080", "--to", "80"}, manySources(64)), kWeb,
                    std::nullopt, optionsOf({.sources = manyNetworks(64)})},
        OptionsCase{"OnAnInterface",
                    {"--outgoing", "--udp", "53", "--to", "5353", "--interface", "wg-home.1"},
                    rule({.tcp = false, .outgoing = true, .first = 53, .last = 53, .to = 5353}),
                    std::nullopt,
                    optionsOf({.interfaceName = "wg-home.1"})},
        // Quotes, backslashes and characters of two, three and four bytes.
        OptionsCase{"NamedInUtf8",
                    {"--incoming", "--tcp", "8080", "--to", "80", "--name",
                     "Wëb \"front\" \\ 門 \xF0\x9F\x9A\x80"},
                    kWeb,
                    std::nullopt,
                    optionsOf({.name = "Wëb \"front\" \\ 門 \xF0\x9F\x9A\x80"})},
        OptionsCase{"NameOfSixtyFourCharacters",
                    {"--incoming", "--tcp", "8080", "--to", "80", "--name", repeated("é", 64)},
                    kWeb,
                    std::nullopt,
                    optionsOf({.name = repeated("é", 64)})},
        OptionsCase{"KeepsTheClientAddress",
                    {"--incoming", "--tcp", "8080", "--to", "80", "--address", "198.18.2.2",
                     "--keep-client-address"},
                    kWeb,
                    address("198.18.2.2"),
                    optionsOf({.keepClientAddress = true})},
        OptionsCase{
            "EverythingAtOnce",
            {"--incoming", "--tcp", "5000-5009", "--to", "6000-6009", "--disabled", "--address",
             "2001:db8::5", "--keep-client-address", "--interface=eth0", "--name=all", "--from",
             "fd00::/8"},
            rule({.first = 5000, .last = 5009, .to = 6000, .single = false, .enabled = false}),
            address("2001:db8::5"),
            optionsOf({.sources = {network("fd00::/8")},
                       .interfaceName = "eth0",
                       .name = "all",
                       .keepClientAddress = true})}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct RefusedCase {
    const char* name;
    std::vector<std::string> args;  // after the rule's own arguments
    std::string err;                // the first line, after "kestrunctl: COMMAND"
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// The suite runs each case twice, once with add and once with set, as both have to refuse a value
// in the same words.
class KestrunctlOptionsRefused : public ::testing::TestWithParam<RefusedCase> {};

// Each refused value is a usage error with the model's reason, the same for
// add and set, and the file stays byte for byte as it was.
TEST_P(KestrunctlOptionsRefused, IsAUsageErrorWithTheReasonAndTheFileStays) {
    TempDir dir;
    const auto path = dir / "rules.Kestrun";
    RuleSet set;
    // A rule is in the file beforehand, so a write before the arguments were checked would change
    // the bytes.
    set.append(rule({.first = 1, .last = 1, .to = 2, .id = 1}));
    ASSERT_EQ(rules::writeRuleFile(path, set), rules::WriteResult::Ok);
    const std::vector<std::uint8_t> before = readBytes(path);
    // The rule itself is complete and valid, which leaves the added option as the only reason for
    // a refusal.
    const std::vector<std::string> rest =
        withArgs({"--incoming", "--tcp", "80", "--to", "81"}, GetParam().args);

    for (const std::string command : {"add", "set"}) {
        SCOPED_TRACE(command);
        // set needs a name of its own, given before the rule.
        const bool named = std::find(rest.begin(), rest.end(), "--name") != rest.end();
        // A second --name would be refused with "give --name once" and hide the reason under test,
        // so the name probe is added only if the case brings none. The search is for the exact
        // argument, so a case has to write --name apart from its value and not as --name=x.
        const CommandResult r =
            run(withArgs(command == "set" && !named
                             ? std::vector<std::string>{command, path.string(), "--name", "probe"}
                             : std::vector<std::string>{command, path.string()},
                         rest));
        EXPECT_EQ(r.code, kExitUsage);
        // Only the first line is compared, since a usage error may print more after it. The case's
        // text begins with a colon, as it follows the command's name directly.
        EXPECT_EQ(firstLine(r.err), "kestrunctl: " + command + GetParam().err + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(readBytes(path), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, KestrunctlOptionsRefused,
    ::testing::Values(
        RefusedCase{"PrefixPastIpv4",
                    {"--from", "198.18.0.0/33"},
                    ": '198.18.0.0/33' is not an address or network: the prefix of an IPv4 "
                    "network is 0 to 32."},
        RefusedCase{"BitsPastThePrefix",
                    {"--from", "198.18.0.1/15"},
                    ": '198.18.0.1/15' is not an address or network: bits past the first 15 are "
                    "set; the network is 198.18.0.0/15."},
        RefusedCase{"Ipv4WrittenAsIpv6",
                    {"--from", "::ffff:198.18.0.0/112"},
                    ": '::ffff:198.18.0.0/112' is an IPv4 network written as IPv6: write it as "
                    "198.18.0.0/16."},
        RefusedCase{"AHostName",
                    {"--from", "example.org"},
                    ": 'example.org' is not an address or network: write one such as "
                    "198.18.0.2, 198.18.0.0/15 or 2001:db8::/32."},
        RefusedCase{"FromWithoutValue",
                    {"--from"},
                    ": --from needs an address or a network, such as 198.18.0.0/15"},
        RefusedCase{"SixtyFiveSources", manySources(65),
                    ": A rule takes connections from at most 64 addresses and networks; this "
                    "one lists 65."},
        RefusedCase{"InterfaceWithASlash",
                    {"--interface", "eth0/1"},
                    ": 'eth0/1' is not an interface name: it may not hold '/'."},
        RefusedCase{"InterfaceOfSixteenBytes",
                    {"--interface", "abcdefghijklmnop"},
                    ": 'abcdefghijklmnop' is not an interface name: it is at most 15 bytes long."},
        RefusedCase{"InterfaceEmpty",
                    {"--interface="},
                    ": --interface needs an interface name, such as eth0"},
        RefusedCase{"InterfaceTwice",
                    {"--interface", "eth0", "--interface", "eth1"},
                    ": give --interface once"},
        RefusedCase{"NameOfSixtyFiveCharacters",
                    {"--name", repeated("é", 65)},
                    ": --name: A name is at most 64 characters; this one has 65."},
        RefusedCase{"NameWithATab",
                    {"--name", "a\tb"},
                    ": --name: A name may not hold control characters such as tabs or line "
                    "breaks."},
        RefusedCase{
            "NameNotUtf8", {"--name", "\xC3("}, ": --name: The name is not valid UTF-8 text."},
        RefusedCase{"NameEmpty", {"--name", ""}, ": --name needs a name"},
        RefusedCase{"NameTwice", {"--name", "a", "--name", "b"}, ": give --name once"},
        RefusedCase{"KeepClientAddressWithoutAddress",
                    {"--keep-client-address"},
                    ": --keep-client-address needs --address: only connections sent on to "
                    "another computer can keep the client's address"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// An outgoing rule's connections come from this computer: it takes no
// sources, and its interface is the one they leave by.
TEST(KestrunctlOptions, AnOutgoingRuleTakesAnInterfaceButNoSources) {
    // Both commands use the same path. The first has to leave no file behind, and the second then
    // creates it.
    TempDir dir;
    const auto path = dir / "rules.Kestrun";
    const CommandResult refused = run(
        {"add", path.string(), "--outgoing", "--tcp", "80", "--to", "81", "--from", "198.18.0.2"});
    EXPECT_EQ(refused.code, kExitUsage);
    // The reason is taken from the constant in rules, so a change of its wording does not break
    // this test, only a different reason does.
    EXPECT_EQ(firstLine(refused.err),
              std::string("kestrunctl: add: ") + rules::kOutgoingSourcesReason + "\n");
    // A refused add must not create the file either, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(path));
    const CommandResult added = run(
        {"add", path.string(), "--outgoing", "--tcp", "80", "--to", "81", "--interface", "eth0"});
    EXPECT_EQ(added.code, 0) << added.err;
}

// --- set ----------------------------------------------------------------------

// Rules 1 (plain), 2 ("web": from a network, to another computer keeping the
// client's address, with a reserved byte the editor carries) and 3 ("dns").
RuleSet namedRules() {
    // Each rule differs in what it carries: nothing, an address with options, and options alone.
    // An edit that mixes up positions therefore shows in the result.
    RuleSet set;
    set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
    rules::ForwardingRule web = rule({.first = 8443, .last = 8443, .to = 443, .id = 2});
    // Any value other than zero would do. It makes a command that rebuilds the rule from its
    // arguments, and so resets this byte, visible in the comparison.
    web.reserved = 7;
    // The address is part of this rule because keeping the client's address makes sense only for
    // connections sent on to another computer.
    set.append(
        web, address("198.18.2.2"),
        optionsOf(
            {.sources = {network("198.18.0.0/15")}, .name = "web", .keepClientAddress = true}));
    set.append(rule({.tcp = false, .first = 53, .last = 53, .to = 5353, .id = 3}), std::nullopt,
               optionsOf({.interfaceName = "eth0", .name = "dns"}));
    return set;
}

struct SetCase {
    const char* name;
    std::vector<std::string> args;  // after "set FILE"
    // Tells the two outcomes apart: "changed" when the name was found, "added" when it was not.
    std::string out;
    // The whole set, so the other rules are checked for staying as they were.
    RuleSet after;
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

// Replacing a rule does not touch its address or options, which the set keeps apart from it. All
// three are therefore set here, and passing no address removes the one that was there.
RuleSet namedRulesWith(std::size_t position, rules::ForwardingRule r,
                       const std::optional<TargetAddress>& target, const RuleOptions& options) {
    RuleSet set = namedRules();
    set.replaceAt(position, r);
    set.setAddressAt(position, target);
    set.setOptionsAt(position, options);
    return set;
}

// Appends at the end, where set has to put a rule whose name it did not find. Such a rule has no
// address in these tests.
RuleSet namedRulesAnd(rules::ForwardingRule r, const RuleOptions& options) {
    RuleSet set = namedRules();
    set.append(r, std::nullopt, options);
    return set;
}

// Works on a copy. It gives an expected rule the byte that set has to carry over from the rule it
// replaces.
rules::ForwardingRule withReserved(rules::ForwardingRule r, std::uint8_t reserved) {
    r.reserved = reserved;
    return r;
}

class KestrunctlSet : public ::testing::TestWithParam<SetCase> {};

TEST_P(KestrunctlSet, ChangesTheRuleOfThatNameOrAddsIt) {
    TempDir dir;
    const auto path = dir / "rules.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(path, namedRules()), rules::WriteResult::Ok);
    const CommandResult r = run(withArgs({"set", path.string()}, GetParam().args));
    // Prints standard error on failure and stops, so the file is compared only after a run that
    // claims to have changed it.
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(load(path), GetParam().after);
    // Goes further than the comparison of the loaded sets: the saved file has to be exactly what
    // the encoder makes of the expected set.
    EXPECT_EQ(readBytes(path), rules::encodeRuleFile(GetParam().after));
}

// The first case loses the address, the sources and the kept client address of rule 2, but not its
// 7 in the reserved byte. The second gives no --interface, so the eth0 of rule 3 is gone as well.
// In the third, "Web" does not match "web", and the new rule gets 4, one past the largest number.
INSTANTIATE_TEST_SUITE_P(
    Rules, KestrunctlSet,
    ::testing::Values(
        // Replaced whole: the address, the sources and keeping the client's
        // address are gone, as they are not given; the number, the place and
        // the reserved byte stay.
        SetCase{"ReplacesTheNamedRuleWholeInItsPlace",
                {"--name", "web", "--incoming", "--udp", "5000-5009", "--to", "6000-6009"},
                "rule 2 changed\n",
                namedRulesWith(1,
                               withReserved(rule({.tcp = false,
                                                  .first = 5000,
                                                  .last = 5009,
                                                  .to = 6000,
                                                  .single = false,
                                                  .id = 2}),
                                            7),
                               std::nullopt, optionsOf({.name = "web"}))},
        SetCase{
            "GivesTheNamedRuleOtherOptions",
            {"--name=dns", "--incoming", "--udp", "53", "--to", "53", "--address", "2001:db8::53",
             "--from", "fd00::/8", "--from", "10.0.0.0/8", "--disabled"},
            "rule 3 changed\n",
            namedRulesWith(
                2,
                rule({.tcp = false, .first = 53, .last = 53, .to = 53, .enabled = false, .id = 3}),
                address("2001:db8::53"),
                optionsOf({.sources = {network("fd00::/8"), network("10.0.0.0/8")},
                           .name = "dns"}))},
        // A name no rule has: added as add would add it, with the next free
        // number. Names are compared exactly.
        SetCase{"AddsARuleOfANameNoRuleHas",
                {"--name", "Web", "--incoming", "--tcp", "2222", "--to", "22"},
                "rule 4 added\n",
                namedRulesAnd(rule({.first = 2222, .last = 2222, .to = 22, .id = 4}),
                              optionsOf({.name = "Web"}))}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A script that runs set twice leaves one rule: the second run finds the rule
// as it is asked for, says so and does not write the file. On a missing file
// the first run creates it.
TEST(KestrunctlSetTwice, LeavesOneRuleAndTheSecondRunWritesNothing) {
    TempDir dir;
    const auto path = dir / "new.Kestrun";
    // Both runs use this one list, so nothing but the state of the file can make their results
    // differ.
    const std::vector<std::string> args = {"set",        path.string(), "--name",       "ssh",
                                           "--incoming", "--tcp",       "2222",         "--to",
                                           "22",         "--from",      "198.18.0.0/15"};
    const CommandResult first = run(args);
    ASSERT_EQ(first.code, kExitOk) << first.err;
    EXPECT_EQ(first.out, "rule 1 added\n");
    const std::vector<std::uint8_t> bytes = readBytes(path);
    // Read before the second run. The bytes alone could not tell an untouched file from one
    // written again with the same content, but the time can.
    const auto written = std::filesystem::last_write_time(path);

    const CommandResult second = run(args);
    ASSERT_EQ(second.code, kExitOk) << second.err;
    EXPECT_EQ(second.out, "rule 1 unchanged\n");
    // The file was not saved, so the note about its format must not appear again either.
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(readBytes(path), bytes);
    EXPECT_EQ(std::filesystem::last_write_time(path), written);

    // One rule only: a second run that added instead of finding the name would leave two.
    RuleSet expected;
    expected.append(rule({.first = 2222, .last = 2222, .to = 22, .id = 1}), std::nullopt,
                    optionsOf({.sources = {network("198.18.0.0/15")}, .name = "ssh"}));
    EXPECT_EQ(load(path), expected);
}

TEST(KestrunctlSetRefused, LeavesTheFileAsItWas) {
    struct Case {
        const char* what;
        // Each case brings its own file, as the outcome depends on how many rules in it have the
        // name.
        RuleSet file;
        std::vector<std::string> args;  // after "set FILE"
        int code;
        std::string err;  // the first line; FILE stands for the path
    };
    // Rule 2 is already named web, so this makes two of that name, with the numbers 2 and 8.
    RuleSet twoWebs = namedRules();
    twoWebs.append(rule({.first = 9000, .last = 9000, .to = 90, .id = 8}), std::nullopt,
                   optionsOf({.name = "web"}));
    // Extends the set of two by a rule with the smaller number 5 at the end. The message has to
    // list 2, 8 and 5, which is the order in the file and not the order of the numbers.
    RuleSet threeWebs = twoWebs;
    threeWebs.append(rule({.first = 9001, .last = 9001, .to = 91, .id = 5}), std::nullopt,
                     optionsOf({.name = "web"}));
    // A valid rule, so every refusal comes from the name or from what the case puts before these
    // arguments.
    const std::vector<std::string> rest = {"--incoming", "--tcp", "80", "--to", "81"};
    // Two rules of one name are a failure and not a usage error: the arguments are fine, but the
    // file does not say which rule is meant. A call without --name is a usage error and its
    // message does not name the file.
    for (const Case& c : {
             Case{"two rules of the name", twoWebs, withArgs({"--name", "web"}, rest), kExitFailure,
                  "FILE: rules 2 and 8 are both named 'web'; set changes one rule: rename or "
                  "remove all but one of them"},
             Case{"three rules of the name", threeWebs, withArgs({"--name", "web"}, rest),
                  kExitFailure,
                  "FILE: rules 2, 8 and 5 are all named 'web'; set changes one rule: rename or "
                  "remove all but one of them"},
             Case{"no name", namedRules(), rest, kExitUsage,
                  "set needs --name, the name of the rule to change or add"},
             Case{"a rule the editor refuses", namedRules(),
                  withArgs({"--name", "web", "--reflection"}, rest), kExitFailure,
                  "FILE: Reflection for incoming traffic is not supported."},
         }) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto path = dir / "rules.Kestrun";
        ASSERT_EQ(rules::writeRuleFile(path, c.file), rules::WriteResult::Ok);
        const std::vector<std::uint8_t> before = readBytes(path);
        const CommandResult r = run(withArgs({"set", path.string()}, c.args));
        std::string err = c.err;
        // Replaces the four letters only at the start, since the path is known only once the
        // folder exists. The message about the absent --name starts with "set" and stays as it is.
        if (err.starts_with("FILE")) err.replace(0, 4, path.string());
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(firstLine(r.err), "kestrunctl: " + err + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(readBytes(path), before);
    }
}

// --- the other edits keep options -----------------------------------------------

TEST(KestrunctlEditsWithOptions, OptionsStayWithTheirRule) {
    struct Case {
        std::vector<std::string> args;  // the command, then the number after FILE
        RuleSet after;
    };
    // Position 0 is the rule without options. Taking it out moves the other two up by one, and
    // their addresses and options have to move with them.
    RuleSet removed = namedRules();
    removed.removeAt(0);
    // A copy of rule 2 with its reserved byte, switched off below. It carries neither address nor
    // options, so the case that uses it passes both again, unchanged.
    rules::ForwardingRule web = namedRules()[1];
    web.enabled = 0;
    for (const Case& c :
         {Case{{"remove", "1"}, removed},
          Case{{"disable", "2"},
               namedRulesWith(1, web, address("198.18.2.2"), namedRules().optionsAt(1))}}) {
        SCOPED_TRACE(c.args[0]);
        TempDir dir;
        const auto path = dir / "rules.Kestrun";
        ASSERT_EQ(rules::writeRuleFile(path, namedRules()), rules::WriteResult::Ok);
        const CommandResult r = run({c.args[0], path.string(), c.args[1]});
        ASSERT_EQ(r.code, kExitOk) << r.err;
        EXPECT_EQ(load(path), c.after);
        // Shows that the options were also saved in the form the encoder gives them, and not just
        // in a form that loads alike.
        EXPECT_EQ(readBytes(path), rules::encodeRuleFile(c.after));
    }
}

// --- show -----------------------------------------------------------------------

// A rule with options shows them after its columns, the reflection then
// padded; a rule without shows its line as it always has.
TEST(KestrunctlShowOptions, ARuleWithOptionsShowsThemAfterItsColumns) {
    TempDir dir;
    const auto path = dir / "rules.Kestrun";
    RuleSet set = namedRules();
    // The only rule here that reflects and the only one with an interface but no name. It shows
    // both the wider "Yes" and options that begin without a quoted name.
    set.append(rule({.outgoing = true,
                     .first = 7000,
                     .last = 7000,
                     .to = 7001,
                     .reflection = true,
                     .id = 4}),
               std::nullopt, optionsOf({.interfaceName = "wg0"}));
    ASSERT_EQ(rules::writeRuleFile(path, set), rules::WriteResult::Ok);

    const CommandResult r = run({"show", path.string()});

    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out,
              "[x]  1  Incoming  TCP  8080 - 8080  80                No\n"
              "[x]  2  Incoming  TCP  8443 - 8443  198.18.2.2 : 443  No   \"web\": from "
              "198.18.0.0/15; keeps the client's address\n"
              "[x]  3  Incoming  UDP  53 - 53      5353              No   \"dns\": on eth0\n"
              "[x]  4  Outgoing  TCP  7000 - 7000  7001              Yes  on wg0\n");
}

// Every field of every rule, as the file holds it; names with quotes and
// backslashes escaped, other characters as UTF-8.
TEST(KestrunctlShowJson, GivesEveryFieldOfEveryRule) {
    TempDir dir;
    const auto path = dir / "rules.Kestrun";
    RuleSet set = namedRules();
    // Covers what the named rules lack: a range sent to one port, a rule switched off, an IPv6
    // target and a name that needs escapes.
    set.append(rule({.first = 9000, .last = 9010, .to = 22, .enabled = false, .id = 4}),
               address("2001:db8::5"), optionsOf({.name = "a \"b\" \\ ünï 門"}));
    // The counterpart to rule 4: the range is shifted, so its target has to show as 6000 and 6009.
    // It has no options, though others in the file do.
    set.append(rule({.tcp = false,
                     .outgoing = true,
                     .first = 5000,
                     .last = 5009,
                     .to = 6000,
                     .single = false,
                     .reflection = true,
                     .id = 5}));
    ASSERT_EQ(rules::writeRuleFile(path, set), rules::WriteResult::Ok);

    const std::vector<JsonValue> shown = shownJson(path);

    // Asserted so that the loop does not index past the rules that were shown.
    ASSERT_EQ(shown.size(), set.size());
    for (std::size_t position = 0; position < set.size(); ++position) {
        SCOPED_TRACE(position);
        // An ASSERT that fails inside the helper leaves only the helper, so the remaining rules
        // are still checked, each under its own position in the trace.
        expectJsonOf(shown[position], set, position);
    }
    // The reader has already undone the escapes, so only the raw output can show how the quotes
    // and backslashes were written and that the other characters were left as they are.
    const std::string raw = run({"show", path.string(), "--json"}).out;
    EXPECT_NE(raw.find(R"("name": "a \"b\" \\ ünï 門")"), std::string::npos) << raw;
    // Rule 4 sends eleven ports to one, and its target is still written as a pair with the same
    // port twice.
    EXPECT_NE(raw.find(R"("to": [22, 22])"), std::string::npos) << raw;
}

TEST(KestrunctlShowJson, AFileWithoutRulesAndAFileWithoutOptions) {
    TempDir dir;
    const auto empty = dir / "empty.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(empty, RuleSet{}), rules::WriteResult::Ok);
    // The option stands before the file here and after it elsewhere, so both orders have to work.
    // A set without rules is written on a single line.
    EXPECT_EQ(run({"show", "--json", empty.string()}).out, "{\"rules\": []}\n");

    const auto plain = dir / "plain.Kestrun";
    RuleSet set;
    set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
    ASSERT_EQ(rules::writeRuleFile(plain, set), rules::WriteResult::Ok);
    // Pins the exact text, including spaces, line breaks and the order of the keys, which the
    // reader would not tell apart. Everything the rule lacks is written out as null, false or an
    // empty list.
    EXPECT_EQ(run({"show", plain.string(), "--json"}).out,
              "{\"rules\": [\n"
              "{\"rule\": 1, \"enabled\": true, \"protocol\": \"tcp\", \"direction\": "
              "\"incoming\", \"ports\": [8080, 8080], \"to\": [80, 80], \"address\": null, "
              "\"reflection\": false, \"name\": null, \"sources\": [], \"interface\": null, "
              "\"keep_client_address\": false}\n"
              "]}\n");
    // Three ways to misuse the command: no file at all, the option given twice, and two files. The
    // files exist and load, so it is the arguments that have to be refused.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"show", "--json"},
          std::vector<std::string>{"show", plain.string(), "--json", "--json"},
          std::vector<std::string>{"show", plain.string(), empty.string()}}) {
        const CommandResult r = run(args);
        EXPECT_EQ(r.code, kExitUsage);
        EXPECT_EQ(r.out, "");
        // Here the usage text itself comes first, without a line giving a reason before it. Only
        // its start is checked, so the rest can change freely.
        EXPECT_TRUE(r.err.starts_with("usage: kestrunctl")) << r.err;
    }
}

}  // namespace
}  // namespace kestrun::cli
