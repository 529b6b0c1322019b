// kestrunctl add, remove, enable and disable: rule files changed from a
// terminal as the rule editor changes them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "kestrunctl_run.h"
#include "rules/rule_file.h"
#include "support/rule_fields.h"
#include "support/target_address_cases.h"
#include "support/temp_dir.h"

namespace kestrun::cli {
namespace {

using kestrun::testing::readBytes;
using kestrun::testing::rule;
using kestrun::testing::TempDir;
using kestrun::testing::writeBytes;
using rules::RuleSet;
using rules::TargetAddress;

using kestrun::testing::CommandResult;
using kestrun::testing::run;
using kestrun::testing::withArgs;

// The parse result is dereferenced at once, so text has to be an address that parseTargetAddress
// accepts. The tests pass literals, or table entries that carry no refusal.
TargetAddress address(const char* text) { return *rules::parseTargetAddress(text); }

// The load is checked with EXPECT because ASSERT works only in functions that return nothing.
// After a failed load the test is marked failed, but the caller still goes on with whatever the
// set holds.
RuleSet load(const std::filesystem::path& path) {
    RuleSet set;
    EXPECT_EQ(rules::loadRuleFile(path, set), rules::LoadResult::Ok);
    return set;
}

// Rules 1 (on), 2 (on, to 192.168.1.5) and 3 (off).
RuleSet threeRules() {
    // The ids 1, 2 and 3 stand at positions 0, 1 and 2. The commands take the id, the RuleSet
    // methods the position, so the tests below have to keep the two apart.
    RuleSet set;
    set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
    // With single off the ports are shifted one for one: 5000 goes to 6000 and 5009 to 6009. This
    // is the only rule of the three with an address, so removing it leaves a set without any.
    set.append(
        rule({.outgoing = true, .first = 5000, .last = 5009, .to = 6000, .single = false, .id = 2}),
        address("192.168.1.5"));
    set.append(
        rule({.tcp = false, .first = 53, .last = 53, .to = 5353, .enabled = false, .id = 3}));
    return set;
}

// --- add ----------------------------------------------------------------------

struct AddCase {
    // Becomes the last part of the test's name, so it has to be unique in its suite and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    std::vector<std::string> args;  // after "add FILE"
    // The cases give no id. The file's only rule gets number 1, so the comparison with it rests on
    // the id that rule() fills in by itself.
    rules::ForwardingRule rule;
    // Also decides whether the note about the file format is expected on standard error.
    std::optional<TargetAddress> address = std::nullopt;
};

// GoogleTest finds this by the type of its argument and prints a failing case by its name. Without
// it the parameter would be dumped as raw bytes. It has to stay in the namespace of AddCase to be
// found.
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class KestrunctlAdd : public ::testing::TestWithParam<AddCase> {};

// A missing file is created with the one rule, whose id is 1 as in a window
// that has just started.
TEST_P(KestrunctlAdd, CreatesTheFileWithTheRule) {
    // The folder is new for each case, so the file in it does not exist until add creates it.
    TempDir dir;
    const auto path = dir / "new.Kestrun";
    const CommandResult r = run(withArgs({"add", path.string()}, GetParam().args));
    // Stops here on failure, with the command's own message, since the checks below read a file
    // that would not be there.
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, "rule 1 added\n");

    // The expected set is built through append and not by the command, so the two ways to the same
    // rule are held against each other.
    RuleSet expected;
    expected.append(GetParam().rule, GetParam().address);
    // Equal sets prove the rule's content. The byte comparison that follows also catches a
    // difference that is lost when the file is loaded.
    EXPECT_EQ(load(path), expected);
    // The format the window writes for the same set: version 9 only with an
    // address, which is then said.
    EXPECT_EQ(readBytes(path), rules::encodeRuleFile(expected));
    // Compares two booleans, so the test fails both when the note is absent with an address and
    // when it is printed without one.
    EXPECT_EQ(r.err.find("only this version of Kestrun") != std::string::npos,
              GetParam().address.has_value());
}

// The arguments come in different orders and with values both apart and after an equal sign. A
// target range is stored as its first port with single off, so 6000-6009 becomes 6000.
// RangeToOnePortSwitchedOff leaves single out, and all eleven ports from 9000 to 9010 go to 22.
// EdgePorts spans 65536 ports, one more than 16 bits can hold, so a width counted in 16 bits would
// come out as 0.
INSTANTIATE_TEST_SUITE_P(
    Rules, KestrunctlAdd,
    ::testing::Values(
        AddCase{"IncomingSinglePort",
                {"--incoming", "--tcp", "8080", "--to", "80"},
                rule({.first = 8080, .last = 8080, .to = 80})},
        AddCase{"OutgoingShiftedRangeWithReflection",
                {"--outgoing", "--udp", "5000-5009", "--to", "6000-6009", "--reflection"},
                rule({.tcp = false,
                      .outgoing = true,
                      .first = 5000,
                      .last = 5009,
                      .to = 6000,
                      .single = false,
                      .reflection = true})},
        // A range whose every port goes to one port.
        AddCase{"RangeToOnePortSwitchedOff",
                {"--tcp", "9000-9010", "--incoming", "--to", "22", "--disabled"},
                rule({.first = 9000, .last = 9010, .to = 22, .enabled = false})},
        AddCase{"ToAnotherComputer",
                {"--incoming", "--tcp", "8080", "--to", "80", "--address", "192.168.1.5"},
                rule({.first = 8080, .last = 8080, .to = 80}),
                address("192.168.1.5")},
        AddCase{"ValuesWithEqualSigns",
                {"--outgoing", "--tcp=443", "--to=8443", "--address=2001:db8::5"},
                rule({.outgoing = true, .first = 443, .last = 443, .to = 8443}),
                address("2001:db8::5")},
        AddCase{"EdgePorts",
                {"--incoming", "--udp", "0-65535", "--to", "0-65535"},
                rule({.tcp = false, .first = 0, .last = 65535, .to = 0, .single = false})}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The new rule's id is the one a new rule of the window gets after loading
// the file: one past the largest, skipping 0 and the ids in use.
TEST(KestrunctlAddToAFile, TheRuleTakesTheNextFreeIdAndTheOldRulesStay) {
    // The ids stand in file order, which need not be sorted or free of duplicates.
    struct Case {
        std::vector<std::uint32_t> ids;
        std::uint32_t newId;
    };
    // After 3, 9 and 4 the largest is 9, so the next is 10. One past 0xFFFFFFFF wraps round to 0,
    // which is skipped, then 1 and 2 are in use, which leaves 3. Two rules that share the id 6
    // still give 7.
    for (const Case& c : {Case{{3, 9, 4}, 10}, Case{{0xFFFFFFFFu, 1, 2}, 3}, Case{{6, 6}, 7}}) {
        SCOPED_TRACE(c.newId);
        TempDir dir;
        const auto path = dir / "rules.Kestrun";
        RuleSet before;
        for (std::uint32_t id : c.ids) before.append(rule({.first = 1, .last = 1, .id = id}));
        ASSERT_EQ(rules::writeRuleFile(path, before), rules::WriteResult::Ok);
        // Taken before the command runs, as the old records are compared with it afterwards.
        const std::vector<std::uint8_t> oldBytes = readBytes(path);

        const CommandResult r =
            run({"add", path.string(), "--incoming", "--tcp", "7000", "--to", "7001"});

        ASSERT_EQ(r.code, kExitOk) << r.err;
        EXPECT_EQ(r.out, "rule " + std::to_string(c.newId) + " added\n");
        // Copied and then extended at the end, so the comparison also demands that the new rule
        // comes last and the old ones keep their order.
        RuleSet expected = before;
        expected.append(rule({.first = 7000, .last = 7000, .to = 7001, .id = c.newId}));
        EXPECT_EQ(load(path), expected);
        // Still version 8: the old bytes, one record longer, its count one more.
        std::vector<std::uint8_t> bytes = readBytes(path);
        // One record is 16 bytes. This has to be an ASSERT, because the ranges built next are cut
        // by offsets that suit only a file of this length.
        ASSERT_EQ(bytes.size(), oldBytes.size() + 16);
        // The first 12 bytes are left out because the count in them changes, and the last 16 are
        // the new record. What lies between has to equal everything the old file held from byte 12
        // on.
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 12, bytes.end() - 16),
                  std::vector<std::uint8_t>(oldBytes.begin() + 12, oldBytes.end()));
    }
}

// The exit code tells two kinds of refusal apart: kExitUsage for arguments that cannot be
// understood, kExitFailure for a well-formed rule that the editor's checks turn down.
struct RefusedAddCase {
    const char* name;
    std::vector<std::string> args;  // after "add FILE"
    int code;
    const char* words;  // found in what is printed on standard error
};

void PrintTo(const RefusedAddCase& c, std::ostream* os) { *os << c.name; }

class KestrunctlAddRefused : public ::testing::TestWithParam<RefusedAddCase> {};

// Refused: the file stays byte for byte as it was.
TEST_P(KestrunctlAddRefused, LeavesTheFileAsItWas) {
    // The file exists with three rules before the command runs, so a refusal that came only after
    // a write would show in the bytes.
    TempDir dir;
    const auto path = dir / "rules.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(path, threeRules()), rules::WriteResult::Ok);
    const std::vector<std::uint8_t> before = readBytes(path);

    const CommandResult r = run(withArgs({"add", path.string()}, GetParam().args));

    EXPECT_EQ(r.code, GetParam().code);
    // Looks for a part of the text only, so a case can name just the word that matters, such as
    // the option that was left out.
    EXPECT_NE(r.err.find(GetParam().words), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readBytes(path), before);
}

// LastPortBelowFirst reads as a range, so it fails in the editor's check and not as a usage error.
// In TranslatedPastTheLastPort ten ports from 65530 on would end at 65539, and that is the reason
// expected, although the six ports of the target do not match the ten either. In
// TargetOfAnotherWidth 5000-5009 spans ten ports and 6000-6008 nine.
INSTANTIATE_TEST_SUITE_P(
    Args, KestrunctlAddRefused,
    ::testing::Values(
        // The editor's checks, in its words.
        RefusedAddCase{"LastPortBelowFirst",
                       {"--incoming", "--tcp", "9000-8000", "--to", "80"},
                       kExitFailure,
                       "The last port is below the first port."},
        RefusedAddCase{"TranslatedPastTheLastPort",
                       {"--outgoing", "--tcp", "1-10", "--to", "65530-65535"},
                       kExitFailure,
                       "The translated range goes past port 65535."},
        RefusedAddCase{"ReflectionOfIncomingTraffic",
                       {"--incoming", "--tcp", "80", "--to", "8080", "--reflection"},
                       kExitFailure,
                       "Reflection for incoming traffic is not supported."},
        // Usage errors.
        RefusedAddCase{"NoDirection", {"--tcp", "80", "--to", "81"}, kExitUsage, "--incoming"},
        RefusedAddCase{"NoProtocol", {"--incoming", "--to", "81"}, kExitUsage, "--tcp or --udp"},
        RefusedAddCase{"NoTarget", {"--incoming", "--tcp", "80"}, kExitUsage, "--to"},
        RefusedAddCase{"NoPorts", {"--incoming", "--to", "81", "--tcp"}, kExitUsage, "--tcp"},
        RefusedAddCase{"BothDirections",
                       {"--incoming", "--outgoing", "--tcp", "80", "--to", "81"},
                       kExitUsage,
                       "once"},
        RefusedAddCase{"PortAbove65535",
                       {"--incoming", "--tcp", "65536", "--to", "81"},
                       kExitUsage,
                       "'65536' is not a port"},
        RefusedAddCase{"OpenRange",
                       {"--incoming", "--tcp", "80-", "--to", "81"},
                       kExitUsage,
                       "'80-' is not a port"},
        RefusedAddCase{"SignedPort",
                       {"--incoming", "--tcp", "+80", "--to", "81"},
                       kExitUsage,
                       "'+80' is not a port"},
        RefusedAddCase{"TargetOfAnotherWidth",
                       {"--incoming", "--tcp", "5000-5009", "--to", "6000-6008"},
                       kExitUsage,
                       "must span as many ports as 5000-5009"},
        RefusedAddCase{"TargetRangeReversed",
                       {"--incoming", "--tcp", "5000-5009", "--to", "6009-6000"},
                       kExitUsage,
                       "must span"},
        RefusedAddCase{"NotAnAddress",
                       {"--incoming", "--tcp", "80", "--to", "81", "--address", "192.168.1"},
                       kExitUsage,
                       "'192.168.1' is not an IPv4 or IPv6 address"},
        RefusedAddCase{"AHostName",
                       {"--incoming", "--tcp", "80", "--to", "81", "--address", "example"},
                       kExitUsage,
                       "is not an IPv4 or IPv6 address"},
        RefusedAddCase{"UnknownArgument",
                       {"--incoming", "--tcp", "80", "--to", "81", "--now"},
                       kExitUsage,
                       "unknown argument '--now'"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Every address of the one table both ends are held to: one computer's is
// added, any other is refused with its reason, as the editor's other checks
// are, and the file stays as it was.
TEST(KestrunctlAddAddress, TakesOneComputerAndSaysWhyNotAnyOther) {
    for (const kestrun::testing::TargetAddressCase& c : kestrun::testing::kTargetAddressCases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        const auto path = dir / "rules.Kestrun";
        // Written anew for each address, because an accepted one adds a rule and would change the
        // starting point of the next.
        ASSERT_EQ(rules::writeRuleFile(path, threeRules()), rules::WriteResult::Ok);
        const std::vector<std::uint8_t> before = readBytes(path);

        const CommandResult r = run(
            {"add", path.string(), "--incoming", "--tcp", "80", "--to", "81", "--address", c.text});

        // An entry without a refusal text is an address that has to be accepted. The string_view
        // makes this a test of the text and not of the pointer.
        if (std::string_view(c.refusal).empty()) {
            EXPECT_EQ(r.code, 0) << r.err;
            // The new rule is the fourth, at position 3. The size is asserted first so that the
            // address is not read at a position the set does not have.
            ASSERT_EQ(load(path).size(), threeRules().size() + 1);
            EXPECT_EQ(load(path).addressAt(threeRules().size()), address(c.text));
        } else {
            EXPECT_EQ(r.code, kExitFailure);
            // The whole output is compared, so the reason has to stand alone on one line after the
            // path, with nothing following it.
            EXPECT_EQ(r.err, "kestrunctl: " + path.string() + ": " + c.refusal + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(readBytes(path), before);
        }
    }
}

TEST(KestrunctlAddToAFile, AFileThatDoesNotReadIsNotReplaced) {
    TempDir dir;
    const auto path = dir / "damaged.Kestrun";
    // Encoded in memory and written raw, since writeRuleFile takes a rule set and could not be
    // asked for a damaged file. Rule 2 has an address, which is why the encoded file ends in an
    // address section.
    std::vector<std::uint8_t> bytes = rules::encodeRuleFile(threeRules());
    bytes.push_back(0);  // a byte after the address section
    writeBytes(path, bytes);

    const CommandResult r = run({"add", path.string(), "--incoming", "--tcp", "1", "--to", "2"});

    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_EQ(r.err, "kestrunctl: " + path.string() + ": not a Kestrun rule file\n");
    // A file that exists but does not load must not be treated like one that does not exist, which
    // add would create. Otherwise the rules in it would be lost.
    EXPECT_EQ(readBytes(path), bytes);
}

// --- remove, enable, disable --------------------------------------------------

struct ChangeCase {
    const char* name;
    std::vector<std::string> args;  // the command, then the number after FILE
    std::string out;
    // The complete set expected afterwards, so a change to one of the other rules fails the case
    // too.
    RuleSet after;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// Each call starts from a new threeRules(), so the cases do not build on each other's changes.
RuleSet threeRulesWith(const std::function<void(RuleSet&)>& change) {
    RuleSet set = threeRules();
    change(set);
    return set;
}

// Takes a position and not a rule number: rule 3 is position 2. The result carries no address,
// because the set keeps addresses beside the rules and replaceAt leaves them where they are.
rules::ForwardingRule switched(std::size_t position, bool on) {
    rules::ForwardingRule r = threeRules()[position];
    r.enabled = on ? 1 : 0;
    return r;
}

class KestrunctlChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(KestrunctlChange, ChangesTheRuleOfThatNumberAndSavesTheFile) {
    TempDir dir;
    const auto path = dir / "rules.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(path, threeRules()), rules::WriteResult::Ok);
    // The case holds the command and the number, and the path goes between them.
    const CommandResult r = run({GetParam().args[0], path.string(), GetParam().args[1]});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(load(path), GetParam().after);
    // Once rule 2 is removed no address is left, so for that case this also holds the file to the
    // format the encoder picks for a set without addresses.
    EXPECT_EQ(readBytes(path), rules::encodeRuleFile(GetParam().after));
}

// Each case pairs a rule number with the position one below it. Enabling a rule that is already on
// counts as success and gives the usual message, with the set unchanged.
INSTANTIATE_TEST_SUITE_P(
    Commands, KestrunctlChange,
    ::testing::Values(
        // The address moves up with its rule, and goes with it.
        ChangeCase{
            "RemoveTheFirst", {"remove", "1"}, "rule 1 removed\n", threeRulesWith([](RuleSet& s) {
                s.removeAt(0);
            })},
        ChangeCase{"RemoveTheOneWithTheAddress",
                   {"remove", "2"},
                   "rule 2 removed\n",
                   threeRulesWith([](RuleSet& s) { s.removeAt(1); })},
        ChangeCase{"EnableASwitchedOffRule",
                   {"enable", "3"},
                   "rule 3 switched on\n",
                   threeRulesWith([](RuleSet& s) { s.replaceAt(2, switched(2, true)); })},
        ChangeCase{"DisableKeepsTheAddress",
                   {"disable", "2"},
                   "rule 2 switched off\n",
                   threeRulesWith([](RuleSet& s) { s.replaceAt(1, switched(1, false)); })},
        ChangeCase{"EnableAnEnabledRule", {"enable", "1"}, "rule 1 switched on\n", threeRules()}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(KestrunctlChangeRefused, ANumberNoRuleHasOrABadNumberLeavesTheFileAsItWas) {
    struct Case {
        std::vector<std::string> args;  // after the file
        int code;
        std::string err;  // after "kestrunctl: "; FILE stands for the path
    };
    // One file serves all the cases, as each of them has to leave it untouched.
    TempDir dir;
    const auto path = dir / "rules.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(path, threeRules()), rules::WriteResult::Ok);
    const std::vector<std::uint8_t> before = readBytes(path);
    const std::string file = path.string();
    // The numbers 7 and 0 can be read but belong to no rule, which is a failure that names the
    // file. The others are usage errors that name the command: 4294967296 is 2 to the 32nd, one
    // more than a 32-bit number holds.
    for (const Case& c : {
             Case{{"7"}, kExitFailure, file + ": no rule has the number 7\n"},
             Case{{"0"}, kExitFailure, file + ": no rule has the number 0\n"},
             Case{{"x"}, kExitUsage, "remove: 'x' is not a rule number\n"},
             Case{{"-1"}, kExitUsage, "remove: '-1' is not a rule number\n"},
             Case{{"4294967296"}, kExitUsage, "remove: '4294967296' is not a rule number\n"},
             Case{{}, kExitUsage, "remove needs a rule file and a rule number\n"},
             Case{{"1", "2"}, kExitUsage, "remove needs a rule file and a rule number\n"},
         }) {
        SCOPED_TRACE(c.err);
        const CommandResult r = run(withArgs({"remove", file}, c.args));
        EXPECT_EQ(r.code, c.code);
        // Only the first line is compared, as a usage error may print more below it. If there is
        // no line break, npos + 1 wraps to 0, the text is empty and the comparison fails.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "kestrunctl: " + c.err);
        EXPECT_EQ(readBytes(path), before);
    }
    // These two take the same path for an unknown number. Here the whole of standard error is
    // compared, so nothing may follow the message.
    for (const char* command : {"enable", "disable"}) {
        const CommandResult r = run({command, file, "9"});
        EXPECT_EQ(r.code, kExitFailure);
        EXPECT_EQ(r.err, "kestrunctl: " + file + ": no rule has the number 9\n");
    }
    EXPECT_EQ(readBytes(path), before);
}

// A rule read from a file is taken as it is; switching it runs the editor's
// checks on what it becomes, as Commit would.
TEST(KestrunctlChangeRefused, SwitchingARuleTheEditorRefusesIsRefusedInItsWords) {
    TempDir dir;
    const auto path = dir / "rules.Kestrun";
    RuleSet set;
    // Incoming traffic with reflection is what add refuses, but writing a set to a file does not
    // check for it, so such a rule can be stored. Its id is 5 though it is the only rule, so a
    // position in place of the number would not find it.
    set.append(rule({.first = 80, .last = 80, .to = 81, .reflection = true, .id = 5}));
    ASSERT_EQ(rules::writeRuleFile(path, set), rules::WriteResult::Ok);
    const std::vector<std::uint8_t> before = readBytes(path);

    // Even switching the rule off is refused, since the checks look at the whole changed rule and
    // not only at what was switched.
    const CommandResult r = run({"disable", path.string(), "5"});

    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_EQ(r.err, "kestrunctl: " + path.string() +
                         ": Reflection for incoming traffic is not supported.\n");
    EXPECT_EQ(readBytes(path), before);
}

// --- show ---------------------------------------------------------------------

TEST(KestrunctlShowAddresses, TheAddressStandsBeforeTheTranslatedPort) {
    TempDir dir;
    const auto path = dir / "rules.Kestrun";
    RuleSet set = threeRules();
    // Rule 1 gets an IPv6 address beside the IPv4 one of rule 2, so both spellings show: IPv6 in
    // brackets, which keep its colons apart from the one before the port.
    set.setAddressAt(0, address("2001:db8::5"));
    ASSERT_EQ(rules::writeRuleFile(path, set), rules::WriteResult::Ok);

    const CommandResult r = run({"show", path.string()});

    EXPECT_EQ(r.code, kExitOk);
    // The column is as wide as its longest entry, the 25 characters of rule 2, and two spaces
    // follow it. Rule 1 has 18 characters there and so gets nine spaces, and 5353 gets 23.
    EXPECT_EQ(r.out,
              "[x]  1  Incoming  TCP  8080 - 8080  [2001:db8::5] : 80         No\n"
              "[x]  2  Outgoing  TCP  5000 - 5009  192.168.1.5 : 6000 - 6009  No\n"
              "[ ]  3  Incoming  UDP  53 - 53      5353                       No\n");
}

}  // namespace
}  // namespace kestrun::cli
