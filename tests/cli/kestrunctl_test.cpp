#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "rules/rule_file.h"
#include "support/temp_dir.h"

namespace kestrun::cli {
namespace {

struct CommandResult {
    int code;
    std::string out;
    std::string err;
};

CommandResult run(std::vector<std::string> args) {
    std::vector<std::string_view> views(args.begin(), args.end());
    std::ostringstream out, err;
    int code = runKestrunctl(views, out, err);
    return {code, out.str(), err.str()};
}

const std::string kExamples = std::string(KESTRUN_SOURCE_DIR) + "/examples/";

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

TEST(KestrunctlShow, AnEmptyRuleFilePrintsNothing) {
    kestrun::testing::TempDir dir;
    const auto path = dir / "empty.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(path, rules::RuleSet{}), rules::WriteResult::Ok);
    CommandResult r = run({"show", path.string()});
    EXPECT_EQ(r.code, kExitOk);
    EXPECT_EQ(r.out, "");
}

struct FailureCase {
    const char* name;
    std::vector<std::uint8_t> bytes;  // what the file holds; none: no file at all
    bool exists;
    const char* reason;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class KestrunctlShowFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(KestrunctlShowFailure, IsOneLineOnStandardErrorAndExitCodeOne) {
    kestrun::testing::TempDir dir;
    const auto path = dir / "rules.Kestrun";
    if (GetParam().exists) kestrun::testing::writeBytes(path, GetParam().bytes);

    CommandResult r = run({"show", path.string()});

    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrunctl: " + path.string() + ": " + GetParam().reason + "\n");
}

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
                                  "the file ends inside a rule record"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(Kestrunctl, UsageErrorsExitWithCodeTwo) {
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

TEST(Kestrunctl, TheInstalledProgramShowsAnExample) {
    const std::string command =
        std::string(KESTRUNCTL_PATH) + " show " + kExamples + "web-server.Kestrun 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(output,
              "[x]  1  Incoming  TCP  8080 - 8080  80   No\n"
              "[x]  2  Incoming  TCP  8443 - 8443  443  No\n");
}

}  // namespace
}  // namespace kestrun::cli
