// kestrunctl apply and status, against no driver and against halvornd.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/watch.h"
#include "driver/channel_unix.h"
#include "driver/control_codes.h"
#include "driver/program_digests.h"
#include "rules/rule_file.h"
#include "support/processes.h"
#include "support/rule_fields.h"
#include "support/socket_peer.h"
#include "support/staged_program.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"
#include "support/vectors.h"

namespace kestrun::cli {
namespace {

using kestrun::testing::Daemon;
using kestrun::testing::ProgramResult;
using kestrun::testing::RunningProgram;
using kestrun::testing::runProgram;
using kestrun::testing::TempDir;

// Ends in a slash, so a file name can be appended directly.
const std::string kExamples = std::string(KESTRUN_SOURCE_DIR) + "/examples/";
// The paths of the two programs come from the build as macros, so the tests start those programs
// as processes of their own.
const std::string kKestrunctl = KESTRUNCTL_PATH;
const std::string kHalvornd = HALVORND_PATH;

// kestrunctl as a user runs it, with the device folder in its environment.
ProgramResult kestrunctl(const TempDir& deviceDir, std::vector<std::string> args) {
    // The program's path becomes the first argument. args is a copy, so the caller's list stays as
    // it was.
    args.insert(args.begin(), kKestrunctl);
    return runProgram(args, {"HALVORN_DEVICE_DIR=" + deviceDir.path().string()});
}

// kestrunctl left running, as "kestrunctl apply FILE --watch" is.
std::unique_ptr<RunningProgram> startKestrunctl(const TempDir& deviceDir,
                                                std::vector<std::string> args) {
    // Returns while the program is still running. A test has to wait for a line of its output
    // before it relies on anything the program has done.
    args.insert(args.begin(), kKestrunctl);
    return std::make_unique<RunningProgram>(
        args, std::vector<std::string>{"HALVORN_DEVICE_DIR=" + deviceDir.path().string()});
}

// Asks halvornd for one made-up connection, with the rules the daemon in deviceDir holds. Here the
// folder goes in as an option, not through the environment.
ProgramResult simulate(const TempDir& deviceDir, std::vector<std::string> args) {
    args.insert(args.begin(), {kHalvornd, "simulate", "--device-dir", deviceDir.path().string()});
    return runProgram(args);
}

// The folder is new and empty, so there is no socket to connect to, and both commands have to fail
// at opening the device.
TEST(KestrunctlApply, WithNoDriverSaysUnableToOpenTheDevice) {
    TempDir deviceDir;
    const ProgramResult r = kestrunctl(deviceDir, {"apply", kExamples + "web-server.Kestrun"});
    EXPECT_EQ(r.exitCode, kExitFailure);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the line; more may follow it.
    EXPECT_EQ(r.err.rfind("Unable to open the device!\n", 0), 0u) << r.err;

    const ProgramResult status = kestrunctl(deviceDir, {"status"});
    EXPECT_EQ(status.exitCode, kExitFailure);
    EXPECT_EQ(status.err.rfind("Unable to open the device!\n", 0), 0u) << status.err;
}

// Calls runKestrunctl in this process, with no device folder prepared. Each argument list has to
// be refused for its form, with the usage text on the error stream.
TEST(KestrunctlApply, BadArgumentsAreUsageErrors) {
    // The first list names its type so that the compiler can deduce the element type; the plain
    // braces after it could not supply one.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"apply"},
          {"apply", kExamples + "web-server.Kestrun", kExamples + "mixed.Kestrun"},
          {"apply", kExamples + "web-server.Kestrun", "--notify", "sideways"},
          {"apply", kExamples + "web-server.Kestrun", "--notify"},
          {"apply", "--force", kExamples + "web-server.Kestrun"},
          {"status", "--now"},
          {"status", "--notify", "none"},
          {"status", kExamples + "web-server.Kestrun", "--notify", "sideways"},
          {"status", kExamples + "web-server.Kestrun", kExamples + "mixed.Kestrun"}}) {
        // The views point into args, which outlives the call.
        std::vector<std::string_view> views(args.begin(), args.end());
        std::ostringstream out, err;
        EXPECT_EQ(runKestrunctl(views, out, err), kExitUsage) << args.back();
        EXPECT_NE(err.str().find("usage:"), std::string::npos);
    }
}

// No daemon runs here, so a driver tried first would give the message about the device. Getting
// the file's message instead shows the order.
TEST(KestrunctlApply, AFileThatCannotBeReadIsReportedBeforeTheDriverIsTried) {
    TempDir deviceDir;
    const ProgramResult r = kestrunctl(deviceDir, {"apply", (deviceDir / "none.Kestrun").string()});
    EXPECT_EQ(r.exitCode, kExitFailure);
    EXPECT_EQ(r.err, "kestrunctl: " + (deviceDir / "none.Kestrun").string() +
                         ": Unable to open the file for reading!\n");
}

// One version for the daemon to report and what apply makes of it. shown is the whole expected
// text, on standard output when the exit code is 0 and on standard error otherwise.
struct VersionCase {
    const char* name;
    const char* version;
    int exitCode;
    const char* shown;
};

class KestrunctlApplyVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(KestrunctlApplyVersion, AcceptsTheDriverOnlyWithinTheRange) {
    TempDir deviceDir;
    // The daemon is told which interface version to report; it stays up until the end of the test,
    // while kestrunctl asks it.
    Daemon daemon(kHalvornd, deviceDir.path(), {"--interface-version", GetParam().version});
    const ProgramResult r = kestrunctl(deviceDir, {"apply", kExamples + "web-server.Kestrun"});
    EXPECT_EQ(r.exitCode, GetParam().exitCode);
    // Only the stream that matters for the outcome is compared, but in full.
    EXPECT_EQ(r.exitCode == 0 ? r.out : r.err, GetParam().shown);
}

// Both ends of the range are accepted, and the two refused versions lie exactly one outside it.
// The versions are given with and without 0x, as the option takes either. The err= number is the
// version in hex without leading zeros: 0x0004001DFFFFFFFF is shown as 4001dffffffff.
INSTANTIATE_TEST_SUITE_P(
    Versions, KestrunctlApplyVersion,
    ::testing::Values(
        VersionCase{"Oldest", "0x0004001E00000000", 0, "Rules have been applied successfully!\n"},
        VersionCase{"Newest", "0004002700000000", 0, "Rules have been applied successfully!\n"},
        VersionCase{"JustBelow", "0x0004001DFFFFFFFF", 1,
                    "The installed Halvorn driver is not compatible\nwith this software!\n"
                    "err=4001dffffffff\nPlease reinstall this software product.\n"},
        VersionCase{"JustAbove", "0x0004002700000001", 1,
                    "The installed Halvorn driver is not compatible\nwith this software!\n"
                    "err=4002700000001\nPlease reinstall this software product.\n"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// kestrunctl as nobody, outside every group, or in the one group given
// here before the fork (a child's setup is a plain function).
constexpr uid_t kNobody = 65534;
// Set by the test before it starts the program; the child finds the value in its copy of the
// memory after the fork.
gid_t memberGroup = 0;

// The user id goes last, because once it is given up the process may no longer change its groups.
// A child that fails here leaves through _exit, which skips the exit handlers and stream buffers
// it inherited from the test program.
void becomeNobody() {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        ::_exit(126);
}

// Same user and same primary group as becomeNobody; the one extra group is the only difference. If
// the setup fails, the 126 fails the check for exit code 0.
void becomeNobodyInTheGroup() {
    if (::setgroups(1, &memberGroup) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        ::_exit(126);
}

// halvornd with --group, as the package runs it: a user outside the group is
// told which group to join by every command that opens the device, in place
// of the line about an absent driver, and a member is served.
TEST(KestrunctlGroup, AUserOutsideTheDevicesGroupIsToldToJoinIt) {
    // Changing to another user takes root, so for anyone else the test is skipped, not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run kestrunctl as another user";
    const group* users = ::getgrnam("users");
    if (users == nullptr) GTEST_SKIP() << "needs the group users";
    // The id is copied at once, since getgrnam returns storage that a later lookup may overwrite.
    memberGroup = users->gr_gid;
    const passwd* nobody = ::getpwuid(kNobody);
    // The expected message contains the user's name. Where the system has no entry for the id, the
    // number takes its place.
    const std::string user = nobody != nullptr ? nobody->pw_name : std::to_string(kNobody);

    // The folder is opened to all users below, because nobody has to pass through it to reach both
    // the device folder and the rule file.
    TempDir temp;
    ::chmod(temp.path().c_str(), 0755);
    const std::filesystem::path deviceDir = temp / "device";
    const std::filesystem::path rules = temp / "web-server.Kestrun";
    // nobody may have no access to the source folder, so the rules are copied to a place where
    // that user can read them.
    std::filesystem::copy_file(kExamples + "web-server.Kestrun", rules);
    ::chmod(rules.c_str(), 0644);
    Daemon daemon(kHalvornd, deviceDir, {"--group", "users"});
    // The commands below start the program from this staged path instead of kKestrunctl, since it
    // is nobody who has to run it.
    const kestrun::testing::StagedProgram staged(kKestrunctl);
    const std::vector<std::string> env{"HALVORN_DEVICE_DIR=" + deviceDir.string()};

    // Two commands that open the device in different ways of use have to give the same message.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"status"}, {"apply", rules.string()}}) {
        SCOPED_TRACE(command[0]);
        std::vector<std::string> argv{staged.path().string()};
        argv.insert(argv.end(), command.begin(), command.end());
        // becomeNobody runs in the child, so the test itself and the daemon remain root.
        const ProgramResult r = runProgram(argv, env, becomeNobody);
        EXPECT_EQ(r.exitCode, kExitFailure);
        EXPECT_EQ(r.out, "");
        // The text is compared whole, which also shows that the usual advice about an absent
        // driver is not added.
        EXPECT_EQ(r.err,
                  "Unable to open the device!\nhalvornd is running, but this user may not use "
                  "it: join the group users (sudo adduser " +
                      user + " users) and log in again.\n");
    }

    // The user id is the same as in the refused runs, so success here can come only from the
    // group.
    const ProgramResult member =
        runProgram({staged.path().string(), "status"}, env, becomeNobodyInTheGroup);
    EXPECT_EQ(member.exitCode, 0) << member.err;
}

// The daemon is started without a version, so this is the one it reports by itself. The dotted
// form is its four 16-bit parts in decimal: 0x0004, 0x0027, 0 and 0 give 4.39.0.0.
TEST(KestrunctlStatus, NamesTheSocketAndTheVersion) {
    TempDir deviceDir;
    Daemon daemon(kHalvornd, deviceDir.path());
    const ProgramResult r = kestrunctl(deviceDir, {"status"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, (deviceDir / "Halvorn").string() +
                         ": driver interface 0x0004002700000000 (4.39.0.0), compatible\n");
}

// The counts of a driver that counts (the sim backend counts each simulated
// connection a program translates as made and answered): by port without a
// rule file, by switched-on rule with one, a port going to the rule that
// takes it; and the same as one JSON object.
TEST(KestrunctlStatus, CountsTheConnectionsByPortOrByRule) {
    TempDir deviceDir;
    Daemon daemon(kHalvornd, deviceDir.path());
    rules::RuleSet set;
    // Rules 1 and 2 both cover port 8080, and rule 1 comes first, so it should get the connections
    // to 8080 and leave rule 2 only the rest of its range.
    set.append(testing::rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
    set.append(testing::rule({.first = 8080, .last = 8089, .to = 9000, .single = false, .id = 2}));
    set.append(testing::rule(
        {.tcp = false, .outgoing = true, .first = 53, .last = 53, .to = 5353, .id = 3}));
    // A rule that is switched off: its port must appear in neither count below.
    set.append(testing::rule({.first = 7000, .last = 7000, .to = 70, .enabled = false, .id = 4}));
    const std::string file = (deviceDir / "counted.Kestrun").string();
    // An assertion that ends the test, as nothing after it would mean anything without the file.
    ASSERT_EQ(rules::writeRuleFile(file, set), rules::WriteResult::Ok);
    ASSERT_EQ(kestrunctl(deviceDir, {"apply", file}).exitCode, 0);
    // Two connections to 8080 from different addresses, one to 8085 within rule 2's range, one
    // outgoing UDP, and one to the rule that is switched off.
    for (const std::vector<std::string>& connection :
         {std::vector<std::string>{"tcp", "incoming", "8080", "198.18.0.7"},
          {"tcp", "incoming", "8080", "198.18.0.8"},
          {"tcp", "incoming", "8085", "198.18.0.7"},
          {"udp", "outgoing", "53"},
          {"tcp", "incoming", "7000", "198.18.0.7"}}) {
        const ProgramResult r = simulate(deviceDir, connection);
        // A connection that no active rule takes is still a successful simulation, so the exit
        // code is 0 for port 7000 as well.
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    const std::string driverLine = (deviceDir / "Halvorn").string() +
                                   ": driver interface 0x0004002700000000 (4.39.0.0), compatible\n";

    // Without a file the lines go by port. 8080 adds up both addresses, and a count of one is
    // written in the singular.
    const ProgramResult byPort = kestrunctl(deviceDir, {"status"});
    EXPECT_EQ(byPort.exitCode, 0) << byPort.err;
    EXPECT_EQ(byPort.out, driverLine +
                              "Incoming TCP 8080: 2 connections, 2 answered\n"
                              "Incoming TCP 8085: 1 connection, 1 answered\n"
                              "Outgoing UDP 53: 1 connection, 1 answered\n");

    // With the file the same four counted connections go by rule: two to rule 1, one to rule 2
    // through port 8085, one to rule 3. Rule 4 has no line at all, not even one with zeros.
    const ProgramResult byRule = kestrunctl(deviceDir, {"status", file});
    EXPECT_EQ(byRule.exitCode, 0) << byRule.err;
    EXPECT_EQ(byRule.out, driverLine + (deviceDir / "Halvorn").string() + ": " + file +
                              ": in force\n"
                              "Rule 1 (Incoming TCP 8080 - 8080): 2 connections, 2 answered\n"
                              "Rule 2 (Incoming TCP 8080 - 8089): 1 connection, 1 answered\n"
                              "Rule 3 (Outgoing UDP 53 - 53): 1 connection, 1 answered\n");

    // The ports are the same with and without a file, so both JSON checks below share this text.
    const std::string ports =
        "\"ports\": [{\"protocol\": \"tcp\", \"direction\": \"incoming\", \"port\": 8080, "
        "\"connections\": 2, \"answered\": 2}, {\"protocol\": \"tcp\", \"direction\": "
        "\"incoming\", \"port\": 8085, \"connections\": 1, \"answered\": 1}, {\"protocol\": "
        "\"udp\", \"direction\": \"outgoing\", \"port\": 53, \"connections\": 1, \"answered\": "
        "1}], \"warnings\": []";
    // Stops inside the opened rules array: the check with a file goes on with its entries, the one
    // without closes it at once.
    const std::string head = "{\"driver\": {\"socket\": \"" + (deviceDir / "Halvorn").string() +
                             "\", \"interface\": \"0x0004002700000000\", \"compatible\": true}, "
                             "\"in_force\": true, \"reason\": null, \"rules\": [";
    // The option stands before the file name here, so this also shows that their order is free.
    const ProgramResult json = kestrunctl(deviceDir, {"status", "--json", file});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.out, head +
                            "{\"rule\": 1, \"connections\": 2, \"answered\": 2}, {\"rule\": 2, "
                            "\"connections\": 1, \"answered\": 1}, {\"rule\": 3, "
                            "\"connections\": 1, \"answered\": 1}], " +
                            ports + ", \"file_in_force\": true}\n");
    const ProgramResult jsonByPort = kestrunctl(deviceDir, {"status", "--json"});
    EXPECT_EQ(jsonByPort.exitCode, 0) << jsonByPort.err;
    // With no file there is nothing to compare, so rules is empty and file_in_force is null, not
    // false.
    EXPECT_EQ(jsonByPort.out, head + "], " + ports + ", \"file_in_force\": null}\n");
}

// status FILE compiles the file as apply does (fresh counters, the same
// notifications) and compares the digests of its requests with those of the
// requests the driver took. The exit code is not changed by it.
TEST(KestrunctlStatus, SaysWhetherTheFilesRulesAreInForce) {
    TempDir deviceDir;
    Daemon daemon(kHalvornd, deviceDir.path());
    const std::string socket = (deviceDir / "Halvorn").string();
    const std::string mixed = kExamples + "mixed.Kestrun";
    const std::string web = kExamples + "web-server.Kestrun";
    // The cases run in order against one daemon. Where applied is empty, the rules of an earlier
    // case are still in force, so a case cannot be moved or removed without checking those after
    // it.
    struct Case {
        std::vector<std::string> applied;  // the apply before, when any
        std::vector<std::string> status;   // the arguments after "status"
        const char* line;                  // the file's line, after the file's name
        const char* json;                  // "file_in_force" of the same with --json
    };
    // The fourth case asks about the file that is in force but with other notifications. These go
    // into the compiled requests, so the answer is no until the fifth case applies the file with
    // them. The option is given once as two arguments and once with an equals sign, and both forms
    // have to work.
    const Case cases[] = {
        {{}, {mixed}, ": not in force\n", "false"},
        {{"apply", mixed}, {mixed}, ": in force\n", "true"},
        {{}, {web}, ": not in force\n", "false"},
        {{}, {mixed, "--notify", "none"}, ": not in force\n", "false"},
        {{"apply", mixed, "--notify", "none"}, {mixed, "--notify=none"}, ": in force\n", "true"},
        {{}, {mixed}, ": not in force\n", "false"},
        {{"apply", web}, {web}, ": in force\n", "true"},
    };
    const std::string driverLine =
        socket + ": driver interface 0x0004002700000000 (4.39.0.0), compatible\n";
    for (const Case& c : cases) {
        // Names the failing case by its command line, since the loop has no test names of its own.
        std::string trace = "status";
        for (const std::string& arg : c.status) trace += " " + arg;
        SCOPED_TRACE(trace);
        if (!c.applied.empty()) {
            ASSERT_EQ(kestrunctl(deviceDir, c.applied).exitCode, 0);
        }
        std::vector<std::string> args{"status"};
        args.insert(args.end(), c.status.begin(), c.status.end());
        const ProgramResult r = kestrunctl(deviceDir, args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Only the beginning is compared, because lines with the rules' counts may follow the
        // file's line.
        EXPECT_EQ(r.out.rfind(driverLine + socket + ": " + c.status[0] + c.line, 0), 0u) << r.out;
        args.push_back("--json");
        const ProgramResult json = kestrunctl(deviceDir, args);
        EXPECT_EQ(json.exitCode, 0) << json.err;
        // file_in_force is the last key of the object, so the end of the text is enough.
        EXPECT_TRUE(json.out.ends_with(", \"file_in_force\": " + std::string(c.json) + "}\n"))
            << json.out;
    }
}

// --- A driver that goes away with a program request ----------------------------------

// Between kestrunctl and a real halvornd with a state folder: passes every
// frame on, except the program request of one table, with which it ends the
// client's connection without an answer: at once (the daemon never sees it),
// or once the daemon has answered it (the daemon put it in force). This is
// what a halvornd killed while it held the request leaves the client with.
class LosingProxy {
  public:
    // The two moments differ in what the daemon is left with, the old rules or the new ones, while
    // the client sees the same broken connection.
    enum class Loses { BeforeTheDaemonHasIt, AfterTheDaemonAnswered };

    LosingProxy(const std::filesystem::path& dir, std::filesystem::path daemonSocket,
                std::uint32_t tableId, Loses loses)
        : daemonSocket_(std::move(daemonSocket)),
          tableId_(tableId),
          loses_(loses),
          peer_(dir, [this](int fd, int) { relay(fd); }) {}

  private:
    // Serves one client connection with a daemon connection of its own, strictly one request and
    // one reply at a time. Leaving the loop ends the exchange, whether a side closed or the chosen
    // request came.
    void relay(int client) {
        namespace peer = kestrun::testing::peer;
        const int daemon = kestrun::testing::connectTo(daemonSocket_);
        if (daemon < 0) return;
        while (const std::optional<peer::Bytes> frame = peer::receiveFrame(client)) {
            const peer::Bytes input = peer::inputOf(*frame);
            // The table id is the first four bytes of the request's input, low byte first. The
            // size is checked before it is read, so a shorter input is passed on as an ordinary
            // frame.
            const bool losing = peer::codeOf(*frame) == driver::kSendProgramCode &&
                                input.size() >= 4 && le::getU32(input.data()) == tableId_;
            // Breaks off before the frame is sent, so the daemon keeps the rules it had.
            if (losing && loses_ == Loses::BeforeTheDaemonHasIt) break;
            if (!peer::sendBytes(daemon, *frame)) break;
            // Waiting for the reply even when it will be thrown away is what proves that the
            // daemon has dealt with the request.
            const std::optional<peer::Bytes> reply = peer::receiveFrame(daemon);
            // The order of the conditions matters: with losing true, the reply is never sent to
            // the client.
            if (!reply || losing || !peer::sendBytes(client, *reply)) break;
        }
        ::close(daemon);
    }

    // These three have to stay above peer_. Members are built in this order and destroyed in
    // reverse, so relay() finds them ready as soon as peer_ accepts a client, and they outlast it.
    const std::filesystem::path daemonSocket_;
    const std::uint32_t tableId_;
    const Loses loses_;
    kestrun::testing::SocketPeer peer_;
};

// tableId has to be that of a program request which apply really sends. With any other the proxy
// would pass everything on, and apply would succeed where the test expects a lost answer.
struct LostAnswerCase {
    const char* name;
    std::uint32_t tableId;
    LosingProxy::Loses loses;
    const char* fileLine;   // what status FILE says afterwards
    const char* simulated;  // halvornd simulate tcp incoming 8080 198.18.0.7
};

// googletest finds this overload by its name and prints the case's name on a failure, in place of
// the bytes of the struct.
void PrintTo(const LostAnswerCase& c, std::ostream* os) { *os << c.name; }

class KestrunctlLostAnswer : public ::testing::TestWithParam<LostAnswerCase> {};

// The driver went away with a request, which it had put in force or not:
// apply says it cannot tell (exit 5), and status FILE, asked of the daemon
// itself, tells which. The file sends port 8080 to another computer, where
// the rules in force before (web-server.Kestrun) translate it here.
TEST_P(KestrunctlLostAnswer, ApplySaysItCannotTellAndStatusTellsWhich) {
    // The folders are declared before the daemon, so they are removed only after it has gone.
    TempDir deviceDir, stateDir, proxyDir, files;
    Daemon daemon(kHalvornd, deviceDir.path(), {"--state-dir", stateDir.path().string()});
    const std::string old = kExamples + "web-server.Kestrun";
    // Puts the old rules in force straight through the daemon's own socket, before the proxy
    // exists.
    ASSERT_EQ(kestrunctl(deviceDir, {"apply", old}).exitCode, 0);
    const std::string file = (files / "forwarding.Kestrun").string();
    // The first add names a file that is not there yet and has to create it; the second appends to
    // it.
    for (const std::vector<std::string>& add :
         {std::vector<std::string>{"add", file, "--incoming", "--tcp", "8080", "--to", "80",
                                   "--address", "198.18.2.2"},
          {"add", file, "--incoming", "--udp", "5353", "--to", "53"}}) {
        ASSERT_EQ(kestrunctl(deviceDir, add).exitCode, 0);
    }

    {
        // Lives only in this block, so the proxy is gone before the daemon is asked for its state.
        const LosingProxy proxy(proxyDir.path(), deviceDir / "Halvorn", GetParam().tableId,
                                GetParam().loses);
        // The only command that goes to proxyDir; the others use deviceDir and so reach the daemon
        // directly.
        const ProgramResult applied = kestrunctl(proxyDir, {"apply", file});
        EXPECT_EQ(applied.exitCode, kExitAnswerLost);
        EXPECT_EQ(applied.out, "");
        EXPECT_EQ(applied.err,
                  "The driver stopped before it answered: the rules in force may be the new "
                  "ones. kestrunctl status shows which.\n");
    }
    // Whether the file is in force or not, status itself has succeeded and ends with 0.
    const ProgramResult status = kestrunctl(deviceDir, {"status", file});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_NE(status.out.find((deviceDir / "Halvorn").string() + ": " + file + ": " +
                              GetParam().fileLine + "\n"),
              std::string::npos)
        << status.out;
    // A second witness beside the digests: the translation itself has to fit what status said.
    const ProgramResult simulated = simulate(deviceDir, {"tcp", "incoming", "8080", "198.18.0.7"});
    EXPECT_EQ(simulated.out, GetParam().simulated);

    // What a restart brings back is what was in force.
    EXPECT_EQ(daemon.stop(), 0);
    // The same folders again, which is possible because the first daemon has been stopped. What it
    // knows of the rules can come only from the state folder.
    Daemon again(kHalvornd, deviceDir.path(), {"--state-dir", stateDir.path().string()});
    EXPECT_EQ(kestrunctl(deviceDir, {"status", file}).out, status.out);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, KestrunctlLostAnswer,
    ::testing::Values(
        LostAnswerCase{"Rules1NeverReachedTheDaemon", 1010104,
                       LosingProxy::Loses::BeforeTheDaemonHasIt, "not in force",
                       "tcp incoming 8080 from 198.18.0.7: translated to 80, 2 event records\n"},
        LostAnswerCase{"Rules2WasPutInForce", 1110105, LosingProxy::Loses::AfterTheDaemonAnswered,
                       "in force",
                       "tcp incoming 8080 from 198.18.0.7: translated to 80, sent to 198.18.2.2, "
                       "2 event records\n"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(KestrunctlStatus, JsonStringsAreEscaped) {
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"", "\"\""},
        {"table \"filter\"", "\"table \\\"filter\\\"\""},
        {"C:\\rules", "\"C:\\\\rules\""},
        {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
        {std::string("a\x01z\x7f", 4), "\"a\\u0001z\\u007f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.text), c.json) << c.text;
}

// What the driver receives is exactly what kestrunctl compile writes for the
// same rules, notifications and (fresh) id counters.
class KestrunctlApplyEndToEnd : public ::testing::TestWithParam<std::string> {};

TEST_P(KestrunctlApplyEndToEnd, TheDriverReceivesTheCompiledRequests) {
    TempDir deviceDir, stateDir, outDir;
    // A parameter with a slash is a path to an example; one without, such as "mixed-40", names a
    // set of test vectors whose rules.Kestrun is used.
    const std::string file =
        GetParam().find('/') == std::string::npos
            ? kestrun::testing::vectorFile(GetParam(), "rules.Kestrun").string()
            : GetParam();
    // Each round starts a new daemon on the same folders, and the request files of the round
    // before are replaced by its own.
    for (const char* notify : {"incoming,reflection", "none", "incoming,outgoing,reflection"}) {
        SCOPED_TRACE(notify);
        Daemon daemon(kHalvornd, deviceDir.path(), {"--state-dir", stateDir.path().string()});
        // compile gets the same file and notifications as the apply below, so a difference in the
        // bytes can come only from the way to the driver.
        const ProgramResult compiled = kestrunctl(
            deviceDir, {"compile", file, "--notify", notify, "--out-dir", outDir.path().string()});
        ASSERT_EQ(compiled.exitCode, 0) << compiled.err;
        const ProgramResult applied = kestrunctl(deviceDir, {"apply", file, "--notify", notify});
        ASSERT_EQ(applied.exitCode, 0) << applied.err;
        EXPECT_EQ(applied.out, "Rules have been applied successfully!\n");
        // The daemon keeps the requests it took in its state folder under the names that compile
        // uses, so the two folders can be compared file by file, byte for byte.
        for (const char* name : {"request-1.bin", "request-2.bin"}) {
            EXPECT_EQ(kestrun::testing::readBytes(stateDir / name),
                      kestrun::testing::readBytes(outDir / name))
                << name;
        }
        // The daemon has to be gone before the next round starts another on the same device
        // folder.
        EXPECT_EQ(daemon.stop(), 0);
    }
}

// testNameOf makes the test's name from the parameter, as googletest does not allow the slashes
// and dots of a path in one.
INSTANTIATE_TEST_SUITE_P(Files, KestrunctlApplyEndToEnd,
                         ::testing::Values(kExamples + "web-server.Kestrun",
                                           kExamples + "mixed.Kestrun", "mixed-40", "empty",
                                           "udp-range-reflection"),
                         [](const auto& testCase) {
                             return kestrun::testing::testNameOf(testCase.param);
                         });

// A connection simulated after Apply is translated as its rule asks.
TEST(KestrunctlApplyEndToEnd, SimulatedConnectionsFollowTheAppliedRules) {
    TempDir deviceDir;
    Daemon daemon(kHalvornd, deviceDir.path());
    ASSERT_EQ(kestrunctl(deviceDir, {"apply", kExamples + "mixed.Kestrun"}).exitCode, 0);

    // The arguments for simulate and the complete line it has to print.
    struct Case {
        std::vector<std::string> connection;
        std::string answer;
    };
    // A range keeps the distance from its first port: 5003, the fourth port of 5000-5009, becomes
    // 6003. The number of event records differs too: two for a translated TCP connection, four
    // when it is also reflected, none for UDP. The last two cases are not translated, and each has
    // its own wording.
    const Case cases[] = {
        {{"tcp", "incoming", "8080", "198.18.0.7"},
         "tcp incoming 8080 from 198.18.0.7: translated to 80, 2 event records\n"},
        {{"tcp", "outgoing", "5003", "198.18.0.7"},
         "tcp outgoing 5003 from 198.18.0.7: translated to 6003, reflected to 127.0.0.1, "
         "4 event records\n"},
        {{"udp", "outgoing", "27016", "198.18.0.7"},
         "udp outgoing 27016 from 198.18.0.7: translated to 28016, 0 event records\n"},
        {{"tcp", "outgoing", "7000", "198.18.0.7"},
         "tcp outgoing 7000 from 198.18.0.7: no translation, 0 event records\n"},
        {{"udp", "incoming", "5353", "198.18.0.7"},
         "udp incoming 5353 from 198.18.0.7: no rule, 0 event records\n"},
    };
    for (const Case& c : cases) {
        const ProgramResult r = simulate(deviceDir, c.connection);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.answer);
    }
}

// kestrunctl apply --watch: the alerts of simulated connections, as they come.
class KestrunctlWatch : public ::testing::Test {
  protected:
    // Starts the watch and returns once the rules are reported as applied, so that a connection
    // simulated next meets these rules. The check does not end the test by itself, because
    // googletest's ASSERT macros cannot be used in a function that returns a value.
    std::unique_ptr<RunningProgram> watch(const std::string& notify,
                                          const std::string& file = kExamples + "mixed.Kestrun") {
        auto program = startKestrunctl(deviceDir, {"apply", file, "--notify", notify, "--watch"});
        EXPECT_TRUE(program->waitForOutput("Rules have been applied successfully!\n"))
            << program->err();
        return program;
    }

    // Simulates one connection; success means that the daemon answered, whether or not an alert
    // follows.
    void connect(std::vector<std::string> connection) {
        const ProgramResult r = simulate(deviceDir, std::move(connection));
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }

    // Declared before the daemon, which needs the folder from its start to its end.
    TempDir deviceDir;
    Daemon daemon{kHalvornd, deviceDir.path()};
};

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class KestrunctlWatchUntil : public KestrunctlWatch, public ::testing::WithParamInterface<int> {};

TEST_P(KestrunctlWatchUntil, PrintsEachAlertUntilInterrupted) {
    auto watching = watch("incoming");
    // The second connection is made only after the first alert has been seen, which shows that
    // alerts are printed as they come and not collected until the end.
    connect({"tcp", "incoming", "8080", "198.18.0.7"});
    EXPECT_TRUE(watching->waitForOutput("Incoming TCP translated 198.18.0.7 : 8080\n"))
        << watching->out();
    connect({"tcp", "incoming", "8080", "198.18.3.9"});
    EXPECT_TRUE(watching->waitForOutput("Incoming TCP translated 198.18.3.9 : 8080\n"));

    // Either signal is the normal way to end a watch, so the exit code is 0.
    EXPECT_EQ(watching->signalAndWait(GetParam()), 0) << watching->err();
    // The whole output is compared, so an alert printed twice or a farewell line would fail the
    // test.
    EXPECT_EQ(watching->out(),
              "Rules have been applied successfully!\n"
              "Incoming TCP translated 198.18.0.7 : 8080\n"
              "Incoming TCP translated 198.18.3.9 : 8080\n");
    EXPECT_EQ(watching->err(), "");
}

// Runs the test once for Ctrl-C's signal and once for the one that service managers and kill send
// by default.
INSTANTIATE_TEST_SUITE_P(Signals, KestrunctlWatchUntil, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& testCase) {
                             return std::string(testCase.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST_F(KestrunctlWatch, ANotificationThatIsOffPrintsNothing) {
    auto watching = watch("outgoing");
    // The incoming connection comes first: had it been shown, it would be in
    // the alert that shows the outgoing one, or before it.
    connect({"tcp", "incoming", "8080", "198.18.0.7"});
    // Serves as the end mark: once its alert is seen, the absence of the earlier one can be judged
    // without waiting for a fixed time.
    connect({"tcp", "outgoing", "5003", "198.18.0.8"});
    EXPECT_TRUE(watching->waitForOutput("Outgoing TCP translated 198.18.0.8 : 5003\n"));
    EXPECT_EQ(watching->signalAndWait(SIGTERM), 0);
    EXPECT_EQ(watching->out(),
              "Rules have been applied successfully!\n"
              "Outgoing TCP translated 198.18.0.8 : 5003\n");
}

// Each line of --json output without its time, which varies:
// {"time":"2026-12-19T03:45:12.345Z","kind":...} gives "kind":...
std::vector<std::string> objectsWithoutTime(const std::string& out) {
    // Matches a complete line. The group in the middle keeps what stands between the time and the
    // closing brace, so the order of the keys is still tested.
    const std::regex line(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",(.*)\})");
    std::vector<std::string> rest;
    std::istringstream lines(out);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line)) {
            rest.push_back(m[1]);
        } else {
            // Records a failure but goes on, so that the remaining lines are still collected and
            // shown.
            ADD_FAILURE() << "not a connection's object: " << text;
        }
    }
    return rest;
}

// --json: standard output holds one object per connection and nothing else.
TEST_F(KestrunctlWatch, WithJsonEachConnectionIsOneObjectOnItsLine) {
    // The helper watch() would not do here: with --json the success line goes to standard error,
    // to keep standard output for the objects. No --notify is given either, and the result shows
    // incoming, outgoing and reflected connections reported by default.
    auto watching =
        startKestrunctl(deviceDir, {"apply", kExamples + "mixed.Kestrun", "--watch", "--json"});
    ASSERT_TRUE(watching->waitForError("Rules have been applied successfully!\n"))
        << watching->err();
    connect({"tcp", "incoming", "8080", "198.18.0.7"});
    connect({"tcp", "outgoing", "5003", "198.18.0.8"});
    ASSERT_TRUE(watching->waitForOutput("\"port\":5003")) << watching->out();
    EXPECT_EQ(watching->signalAndWait(SIGTERM), 0) << watching->err();

    // Rule 2, outgoing 5000-5009 with reflection, reports the reflection first.
    EXPECT_EQ(
        objectsWithoutTime(watching->out()),
        (std::vector<std::string>{
            R"("kind":"Incoming TCP translated","address":"198.18.0.7","port":8080,"rule":1)",
            R"("kind":"Outgoing TCP reflected","address":"198.18.0.8","port":5003,"rule":2)",
            R"("kind":"Outgoing TCP translated","address":"198.18.0.8","port":5003,"rule":2)"}));
}

// Switched-on rules that share a port: each simulated connection is one
// object, of the rule that takes it (a reflected one has its reflection's
// object too, as with one rule). A last connection to a rule of its own
// shows that everything before it has been printed.
struct SharedPortCase {
    // The rules are listed in the order of the file and get their ids from it; objects holds the
    // expected lines without their time, as objectsWithoutTime returns them.
    std::string name;
    std::vector<kestrun::testing::RuleFields> rules;
    std::vector<std::vector<std::string>> connections;
    std::vector<std::string> objects;
};

// Prints a failing case by its name, as the struct itself would be unreadable.
void PrintTo(const SharedPortCase& c, std::ostream* os) { *os << c.name; }

class KestrunctlWatchSharedPort : public KestrunctlWatch,
                                  public ::testing::WithParamInterface<SharedPortCase> {};

TEST_P(KestrunctlWatchSharedPort, EachConnectionIsOneObjectOfTheRuleThatTakesIt) {
    const SharedPortCase& c = GetParam();
    rules::RuleSet set;
    std::uint32_t id = 1;
    // Takes a copy of the fields, since the id is written into it and the case is const.
    for (kestrun::testing::RuleFields fields : c.rules) {
        fields.id = id++;
        set.append(kestrun::testing::rule(fields));
    }
    // After the loop id is one past the last rule given: two rules have the ids 1 and 2, and the
    // closing rule gets 3.
    const std::uint32_t lastRule = id;
    set.append(kestrun::testing::rule({.first = 9999, .last = 9999, .to = 99, .id = lastRule}));
    TempDir files;
    const auto path = files.path() / "shared.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(path, set), rules::WriteResult::Ok);

    auto watching = startKestrunctl(deviceDir, {"apply", path.string(), "--watch", "--json"});
    ASSERT_TRUE(watching->waitForError("Rules have been applied successfully!\n"))
        << watching->err();
    for (const std::vector<std::string>& connection : c.connections) connect(connection);
    // The closing connection, made after those of the case. Even a case that expects no object
    // then has something to wait for.
    connect({"tcp", "incoming", "9999", "198.18.9.9"});
    ASSERT_TRUE(watching->waitForOutput("\"port\":9999")) << watching->out();
    EXPECT_EQ(watching->signalAndWait(SIGTERM), 0) << watching->err();

    // The closing rule's object belongs at the end of the list; an object too many anywhere makes
    // the lists differ.
    std::vector<std::string> expected = c.objects;
    expected.push_back(
        R"("kind":"Incoming TCP translated","address":"198.18.9.9","port":9999,"rule":)" +
        std::to_string(lastRule));
    EXPECT_EQ(objectsWithoutTime(watching->out()), expected);
}

std::vector<SharedPortCase> sharedPortCases() {
    using kestrun::testing::RuleFields;
    // Building blocks for the cases. Fields that are not named keep the defaults of RuleFields,
    // and the ids are given later by the test.
    constexpr RuleFields in8080to80{.first = 8080, .last = 8080, .to = 80};
    constexpr RuleFields in8080to81{.first = 8080, .last = 8080, .to = 81};
    constexpr RuleFields out8080to80{.outgoing = true, .first = 8080, .last = 8080, .to = 80};
    constexpr RuleFields out8080to81{.outgoing = true, .first = 8080, .last = 8080, .to = 81};
    constexpr RuleFields in8080to8085{.first = 8080, .last = 8085, .to = 9080, .single = false};
    constexpr RuleFields in8083{.first = 8083, .last = 8083, .to = 83};
    // A reflecting range; the case below uses it twice, to show that the second copy adds no
    // objects of its own.
    constexpr RuleFields reflecting5000{.outgoing = true,
                                        .first = 5000,
                                        .last = 5009,
                                        .to = 6000,
                                        .single = false,
                                        .reflection = true};
    constexpr RuleFields udp8080to80{.tcp = false, .first = 8080, .last = 8080, .to = 80};
    constexpr RuleFields udp8080to81{.tcp = false, .first = 8080, .last = 8080, .to = 81};
    const std::vector<std::string> tcpIn8080{"tcp", "incoming", "8080", "198.18.0.7"};
    // The order in the file decides, not how closely a rule fits. When the range 8080-8085 comes
    // first, it takes 8083 although the second rule names that very port. When the order is turned
    // round, 8083 goes to rule 1 and only 8084 falls to the range.
    return {
        {"IncomingTcp",
         {in8080to80, in8080to81},
         {tcpIn8080},
         {R"("kind":"Incoming TCP translated","address":"198.18.0.7","port":8080,"rule":1)"}},
        {"OutgoingTcp",
         {out8080to80, out8080to81},
         {{"tcp", "outgoing", "8080", "198.18.0.8"}},
         {R"("kind":"Outgoing TCP translated","address":"198.18.0.8","port":8080,"rule":1)"}},
        {"APortInsideAnEarlierRange",
         {in8080to8085, in8083},
         {{"tcp", "incoming", "8083", "198.18.0.7"}, {"tcp", "incoming", "8084", "198.18.0.7"}},
         {R"("kind":"Incoming TCP translated","address":"198.18.0.7","port":8083,"rule":1)",
          R"("kind":"Incoming TCP translated","address":"198.18.0.7","port":8084,"rule":1)"}},
        {"ARangeAroundAnEarlierPort",
         {in8083, in8080to8085},
         {{"tcp", "incoming", "8083", "198.18.0.7"}, {"tcp", "incoming", "8084", "198.18.0.7"}},
         {R"("kind":"Incoming TCP translated","address":"198.18.0.7","port":8083,"rule":1)",
          R"("kind":"Incoming TCP translated","address":"198.18.0.7","port":8084,"rule":2)"}},
        {"Reflection",
         {reflecting5000, reflecting5000},
         {{"tcp", "outgoing", "5003", "198.18.0.8"}},
         {R"("kind":"Outgoing TCP reflected","address":"198.18.0.8","port":5003,"rule":1)",
          R"("kind":"Outgoing TCP translated","address":"198.18.0.8","port":5003,"rule":1)"}},
        // UDP raises no alerts, shared port or not.
        {"Udp", {udp8080to80, udp8080to81}, {{"udp", "incoming", "8080", "198.18.0.7"}}, {}},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, KestrunctlWatchSharedPort, ::testing::ValuesIn(sharedPortCases()),
                         [](const auto& c) { return c.param.name; });

// rules.Kestrun need not exist, because the arguments are refused before the file would be read.
TEST(KestrunctlApply, JsonWithoutWatchIsAUsageError) {
    std::vector<std::string_view> args{"apply", "rules.Kestrun", "--json"};
    std::ostringstream out, err;
    EXPECT_EQ(runKestrunctl(args, out, err), kExitUsage);
    EXPECT_NE(err.str().find("kestrunctl: --json needs --watch"), std::string::npos) << err.str();
}

// The watch waits for a driver that went away, says so once, and takes the
// stream up again when it is back with the programs it kept.
TEST(KestrunctlWatchAway, ADriverThatGoesAwayIsWaitedForAndTakenUpAgain) {
    TempDir deviceDir, stateDir;
    // Both daemons get this same state folder, so the second starts with the programs the first
    // one kept, and the watch does not have to apply them again.
    const std::vector<std::string> keep = {"--state-dir", stateDir.path().string()};
    auto daemon = std::make_unique<Daemon>(kHalvornd, deviceDir.path(), keep);
    auto watching = startKestrunctl(
        deviceDir, {"apply", kExamples + "mixed.Kestrun", "--notify", "incoming", "--watch"});
    ASSERT_TRUE(watching->waitForOutput("Rules have been applied successfully!\n"))
        << watching->err();

    EXPECT_EQ(daemon->stop(), 0);
    // The next daemon is started only after the watch has noticed the loss; otherwise the gap
    // could pass unseen and neither message would come.
    ASSERT_TRUE(
        watching->waitForError("The driver stopped: alerts will not be shown until it is back.\n"))
        << watching->err();
    // The new Daemon is built before the assignment destroys the old one. The explicit stop above
    // is therefore needed to free the device folder first.
    daemon = std::make_unique<Daemon>(kHalvornd, deviceDir.path(), keep);
    // A connection made before this line could come while the watch has not yet taken up the
    // stream, and its alert would be missed.
    ASSERT_TRUE(watching->waitForError("The driver is back: alerts are shown again.\n"))
        << watching->err();
    EXPECT_EQ(simulate(deviceDir, {"tcp", "incoming", "8080", "198.18.0.7"}).exitCode, 0);
    EXPECT_TRUE(watching->waitForOutput("Incoming TCP translated 198.18.0.7 : 8080\n"))
        << watching->out();

    EXPECT_EQ(watching->signalAndWait(SIGTERM), 0);
    // The exact text shows that each message came once, however often the watch tried to connect
    // in between.
    EXPECT_EQ(watching->err(),
              "The driver stopped: alerts will not be shown until it is back.\n"
              "The driver is back: alerts are shown again.\n");
}

// UDP rules raise no alerts, so after a successful apply the program ends by itself with 0 instead
// of waiting for a signal.
TEST_F(KestrunctlWatch, WithoutATcpRuleThereIsNothingToWatch) {
    TempDir files;
    const auto path = files.path() / "udp.Kestrun";
    rules::RuleSet udpOnly;
    udpOnly.append(kestrun::testing::rule({.tcp = false, .first = 53, .last = 53, .to = 5353}));
    ASSERT_EQ(rules::writeRuleFile(path, udpOnly), rules::WriteResult::Ok);

    auto watching = watch("incoming", path.string());
    // No signal is sent here: the program has to end on its own.
    EXPECT_EQ(watching->waitForExit(), 0);
    EXPECT_EQ(watching->err(), "kestrunctl: no TCP rule is switched on, so no alert can come\n");
}

// --- A driver that says another firewall may drop connections ------------------------

// A stand-in driver that takes every program and answers the advice query
// with one chain, ip filter INPUT with a policy drop, for TCP 8080 and
// 9000-9009, and the in-force query with kNotInForce once `outOfForce` is
// set.
class KestrunctlAdvice : public ::testing::Test {
  protected:
    using Bytes = kestrun::testing::peer::Bytes;

    // The reason this driver gives for its rules not being in force. It is sent in the query's
    // answer and looked for again in what status prints.
    static constexpr std::string_view kNotInForce =
        "another program keeps removing halvornd's tables";

    // `digests`: the digest query's answer, for a driver that keeps them.
    static Bytes answerTo(const Bytes& frame, bool outOfForce, const Bytes* digests = nullptr) {
        namespace peer = kestrun::testing::peer;
        // Opening is told apart by the frame's operation, before any control code is looked at,
        // and gets a plain success.
        if (peer::opOf(frame) == driver::wire::kOpOpen) return peer::statusReply(0);
        Bytes data;
        switch (peer::codeOf(frame)) {
            case driver::kQueryVersionCode:
                // The version goes out as eight bytes, low byte first, and is the newest one
                // kestrunctl accepts, so the version check never gets in the way of these tests.
                data.resize(8);
                le::putU64(data.data(), driver::kNewestDriverVersion);
                break;
            case driver::kQueryFeaturesCode:
                // The 8 is added to the first byte only when there are digests to give. kestrunctl
                // goes by it: without it the digest query is not sent at all.
                data = {
                    static_cast<std::uint8_t>(digests != nullptr ? 3 + 8 : 3), 0, 0, 0, 0, 0, 0, 0};
                break;
            case driver::kQueryDigestsCode:
                // A driver without digests answers the query with status 1 and no data.
                if (digests == nullptr) return peer::dataReply(1);
                data = *digests;
                break;
            case driver::kQueryInForceCode:
                // Two 32-bit numbers, the flag and the length of the reason, followed by the
                // reason's text. resize fills them with zeros, so rules in force need no more than
                // that.
                data.resize(8);
                le::putU32(data.data(), outOfForce ? 1 : 0);
                if (outOfForce) {
                    le::putU32(data.data() + 4, static_cast<std::uint32_t>(kNotInForce.size()));
                    data.insert(data.end(), kNotInForce.begin(), kNotInForce.end());
                }
                break;
            case driver::kQueryAdviceCode:
                data = {1, 0, 0, 0, 2, 1, 6, 0};
                // Each text is preceded by its length in two bytes, low byte first. The texts are
                // shorter than 256 bytes, so the high byte is 0: "filter" is sent as 6, 0 and its
                // six letters.
                for (const std::string text : {"filter", "INPUT", "policy drop"}) {
                    data.insert(data.end(), {static_cast<std::uint8_t>(text.size()), 0});
                    data.insert(data.end(), text.begin(), text.end());
                }
                // Two port ranges, each given by its first and last port, low byte first: 90 1F is
                // 0x1F90 = 8080, twice for a single port, then 28 23 and 31 23 for 9000 and 9009.
                data.insert(data.end(), {2, 0, 0x90, 0x1F, 0x90, 0x1F, 0x28, 0x23, 0x31, 0x23});
                break;
            // Other requests, the programs among them, are simply accepted with an empty answer.
            default:
                break;
        }
        return peer::dataReply(0, data);
    }

    std::string socket() const { return (deviceDir / "Halvorn").string(); }

    TempDir deviceDir;
    // Atomic, because the test sets it while the driver's handler may be reading it. It is
    // declared before the driver, whose handler uses it.
    std::atomic<bool> outOfForce{false};
    kestrun::testing::SocketPeer driver{deviceDir.path(), [this](const Bytes& frame) {
                                            return answerTo(frame, outOfForce.load());
                                        }};
};

// Advice is no failure: apply still ends with 0, the warning on standard
// error after the success.
TEST_F(KestrunctlAdvice, ApplyWarnsOnStandardErrorAndSucceeds) {
    TempDir files;
    const auto path = files.path() / "rules.Kestrun";
    rules::RuleSet set;
    // Of the three rules, 1 and 4 use the ports the driver warns about, and rule 2 with port 7000
    // does not. The last rule is third in the file but has the id 4, so the warning has to name
    // rules by id and not by place.
    set.append(kestrun::testing::rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
    set.append(kestrun::testing::rule({.first = 7000, .last = 7000, .to = 70, .id = 2}));
    set.append(kestrun::testing::rule(
        {.first = 9000, .last = 9009, .to = 19000, .single = false, .id = 4}));
    ASSERT_EQ(rules::writeRuleFile(path, set), rules::WriteResult::Ok);

    const ProgramResult r = kestrunctl(deviceDir, {"apply", path.string()});
    // The warning is only advice, so neither the exit code nor standard output may show it.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Rules have been applied successfully!\n");
    EXPECT_EQ(r.err,
              "The rules are in force, but another firewall may drop the connections of rules 1 "
              "and 4: table ip filter, chain INPUT (input hook) drops what it does not accept.\n");
}

// A driver that keeps no digests: status FILE cannot tell, and says nothing
// of it.
TEST_F(KestrunctlAdvice, StatusOfAFileSaysNothingOfADriverWithoutDigests) {
    const std::string file = kExamples + "web-server.Kestrun";
    const ProgramResult text = kestrunctl(deviceDir, {"status", file});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    // Looks for the bare words, which also rules out "not in force".
    EXPECT_EQ(text.out.find("in force"), std::string::npos) << text.out;
    const ProgramResult json = kestrunctl(deviceDir, {"status", file, "--json"});
    // null stands for "cannot tell", apart from the false of a file whose rules are known not to
    // be in force.
    EXPECT_TRUE(json.out.ends_with(", \"file_in_force\": null}\n")) << json.out;
    // The driver has recorded the frames of both commands. The digest query must not be among
    // them, since this driver did not offer it.
    for (const Bytes& frame : driver.frames())
        EXPECT_NE(kestrun::testing::peer::codeOf(frame), driver::kQueryDigestsCode);
}

// The same stand-in, keeping the digests of web-server.Kestrun's programs
// as apply sends them.
class KestrunctlDigests : public KestrunctlAdvice {
  protected:
    // Computes the answer to the digest query from a rule file, with the library's own functions:
    // an eight-byte head, then the digest of rules1 and that of rules2. The three notifications
    // are switched on, as they are when the command line does not name any.
    static Bytes digestsOf(const std::string& file) {
        rules::RuleSet set;
        EXPECT_EQ(rules::loadRuleFile(file, set), rules::LoadResult::Ok);
        const std::optional<driver::ProgramDigests> digests =
            driver::digestsOfRules(set, {true, true, true});
        EXPECT_TRUE(digests && digests->rules1 && digests->rules2);
        Bytes answer{3, 0, 0, 0, 0, 0, 0, 0};
        // The expectation above reports a missing digest but does not stop the function, so the
        // test is repeated here before the values are used.
        if (digests && digests->rules1 && digests->rules2) {
            answer.insert(answer.end(), digests->rules1->begin(), digests->rules1->end());
            answer.insert(answer.end(), digests->rules2->begin(), digests->rules2->end());
        }
        return answer;
    }

    std::string fileLine(const std::string& file, const char* state) const {
        return socket() + ": " + file + ": " + state + "\n";
    }
    // Hides the base's socket(): the tests of this class talk to digestDriver in digestDir, while
    // the driver of the base runs on unused.
    std::string socket() const { return (digestDir / "Halvorn").string(); }

    const std::string web = kExamples + "web-server.Kestrun";
    // Has to be declared before digestDriver, whose handler hands out a pointer to it with each
    // answer. It is const, so the handler can read it without a lock.
    const Bytes digests = digestsOf(web);
    TempDir digestDir;
    kestrun::testing::SocketPeer digestDriver{
        digestDir.path(),
        [this](const Bytes& frame) { return answerTo(frame, outOfForce.load(), &digests); }};
};

// Programs the driver took but says are not in force are not the file's
// rules in force; the exit code is the in-force query's, as without a file.
TEST_F(KestrunctlDigests, TheFilesRulesAreInForceOnlyWhileTheDriverSaysItsRulesAre) {
    ProgramResult r = kestrunctl(digestDir, {"status", web});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(fileLine(web, "in force")), std::string::npos) << r.out;
    const std::string mixed = kExamples + "mixed.Kestrun";
    // Other rules have other digests, so the same driver gives the opposite answer for this file.
    r = kestrunctl(digestDir, {"status", mixed});
    EXPECT_NE(r.out.find(fileLine(mixed, "not in force")), std::string::npos) << r.out;

    // From here on the digests still match, but the driver says that its rules are not in force,
    // and that has to outweigh the match. No new driver is needed, as the handler reads the flag
    // for each frame.
    outOfForce = true;
    r = kestrunctl(digestDir, {"status", web});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find(fileLine(web, "not in force")), std::string::npos) << r.out;
    // In JSON the answer is a definite false here, not null, because the driver does keep digests.
    r = kestrunctl(digestDir, {"status", web, "--json"});
    EXPECT_TRUE(r.out.ends_with(", \"file_in_force\": false}\n")) << r.out;
}

// status names the ports, as it has no rule file, on standard output after
// the driver's line; its exit code is what the in-force query makes it.
TEST_F(KestrunctlAdvice, StatusNamesThePortsAndKeepsItsExitCode) {
    const std::string driverLine =
        socket() + ": driver interface 0x0004002700000000 (4.39.0.0), compatible\n";
    // The wording differs from apply's warning: status has no rules to name here, so it lists the
    // ports, with a range written as first-last.
    const std::string adviceLine = socket() +
                                   ": another firewall may drop connections to incoming TCP "
                                   "ports 8080, 9000-9009: table ip filter, chain INPUT (input "
                                   "hook) drops what it does not accept.\n";
    const ProgramResult inForce = kestrunctl(deviceDir, {"status"});
    EXPECT_EQ(inForce.exitCode, 0) << inForce.err;
    // For status the advice belongs to the report asked for, so it goes to standard output and
    // standard error stays empty.
    EXPECT_EQ(inForce.out, driverLine + adviceLine);
    EXPECT_EQ(inForce.err, "");

    outOfForce = true;
    const ProgramResult notInForce = kestrunctl(deviceDir, {"status"});
    // The 1 comes from the in-force answer alone; the run above had the same advice and ended with
    // 0.
    EXPECT_EQ(notInForce.exitCode, 1);
    // Standard output is the same as before, as the reason the driver gives goes to standard
    // error.
    EXPECT_EQ(notInForce.out, driverLine + adviceLine);
    EXPECT_EQ(notInForce.err,
              socket() + ": the rules are not in force: " + std::string(kNotInForce) + "\n");
}

}  // namespace
}  // namespace kestrun::cli
