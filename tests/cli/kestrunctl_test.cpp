#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/watch.h"
#include "kestrunctl_run.h"
#include "rules/rule_file.h"
#include "support/processes.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"
#include "support/vectors.h"

namespace kestrun::cli {
namespace {

using kestrun::testing::CommandResult;
using kestrun::testing::run;

// Built from the source folder given at compile time, so the examples are found whatever folder
// the tests are started in.
const std::string kExamples = std::string(KESTRUN_SOURCE_DIR) + "/examples/";

// The whole text is compared, spacing included, because the port columns are as wide as their
// longest entry. Here 27015 - 27020 has 13 characters, so 8080 - 8080 with its 11 is followed by
// four spaces instead of two.
TEST(KestrunctlShow, PrintsOneLinePerRuleWithTheListColumns) {
    CommandResult r = run({"show", kExamples + "mixed.Kestrun"});
    EXPECT_EQ(r.code, kExitOk);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "[x]  1  Incoming  TCP  8080 - 8080    80             No\n"
              "[x]  2  Outgoing  TCP  5000 - 5009    6000 - 6009    Yes\n"
              "[ ]  3  Incoming  UDP  5353 - 5353    53             No\n"
              "[x]  4  Outgoing  UDP  27015 - 27020  28015 - 28020  No\n"
              "[x]  5  Outgoing  TCP  7000 - 7000    7000           No\n");
}

// A valid file without rules is a success with no output, not an error. The file is written with
// writeRuleFile, so the test stays right if the header changes.
TEST(KestrunctlShow, AnEmptyRuleFilePrintsNothing) {
    kestrun::testing::TempDir dir;
    const auto path = dir / "empty.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(path, rules::RuleSet{}), rules::WriteResult::Ok);
    CommandResult r = run({"show", path.string()});
    EXPECT_EQ(r.code, kExitOk);
    EXPECT_EQ(r.out, "");
}

// One file that show must refuse, with the reason it must print after the path.
struct FailureCase {
    const char* name;
    std::vector<std::uint8_t> bytes;  // what the file holds; none: no file at all
    // Tells a missing file from an empty one, which bytes alone could not: both have no bytes.
    bool exists;
    const char* reason;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing case
// instead of a dump of the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class KestrunctlShowFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(KestrunctlShowFailure, IsOneLineOnStandardErrorAndExitCodeOne) {
    kestrun::testing::TempDir dir;
    const auto path = dir / "rules.Kestrun";
    // Without this step the path names nothing, which is the Missing case itself.
    if (GetParam().exists) kestrun::testing::writeBytes(path, GetParam().bytes);

    CommandResult r = run({"show", path.string()});

    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_EQ(r.out, "");
    // Comparing for equality also proves that there is just one line: a second message or a usage
    // text would fail here.
    EXPECT_EQ(r.err, "kestrunctl: " + path.string() + ": " + GetParam().reason + "\n");
}

// The files start with a 12-byte header whose last four bytes are the rule count, low byte first.
// EndsInsideARecord claims one rule but has 15 bytes, so only 3 of that record's 16 bytes are
// there. The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Files, KestrunctlShowFailure,
    ::testing::Values(FailureCase{"Missing", {}, false, "Unable to open the file for reading!"},
                      FailureCase{"NotARuleFile",
                                  {'h', 'e', 'l', 'l', 'o', '\n'},
                                  true,
                                  "not a Kestrun rule file"},
                      FailureCase{"EndsInsideARecord",
                                  {0x05, 0x14, 0x80, 0x55, 8, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0},
                                  true,
                                  "the file ends inside a rule record"},
                      // A count of 10000001 (0x00989681) and no records.
                      FailureCase{"ClaimsMoreRulesThanKestrunReads",
                                  {0x05, 0x14, 0x80, 0x55, 8, 0, 0, 0, 0x81, 0x96, 0x98, 0},
                                  true,
                                  "the file holds more rules than Kestrun reads (at most "
                                  "10000000)"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros, Clang through __has_feature. The inner test has
// a directive of its own because a preprocessor without __has_feature could not parse the call,
// even behind a defined() in the same condition.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Room for the program itself, far less than the rule set below needs.
void limitAddressSpace() {
    // Soft and hard limit are both 64 MiB (64 << 20 = 67108864 bytes), so an unprivileged process
    // cannot raise its limit again. Resource limits stay in force across exec.
    const rlimit limit{64u << 20, 64u << 20};
    ::setrlimit(RLIMIT_AS, &limit);
}

// kestrunctl as its users run it, with less memory than the rule file it
// reads needs: a one-line error and exit code 1, not an abort.
TEST(KestrunctlShow, RunningOutOfMemoryIsAOneLineErrorNotAnAbort) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs more address space than 64 MiB";
    kestrun::testing::TempDir dir;
    const auto path = dir / "large.Kestrun";
    // As many records as a file may hold, 160 MB of them, in a hole that
    // takes no room on disk.
    const std::uint32_t count = rules::rule_file_layout::kMaxRuleCount;
    // The header is written by hand, with the count split into bytes, low byte first: 10000000 is
    // 0x00989680 and becomes 80 96 98 00. Building a RuleSet this large would cost the test itself
    // the memory it wants to deny to kestrunctl.
    kestrun::testing::writeBytes(
        path, {0x05, 0x14, 0x80, 0x55, 8, 0, 0, 0, static_cast<std::uint8_t>(count),
               static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count >> 16),
               static_cast<std::uint8_t>(count >> 24)});
    std::error_code error;
    // The size has to agree with the count, 12 + 16 * 10000000 = 160000012 bytes. A shorter file
    // would end inside a record, which is a different error from the one wanted here.
    std::filesystem::resize_file(path, 12 + 16ull * count, error);
    if (error) GTEST_SKIP() << "cannot make a sparse file here: " << error.message();

    // This has to be a process of its own: a limit set in the test program would hold for the
    // tests that follow as well.
    const kestrun::testing::ProgramResult r = kestrun::testing::runProgram(
        {KESTRUNCTL_PATH, "show", path.string()}, {}, limitAddressSpace);

    EXPECT_EQ(r.exitCode, kExitFailure);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrunctl: " + path.string() + ": not enough memory to read the file\n");
}

// Covers no command at all, too few arguments, too many and an unknown command. The usage text
// goes to standard error in these cases, but to standard output with exit code 0 when --help asks
// for it.
TEST(Kestrunctl, UsageErrorsExitWithCodeTwo) {
    // The first element spells out its type because the element type of the braced list is deduced
    // from it; the others then convert to it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"show"}, {"show", "a", "b"}, {"frobnicate"}}) {
        CommandResult r = run(args);
        EXPECT_EQ(r.code, kExitUsage);
        EXPECT_NE(r.err.find("usage: kestrunctl"), std::string::npos);
    }
    CommandResult help = run({"--help"});
    EXPECT_EQ(help.code, kExitOk);
    EXPECT_NE(help.out.find("usage: kestrunctl"), std::string::npos);
}

// --- apply --watch --json --------------------------------------------------------

TEST(KestrunctlJson, TimesAreUtcWithMilliseconds) {
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    // The third case needs the milliseconds padded with zeros, 5 becoming 005. The last needs
    // rounding down instead of towards zero: -1 ms belongs to the second before 1970 and has 999
    // ms in it, not to second 0 with a negative rest.
    const std::pair<long long, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1797651912345, "2026-12-19T03:45:12.345Z"},
        {1797651912005, "2026-12-19T03:45:12.005Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(isoTime(system_clock::time_point(milliseconds(ms))), text) << ms;
    }
}

// Checks the exact lines, since programs read them: one object to a line, with the keys in a fixed
// order.
TEST(KestrunctlJson, OneObjectPerConnectionAndOneForTheMissed) {
    std::ostringstream out;
    JsonConnections json(out);
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797651912345));
    const notify::ReportedConnection connections[] = {
        {at, notify::ConnectionKind::IncomingTranslated, {6, 0xC6120007, 8080}, 3},
        {at, notify::ConnectionKind::OutgoingReflected, {0, 0x7F000001, 443}, std::nullopt},
    };
    // With a missed count of 0 no object for missed connections is written, which the exact
    // comparison below proves.
    json.addConnections(connections, 0);
    EXPECT_EQ(out.str(),
              "{\"time\":\"2026-12-19T03:45:12.345Z\",\"kind\":\"Incoming TCP translated\","
              "\"address\":\"198.18.0.7\",\"port\":8080,\"rule\":3}\n"
              "{\"time\":\"2026-12-19T03:45:12.345Z\",\"kind\":\"Outgoing TCP reflected\","
              "\"address\":\"127.0.0.1\",\"port\":443,\"rule\":null}\n");
    // Empties the stream, so that the next check sees only what the second call writes.
    out.str("");
    json.addConnections({}, 1234);
    // The call is given no time for the missed connections, so the test cannot know the one
    // printed and compares only the end of the line, from the quote that closes the value before
    // it.
    EXPECT_NE(out.str().find("\",\"missed\":1234}\n"), std::string::npos) << out.str();
}

// --- check ------------------------------------------------------------------------

TEST(KestrunctlCheck, AFileWithoutShadowedRulesPrintsNothingAndExitsWithZero) {
    CommandResult r = run({"check", kExamples + "mixed.Kestrun"});
    EXPECT_EQ(r.code, kExitOk);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// Rule 1 takes 8080 to 8089. Rule 2 lies wholly inside that range and is shadowed; rule 3 reaches
// on to 8099 and is shadowed in part. Rule 4 shares port 8080 but is outgoing, and rule 5 is
// disabled, so neither is reported.
TEST(KestrunctlCheck, PrintsALinePerShadowedRuleAndExitsWithFour) {
    using testing::RuleFields;
    kestrun::testing::TempDir dir;
    const auto path = dir / "shadowed.Kestrun";
    rules::RuleSet set;
    // The order matters: a rule is shadowed by one before it in the file, and the ids match the
    // numbers in the expected lines. Fields left out keep the defaults of RuleFields, which make
    // an enabled incoming TCP rule, as the output shows.
    for (const RuleFields f : {
             RuleFields{.first = 8080, .last = 8089, .to = 80, .single = false, .id = 1},
             RuleFields{.first = 8085, .last = 8085, .to = 81, .id = 2},
             RuleFields{.first = 8080, .last = 8099, .to = 90, .single = false, .id = 3},
             RuleFields{.outgoing = true, .first = 8080, .last = 8080, .to = 82, .id = 4},
             RuleFields{.first = 8080, .last = 8080, .to = 83, .enabled = false, .id = 5},
         }) {
        set.append(testing::rule(f));
    }
    ASSERT_EQ(rules::writeRuleFile(path, set), rules::WriteResult::Ok);
    CommandResult r = run({"check", path.string()});
    EXPECT_EQ(r.code, kExitShadowed);
    EXPECT_EQ(r.out,
              "Rule 2 (Incoming TCP 8085 - 8085) is shadowed: rule 1 takes port 8085\n"
              "Rule 3 (Incoming TCP 8080 - 8099) is shadowed in part: rule 1 takes ports "
              "8080 - 8089\n");
    EXPECT_EQ(r.err, "");
}

// Keeps the two kinds of failure apart: a well-formed command whose file cannot be loaded exits
// with 1, a malformed command with 2 and the usage text.
TEST(KestrunctlCheck, AFileThatDoesNotLoadIsExitOneAndBadArgumentsAreUsage) {
    kestrun::testing::TempDir dir;
    CommandResult missing = run({"check", (dir / "missing.Kestrun").string()});
    EXPECT_EQ(missing.code, kExitFailure);
    EXPECT_NE(missing.err.find("kestrunctl: "), std::string::npos);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check"}, {"check", "a", "b"}}) {
        CommandResult r = run(args);
        EXPECT_EQ(r.code, kExitUsage);
        EXPECT_NE(r.err.find("usage: kestrunctl"), std::string::npos);
    }
}

// --- compile ----------------------------------------------------------------------

using kestrun::testing::maskAnchors;
using kestrun::testing::readBytes;
using kestrun::testing::vectorFile;
using kestrun::testing::vectorRequest;

// One compile whose results are known beforehand.
struct CompileCase {
    // Names the vector that supplies both sides: its rules.Kestrun is the input, its two requests
    // and its report map are what must come out.
    const char* vector;
    std::vector<std::string> notify;  // the --notify arguments, none for the default
};

void PrintTo(const CompileCase& c, std::ostream* os) { *os << c.vector; }

class KestrunctlCompile : public ::testing::TestWithParam<CompileCase> {};

// Compiles a vector's rules and compares the three files written with the vector's own. Both
// requests pass through maskAnchors on either side, so the bytes it masks may differ; the report
// map must match as it stands. The output folder does not exist beforehand, so compile has to
// create it.
TEST_P(KestrunctlCompile, WritesWhatApplyWouldSend) {
    kestrun::testing::TempDir dir;
    const std::string vector = GetParam().vector;
    const auto out = dir / "out";
    std::vector<std::string> args = {"compile", vectorFile(vector, "rules.Kestrun").string()};
    // An empty list adds nothing, and the command then runs with its default kinds.
    args.insert(args.end(), GetParam().notify.begin(), GetParam().notify.end());
    args.insert(args.end(), {"--out-dir", out.string()});

    CommandResult r = run(args);

    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(maskAnchors(readBytes(out / "request-1.bin")), maskAnchors(vectorRequest(vector, 1)));
    EXPECT_EQ(maskAnchors(readBytes(out / "request-2.bin")), maskAnchors(vectorRequest(vector, 2)));
    EXPECT_EQ(kestrun::testing::readText(out / "reportmap.txt"),
              kestrun::testing::readText(vectorFile(vector, "reportmap.txt")));
}

// Between them the cases use both spellings of the option, --notify with a separate list and
// --notify=none, and also leave it out.
INSTANTIATE_TEST_SUITE_P(
    Vectors, KestrunctlCompile,
    ::testing::Values(CompileCase{"mixed-40", {"--notify", "reflection,incoming"}},
                      CompileCase{"one-incoming-tcp", {"--notify=none"}},
                      // All three kinds are on unless told otherwise.
                      CompileCase{"outgoing-range-reflection", {}},
                      CompileCase{"empty", {"--notify", "incoming,outgoing,reflection"}}),
    [](const auto& testCase) {
        std::string name = testCase.param.vector;
        // GoogleTest accepts only letters, digits and underscores in a parameter's name, so the
        // hyphens have to go: mixed-40 becomes mixed40.
        std::erase(name, '-');
        return name;
    });

// Both compiles run in the same process, so ids carried on from the first would change the second
// request. The bytes are compared without maskAnchors: the same rules must give the same file to
// the last byte.
TEST(KestrunctlCompile, CompilesInAFreshIdSpaceEachTime) {
    kestrun::testing::TempDir dir;
    const std::string rules = vectorFile("one-incoming-tcp", "rules.Kestrun").string();
    ASSERT_EQ(run({"compile", rules, "--notify", "none", "--out-dir", (dir / "a").string()}).code,
              kExitOk);
    ASSERT_EQ(run({"compile", rules, "--notify", "none", "--out-dir", (dir / "b").string()}).code,
              kExitOk);
    EXPECT_EQ(readBytes(dir / "a" / "request-1.bin"), readBytes(dir / "b" / "request-1.bin"));
}

// --- compile's output folder -------------------------------------------------------

enum class Planted { Link, DanglingLink, Pipe, Folder, Device, Socket };

// One thing that is not a regular file, put in the place of one output file.
struct PlantedCase {
    const char* name;
    Planted what;
    const char* at;    // which of the three files
    // Includes the article, because the message is built as "is a named pipe, not a regular file".
    const char* kind;  // as the error names it
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

// The entries of a folder, sorted: hidden ones too.
std::vector<std::string> sortedEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives entries in no particular order, so two listings can be compared
    // only once they are sorted.
    std::sort(names.begin(), names.end());
    return names;
}

// Puts something other than a regular file at path; false when this user
// cannot (a device needs root).
bool plant(Planted what, const std::filesystem::path& path, const std::filesystem::path& target) {
    // The file system calls used for links and folders throw on failure, while mkfifo, mknod and
    // listenAt report it by their result, which becomes the false that lets the caller skip the
    // test.
    switch (what) {
        case Planted::Link:
            std::filesystem::create_symlink(target, path);
            return true;
        case Planted::DanglingLink:
            // A sibling of target that is never created. The test looks for this same name
            // afterwards, to see whether compile wrote through the link, so the two must stay
            // alike.
            std::filesystem::create_symlink(target.parent_path() / "nothing-here", path);
            return true;
        case Planted::Pipe:
            return ::mkfifo(path.c_str(), 0666) == 0;
        case Planted::Folder:
            return std::filesystem::create_directory(path);
        case Planted::Device:
            return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;  // as /dev/null
        case Planted::Socket: {
            // The socket's file stays when the socket is closed.
            const int fd = kestrun::testing::listenAt(path, 1);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }
    }
    // The cases above all return; this is reached only for a value outside the enumeration, and
    // keeps the function from ending without a result.
    return false;
}

class KestrunctlCompilePlanted : public ::testing::TestWithParam<PlantedCase> {};

// Something other than a regular file where compile writes one: a link
// (followed, root would overwrite what it names), a pipe (opening it would
// wait for a reader for ever), a folder, a device or a socket. compile says
// which, at once, and exits with 1; nothing in the folder is written or
// replaced, and nothing a link names is touched.
TEST_P(KestrunctlCompilePlanted, IsRefusedAndNothingIsWritten) {
    const PlantedCase& c = GetParam();
    kestrun::testing::TempDir dir;
    const auto out = dir / "out";
    const std::string before = vectorFile("one-incoming-tcp", "rules.Kestrun").string();
    // A first compile fills the folder with three regular files, so that there is something old
    // that must survive.
    ASSERT_EQ(run({"compile", before, "--out-dir", out.string()}).code, kExitOk);
    const std::filesystem::path at = out / c.at;
    // The name has to be free first: mkfifo, mknod and create_symlink fail when something already
    // exists there.
    std::filesystem::remove(at);
    const auto precious = dir / "precious";
    kestrun::testing::writeBytes(precious, {'k', 'e', 'e', 'p'});
    if (!plant(c.what, at, precious)) GTEST_SKIP() << "cannot plant " << c.kind << " here";
    // Keeps the two files that are still regular. The planted one is left out, since reading a
    // pipe with no writer would block the test.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> old;
    for (const char* name : {"request-1.bin", "request-2.bin", "reportmap.txt"}) {
        if (name != std::string(c.at)) old.emplace_back(name, readBytes(out / name));
    }
    // Taken after planting, so it includes the planted entry; a temporary file left behind by
    // compile would show up as an extra name.
    const std::vector<std::string> entries = sortedEntries(out);

    // Compiles other rules than the first time, so that a file wrongly replaced can show up as
    // changed bytes. It runs as its own process because one that blocks on a pipe can be stopped
    // after ten seconds, while a call inside the test would hang with it.
    kestrun::testing::RunningProgram compile({KESTRUNCTL_PATH, "compile",
                                              vectorFile("mixed-40", "rules.Kestrun").string(),
                                              "--out-dir", out.string()});
    const int code = compile.waitForExit(std::chrono::seconds(10));

    EXPECT_EQ(code, kExitFailure) << "-1: killed after 10 s, or killed by a signal";
    EXPECT_EQ(compile.out(), "");
    EXPECT_EQ(compile.err(), "kestrunctl: " + at.string() + ": is " + c.kind +
                                 ", not a regular file; nothing was written\n");
    for (const auto& [name, bytes] : old) EXPECT_EQ(readBytes(out / name), bytes) << name;
    EXPECT_EQ(sortedEntries(out), entries);
    EXPECT_EQ(readBytes(precious), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    // Opening a dangling link for writing creates the file it names, so this name must still be
    // free.
    EXPECT_FALSE(std::filesystem::exists(dir / "nothing-here"));
    if (c.what == Planted::Link || c.what == Planted::DanglingLink) {
        // is_symlink looks at the link itself, so this also fails if compile replaced the link
        // with a regular file, which would leave the link's target untouched.
        EXPECT_TRUE(std::filesystem::is_symlink(at));
    }
}

// Each of the three names is planted in at least one case. Since the other two files must keep
// their old bytes, this proves that every name is checked before the first file is written,
// whichever that is.
INSTANTIATE_TEST_SUITE_P(
    Files, KestrunctlCompilePlanted,
    ::testing::Values(
        PlantedCase{"ALinkAsRequest1", Planted::Link, "request-1.bin", "a symbolic link"},
        PlantedCase{"ALinkAsRequest2", Planted::Link, "request-2.bin", "a symbolic link"},
        PlantedCase{"ALinkAsTheReportMap", Planted::Link, "reportmap.txt", "a symbolic link"},
        PlantedCase{"ALinkToNothing", Planted::DanglingLink, "request-1.bin", "a symbolic link"},
        PlantedCase{"APipeAsRequest1", Planted::Pipe, "request-1.bin", "a named pipe"},
        PlantedCase{"APipeAsTheReportMap", Planted::Pipe, "reportmap.txt", "a named pipe"},
        PlantedCase{"AFolderAsRequest2", Planted::Folder, "request-2.bin", "a folder"},
        PlantedCase{"ADeviceAsRequest1", Planted::Device, "request-1.bin", "a device"},
        PlantedCase{"ASocketAsRequest1", Planted::Socket, "request-1.bin", "a socket"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A compile over an earlier one replaces each file whole and keeps its
// permissions; the folder holds the three files and nothing else.
TEST(KestrunctlCompile, ReplacesEarlierFilesWholeAndLeavesNothingElse) {
    kestrun::testing::TempDir dir;
    const auto out = dir / "out";
    ASSERT_EQ(run({"compile", vectorFile("mixed-40", "rules.Kestrun").string(), "--out-dir",
                   out.string()})
                  .code,
              kExitOk);
    // Chosen to differ from the 0644 that a newly created file gets under the usual umask of 022,
    // so that keeping the mode can be told from making a new file.
    ASSERT_EQ(::chmod((out / "request-1.bin").c_str(), 0640), 0);

    // An empty rule set needs less room than the earlier one, so bytes left from the longer file
    // would show at the end if it were overwritten without being cut.
    const CommandResult r =
        run({"compile", vectorFile("empty", "rules.Kestrun").string(), "--notify",
             "incoming,outgoing,reflection", "--out-dir", out.string()});

    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(maskAnchors(readBytes(out / "request-1.bin")),
              maskAnchors(vectorRequest("empty", 1)));
    EXPECT_EQ(maskAnchors(readBytes(out / "request-2.bin")),
              maskAnchors(vectorRequest("empty", 2)));
    struct stat st {};
    ASSERT_EQ(::stat((out / "request-1.bin").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permissions with the set-id and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(sortedEntries(out),
              (std::vector<std::string>{"reportmap.txt", "request-1.bin", "request-2.bin"}));
}

// A rule set too large for one table.
struct TooManyCase {
    const char* name;
    std::size_t rules;
    bool tcp;
    // The table's name as the error must give it: TCP rules go to rules-1, UDP rules to rules-2.
    const char* table;
};

void PrintTo(const TooManyCase& c, std::ostream* os) { *os << c.name; }

class KestrunctlCompileTooMany : public ::testing::TestWithParam<TooManyCase> {};

// A rule set that does not fit must fail with its own exit code and one line naming the table. The
// output folder must not exist afterwards, so compile may create it only once both tables have
// compiled.
TEST_P(KestrunctlCompileTooMany, NamesTheTableAndExitsWithThree) {
    kestrun::testing::TempDir dir;
    rules::RuleSet ruleSet;
    for (std::size_t i = 0; i < GetParam().rules; ++i) {
        // Each rule gets a port of its own, from 1000 up to 1249 in the larger case, so the
        // failure comes from the number of rules and not from overlapping ports.
        const auto port = static_cast<std::uint16_t>(1000 + i);
        ruleSet.append(kestrun::testing::rule({.tcp = GetParam().tcp,
                                               .first = port,
                                               .last = port,
                                               .to = 80,
                                               .single = false,
                                               .id = static_cast<std::uint32_t>(i + 1)}));
    }
    const auto path = dir / "many.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(path, ruleSet), rules::WriteResult::Ok);

    CommandResult r =
        run({"compile", path.string(), "--notify", "none", "--out-dir", (dir / "out").string()});

    EXPECT_EQ(r.code, kExitCompileFailed);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(GetParam().table), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// One rule more than fits when no alerts are asked for: a TCP table takes 193 such rules and a UDP
// table 249.
INSTANTIATE_TEST_SUITE_P(Tables, KestrunctlCompileTooMany,
                         ::testing::Values(TooManyCase{"Tcp", 194, true, "rules-1"},
                                           TooManyCase{"Udp", 250, false, "rules-2"}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(KestrunctlCompile, BadArgumentsAreUsageErrors) {
    const std::string rules = vectorFile("empty", "rules.Kestrun").string();
    // An empty --notify list is an error instead of a way to say none, and none cannot be joined
    // with a kind. Unknown options and a second rule file are refused as well.
    const std::vector<std::vector<std::string>> cases = {
        {"compile", rules},                  // no --out-dir
        {"compile", "--out-dir", "/tmp/x"},  // no rule file
        {"compile", rules, "--out-dir"},     // no folder
        {"compile", rules, "--notify", "incoming,bogus", "--out-dir", "/tmp/x"},
        {"compile", rules, "--notify", "", "--out-dir", "/tmp/x"},
        {"compile", rules, "--notify", "none,incoming", "--out-dir", "/tmp/x"},
        {"compile", rules, "--notify", "--out-dir", "/tmp/x"},  // list missing
        {"compile", rules, rules, "--out-dir", "/tmp/x"},
        {"compile", rules, "--verbose", "--out-dir", "/tmp/x"},
    };
    for (const std::vector<std::string>& args : cases) {
        CommandResult r = run(args);
        EXPECT_EQ(r.code, kExitUsage) << ::testing::PrintToString(args);
        // rfind with position 0 can match only at the very start, so this tests for a prefix: the
        // message comes before the usage text.
        EXPECT_EQ(r.err.rfind("kestrunctl: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("usage: kestrunctl"), std::string::npos);
    }
}

// Both commands are well formed, so they fail with 1 and not with the usage code: one names a rule
// file that does not exist, the other an output folder that is a regular file.
TEST(KestrunctlCompile, FilesThatCannotBeReadOrWrittenExitWithOne) {
    kestrun::testing::TempDir dir;
    const std::string rules = vectorFile("empty", "rules.Kestrun").string();
    kestrun::testing::writeBytes(dir / "file", {1});

    CommandResult missing =
        run({"compile", (dir / "none.Kestrun").string(), "--out-dir", (dir / "out").string()});
    EXPECT_EQ(missing.code, kExitFailure);
    EXPECT_EQ(missing.err, "kestrunctl: " + (dir / "none.Kestrun").string() +
                               ": Unable to open the file for reading!\n");

    CommandResult notAFolder = run({"compile", rules, "--out-dir", (dir / "file").string()});
    EXPECT_EQ(notAFolder.code, kExitFailure);
    // Only the start of the message is compared, up to the path it blames; the words after it are
    // left open.
    EXPECT_EQ(notAFolder.err.rfind("kestrunctl: " + (dir / "file").string() + ": ", 0), 0u)
        << notAFolder.err;
}

// Checks the built program from outside, with its own main and real streams. Standard error is
// joined to the output, so an unexpected message makes the comparison fail.
TEST(Kestrunctl, TheInstalledProgramShowsAnExample) {
    const std::string command =
        std::string(KESTRUNCTL_PATH) + " show " + kExamples + "web-server.Kestrun 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // pclose gives a wait status, not an exit code, so it has to be taken apart with WIFEXITED and
    // WEXITSTATUS.
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The port columns are narrower than for mixed.Kestrun, as the longest entries here have 11
    // and 3 characters.
    EXPECT_EQ(output,
              "[x]  1  Incoming  TCP  8080 - 8080  80   No\n"
              "[x]  2  Incoming  TCP  8443 - 8443  443  No\n");
}

// Here the output folder is the temporary folder itself, so compile also has to accept one that
// already exists. The rules are UDP, which is why the second request is the one compared.
TEST(Kestrunctl, TheInstalledProgramCompilesARuleFile) {
    kestrun::testing::TempDir dir;
    const std::string command = std::string(KESTRUNCTL_PATH) + " compile " +
                                vectorFile("udp-range-reflection", "rules.Kestrun").string() +
                                " --out-dir " + dir.path().string() + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // Stops the test on failure, since there would be no request file to read below.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(maskAnchors(readBytes(dir / "request-2.bin")),
              maskAnchors(vectorRequest("udp-range-reflection", 2)));
}

}  // namespace
}  // namespace kestrun::cli
