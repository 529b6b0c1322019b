// kestrunctl's edits of one rule file run at once, and an edit that meets
// another program's lock on the file (FILE.lock): each edit reads the file
// under the lock, so none is lost, and one that cannot have the lock within
// KESTRUNCTL_LOCK_WAIT_MS says so and changes nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "rules/rule_file.h"
#include "support/lock_holder.h"
#include "support/processes.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"

namespace kestrun::cli {
namespace {

namespace fs = std::filesystem;
using kestrun::testing::LockHolder;
using kestrun::testing::readBytes;
using kestrun::testing::rule;
using kestrun::testing::RunningProgram;
using kestrun::testing::TempDir;
using rules::RuleSet;

// Long enough never to run out in a test that waits for the lock to come.
const std::string kLongWait = "KESTRUNCTL_LOCK_WAIT_MS=60000";

std::vector<std::string> kestrunctl(const std::string& command, const fs::path& file,
                                    std::vector<std::string> args) {
    args.insert(args.begin(), {KESTRUNCTL_PATH, command, file.string()});
    return args;
}

std::vector<std::string> addPort(const fs::path& file, unsigned port) {
    return kestrunctl("add", file, {"--incoming", "--tcp", std::to_string(port), "--to", "80"});
}

RuleSet load(const fs::path& path) {
    RuleSet set;
    EXPECT_EQ(rules::loadRuleFile(path, set), rules::LoadResult::Ok);
    return set;
}

// Eight adds started at once on a file of one rule, a few rounds over: every
// one is kept, each with a number of its own, 2 to 9, as if they had run one
// after the other.
TEST(KestrunctlLock, AddsRunAtOnceOnOneFileAreAllKept) {
    constexpr unsigned kRounds = 4;
    constexpr unsigned kAdders = 8;
    for (unsigned round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const fs::path file = dir / "rules.Kestrun";
        RuleSet first;
        first.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
        ASSERT_EQ(rules::writeRuleFile(file, first), rules::WriteResult::Ok);

        std::vector<std::unique_ptr<RunningProgram>> adders;
        for (unsigned i = 0; i < kAdders; ++i) {
            adders.push_back(
                std::make_unique<RunningProgram>(addPort(file, 9000 + i), std::vector{kLongWait}));
        }
        // Which number each add said its rule got.
        std::vector<std::uint32_t> numbers;
        for (unsigned i = 0; i < kAdders; ++i) {
            ASSERT_EQ(adders[i]->waitForExit(std::chrono::seconds(60)), kExitOk)
                << adders[i]->err();
            const std::string& out = adders[i]->out();
            const std::string number = out.substr(5, out.find(' ', 5) - 5);
            ASSERT_EQ(out, "rule " + number + " added\n");
            numbers.push_back(static_cast<std::uint32_t>(std::stoul(number)));
        }
        EXPECT_EQ(std::set(numbers.begin(), numbers.end()),
                  (std::set<std::uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));

        const RuleSet kept = load(file);
        ASSERT_EQ(kept.size(), 1 + kAdders);
        EXPECT_EQ(kept[0], first[0]);
        for (unsigned i = 0; i < kAdders; ++i) {
            const std::optional<std::size_t> at = kept.findById(numbers[i]);
            ASSERT_TRUE(at.has_value()) << "rule " << numbers[i];
            EXPECT_EQ(kept[*at].firstPort, 9000 + i) << "rule " << numbers[i];
        }
    }
}

struct EditCase {
    const char* name;
    std::string command;
    std::vector<std::string> args;  // after FILE
    std::string out;
    RuleSet after;  // from rules 1 (on), 2 (off) and 5
    // What it says on standard error after "kestrunctl: FILE"; empty: nothing.
    std::string err = "";
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

RuleSet rulesOf(std::vector<rules::ForwardingRule> list) {
    RuleSet set;
    for (const rules::ForwardingRule& r : list) set.append(r);
    return set;
}

const rules::ForwardingRule kOn = rule({.first = 8080, .last = 8080, .to = 80, .id = 1});
const rules::ForwardingRule kOff =
    rule({.tcp = false, .first = 53, .last = 53, .to = 5353, .enabled = false, .id = 2});

// What the lock's holder adds while the edit waits.
const rules::ForwardingRule kHolders = rule({.first = 2222, .last = 2222, .to = 22, .id = 5});

RuleSet withNamed(RuleSet set, const rules::ForwardingRule& r, const std::string& name) {
    rules::RuleOptions options;
    options.name = name;
    set.append(r, std::nullopt, options);
    return set;
}

rules::ForwardingRule switched(rules::ForwardingRule r, bool on) {
    r.enabled = on ? 1 : 0;
    return r;
}

class KestrunctlLockedEdit : public ::testing::TestWithParam<EditCase> {
  protected:
    void SetUp() override {
        ASSERT_EQ(rules::writeRuleFile(file, rulesOf({kOn, kOff})), rules::WriteResult::Ok);
        before = readBytes(file);
    }

    std::vector<std::string> argv() const {
        return kestrunctl(GetParam().command, file, GetParam().args);
    }

    TempDir dir;
    fs::path file = dir / "rules.Kestrun";
    std::vector<std::uint8_t> before;
};

// Held past the bound, the lock makes the edit fail with the message and
// leave the file as it was.
TEST_P(KestrunctlLockedEdit, FailsWhenTheLockIsHeldPastTheWait) {
    LockHolder other(dir / "rules.Kestrun.lock");
    ASSERT_TRUE(other.held());
    const testing::ProgramResult r = testing::runProgram(argv(), {"KESTRUNCTL_LOCK_WAIT_MS=100"});
    EXPECT_EQ(r.exitCode, kExitFailure);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "kestrunctl: " + file.string() + " is being changed by another program; try again\n");
    EXPECT_EQ(readBytes(file), before);
}

// A lock file that cannot be opened (here a folder in its place) fails the
// edit with the system's words for why, and leaves the file as it was.
TEST_P(KestrunctlLockedEdit, SaysWhyItsLockFileCannotBeOpened) {
    const fs::path lock = dir / "rules.Kestrun.lock";
    fs::create_directory(lock);
    const testing::ProgramResult r = testing::runProgram(argv(), {"KESTRUNCTL_LOCK_WAIT_MS=100"});
    EXPECT_EQ(r.exitCode, kExitFailure);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrunctl: " + file.string() + ": cannot open its lock file " +
                         lock.string() + ": " + std::strerror(EISDIR) + "\n");
    EXPECT_EQ(readBytes(file), before);
}

// Let go within the bound, the lock lets the edit through, made on the file
// as the lock's holder left it (with rule 5 added meanwhile).
TEST_P(KestrunctlLockedEdit, WaitsForTheLockAndIsMadeOnceItIsLetGo) {
    LockHolder other(dir / "rules.Kestrun.lock");
    ASSERT_TRUE(other.held());
    RunningProgram edit(argv(), {kLongWait});
    // Nothing is written while the lock is held; the holder changes the file.
    EXPECT_EQ(readBytes(file), before);
    ASSERT_EQ(rules::writeRuleFile(file, rulesOf({kOn, kOff, kHolders})), rules::WriteResult::Ok);
    other.letGo();

    ASSERT_EQ(edit.waitForExit(std::chrono::seconds(60)), kExitOk) << edit.err();
    EXPECT_EQ(edit.out(), GetParam().out);
    EXPECT_EQ(edit.err(),
              GetParam().err.empty() ? "" : "kestrunctl: " + file.string() + GetParam().err);
    EXPECT_EQ(load(file), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, KestrunctlLockedEdit,
    ::testing::Values(
        EditCase{
            "Add",
            "add",
            {"--outgoing", "--tcp", "443", "--to", "8443"},
            "rule 6 added\n",
            rulesOf({kOn, kOff, kHolders,
                     rule({.outgoing = true, .first = 443, .last = 443, .to = 8443, .id = 6})})},
        // set looks for the name in the file as the holder left it.
        EditCase{"Set",
                 "set",
                 {"--name", "ssh", "--incoming", "--tcp", "2222", "--to", "2200"},
                 "rule 6 added\n",
                 withNamed(rulesOf({kOn, kOff, kHolders}),
                           rule({.first = 2222, .last = 2222, .to = 2200, .id = 6}), "ssh"),
                 ": Some rules of this file have options (--from, --interface, --name, "
                 "--keep-client-address). The file was saved in a format that only this "
                 "version of Kestrun and later ones can open.\n"},
        EditCase{"Remove", "remove", {"1"}, "rule 1 removed\n", rulesOf({kOff, kHolders})},
        EditCase{"Enable",
                 "enable",
                 {"2"},
                 "rule 2 switched on\n",
                 rulesOf({kOn, switched(kOff, true), kHolders})},
        EditCase{"Disable",
                 "disable",
                 {"1"},
                 "rule 1 switched off\n",
                 rulesOf({switched(kOn, false), kOff, kHolders})}),
    [](const ::testing::TestParamInfo<EditCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace kestrun::cli
