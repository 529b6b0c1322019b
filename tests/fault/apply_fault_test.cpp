// Apply against a driver that fails in the middle: it dies when a program
// request arrives, dies after answering rules-1, reads half a request and
// goes away, answers half a reply, or stops answering. Apply must end
// without hanging, in the window's code path (applyRules over the socket
// channel) and in kestrunctl's: with the failing table's message for a
// driver that stops answering, and with the warning that the rules may be
// the new ones for one that went away once the request was out (the client
// cannot tell what it had read of it).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/le_bytes.h"
#include "common/messages.h"
#include "driver/apply.h"
#include "driver/channel_unix.h"
#include "driver/control_codes.h"
#include "driver/driver_device.h"
#include "rules/rule_file.h"
#include "support/processes.h"
#include "support/rule_fields.h"
#include "support/socket_peer.h"
#include "support/temp_dir.h"

namespace kestrun::driver {
namespace {

using namespace std::chrono_literals;
using kestrun::testing::SocketPeer;
using kestrun::testing::peer::Bytes;
namespace peer = kestrun::testing::peer;

enum class Failure {
    DiesOnArrival,     // reads the whole request, then the connection ends
    ReadsHalfAndDies,  // reads half of the request's bytes, then ends
    HalfAReply,        // answers with the first 6 bytes of a reply, then ends
    StopsAnswering,    // reads the request and never answers
};

struct FaultCase {
    const char* name;
    int table;  // the request it fails on: 1 (rules-1) or 2 (rules-2)
    Failure failure;
    bool answerLost;  // the driver went away with the request
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t kVersion = kNewestDriverVersion;

// The daemon's side of the control connection: opens and version queries
// are answered; program requests are answered with success until the one
// the case fails on. `requests` counts the requests that arrived whole.
void serveFailing(int fd, const FaultCase& fault, std::atomic<int>& requests) {
    const std::optional<Bytes> open = peer::receiveFrame(fd);
    if (!open || !peer::sendBytes(fd, peer::statusReply(0))) return;
    for (;;) {
        // The length word, op, code, capacity and input length.
        Bytes head(20);
        if (!peer::receive(fd, head.data(), head.size())) return;
        const std::uint32_t length = le::getU32(head.data());
        if (length < 16) return;
        Bytes rest(4 + length - head.size());
        if (le::getU32(head.data() + 8) == kQueryVersionCode) {
            if (!peer::receive(fd, rest.data(), rest.size())) return;
            Bytes version(8);
            le::putU64(version.data(), kVersion);
            if (!peer::sendBytes(fd, peer::dataReply(0, version))) return;
            continue;
        }
        // A program request: its table id comes first.
        std::uint8_t tableId[4];
        if (rest.size() < 4 || !peer::receive(fd, tableId, 4)) return;
        const int table = le::getU32(tableId) == 1010104 ? 1 : 2;
        rest.resize(rest.size() - 4);
        const bool fails = table == fault.table;
        if (fails && fault.failure == Failure::ReadsHalfAndDies) {
            peer::receive(fd, rest.data(), rest.size() / 2);
            return;
        }
        if (!peer::receive(fd, rest.data(), rest.size())) return;
        ++requests;
        if (!fails) {
            if (!peer::sendBytes(fd, peer::dataReply(0))) return;
            continue;
        }
        switch (fault.failure) {
            case Failure::HalfAReply: {
                const Bytes reply = peer::dataReply(0);
                peer::sendBytes(fd, Bytes(reply.begin(), reply.begin() + 6));
                return;
            }
            case Failure::StopsAnswering: {
                // Until the client gives up and closes, or the test ends.
                std::uint8_t byte;
                peer::receive(fd, &byte, 1, 30s);
                return;
            }
            default:
                return;
        }
    }
}

rules::RuleSet tcpAndUdpRules() {
    rules::RuleSet set;
    set.append(testing::rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
    set.append(testing::rule({.tcp = false, .first = 5353, .last = 5353, .to = 53, .id = 2}));
    return set;
}

class ApplyAgainstAFailingDriver : public ::testing::TestWithParam<FaultCase> {
  protected:
    kestrun::testing::TempDir dir;
    std::atomic<int> requests{0};
    SocketPeer daemon{dir.path(), [this](int fd, int) { serveFailing(fd, GetParam(), requests); }};
};

TEST_P(ApplyAgainstAFailingDriver, ReportsTheFailingTable) {
    const FaultCase& fault = GetParam();
    // A short reply timeout: a driver that stops answering fails the call
    // quickly instead of in the usual 10 s.
    UnixDeviceChannel channel(dir.path(), 300ms);
    DriverDevice device(channel);
    device.open();
    ASSERT_TRUE(device.isOpen());
    NoMonitor monitor;

    const ApplyOutcome outcome = applyRules(tcpAndUdpRules(), {true, true, true}, device, monitor);

    EXPECT_EQ(outcome.driverVersion, kVersion);
    if (fault.answerLost) {
        EXPECT_EQ(outcome.result, ApplyResult::AnswerLost);
        EXPECT_EQ(outcome.message, FormattedMessage(messages::kDriverStoppedBeforeAnswer));
    } else if (fault.table == 1) {
        EXPECT_EQ(outcome.result, ApplyResult::Table1Refused);
        EXPECT_EQ(outcome.message, FormattedMessage(messages::kUnableToApplyRules1));
    } else {
        EXPECT_EQ(outcome.result, ApplyResult::Table2Refused);
        EXPECT_EQ(outcome.message, FormattedMessage(messages::kUnableToApplyRules2));
    }
    // rules-2 is never sent after rules-1 failed.
    const bool arrivedWhole = fault.failure != Failure::ReadsHalfAndDies;
    EXPECT_EQ(requests.load(), fault.table - 1 + (arrivedWhole ? 1 : 0));

    // The connection is gone: the next Apply opens one again, which fails
    // the same way.
    const ApplyOutcome again = applyRules(tcpAndUdpRules(), {true, true, true}, device, monitor);
    EXPECT_NE(again.result, ApplyResult::Applied);
    EXPECT_EQ(daemon.accepted(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ApplyAgainstAFailingDriver,
    ::testing::Values(FaultCase{"DiesWhenRules1Arrives", 1, Failure::DiesOnArrival, true},
                      FaultCase{"DiesAfterAnsweringRules1", 2, Failure::DiesOnArrival, true},
                      FaultCase{"ReadsHalfOfRules1AndDies", 1, Failure::ReadsHalfAndDies, true},
                      FaultCase{"ReadsHalfOfRules2AndDies", 2, Failure::ReadsHalfAndDies, true},
                      FaultCase{"DiesInTheMiddleOfItsReplyToRules1", 1, Failure::HalfAReply, true},
                      FaultCase{"StopsAnsweringAtRules1", 1, Failure::StopsAnswering, false},
                      FaultCase{"StopsAnsweringAtRules2", 2, Failure::StopsAnswering, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// kestrunctl apply, as its users run it, against a driver that dies when
// rules-2 arrives, after answering rules-1: neither a success nor a failure,
// but an exit status of its own.
TEST(KestrunctlApplyAgainstAFailingDriver, SaysTheRulesMayBeTheNewOnesAndExitsWithFive) {
    kestrun::testing::TempDir dir;
    const auto file = dir / "rules.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(file, tcpAndUdpRules()), rules::WriteResult::Ok);
    std::atomic<int> requests{0};
    const FaultCase fault{"DiesWhenRules2Arrives", 2, Failure::DiesOnArrival, true};
    SocketPeer daemon(dir.path(), [&](int fd, int) { serveFailing(fd, fault, requests); });

    const kestrun::testing::ProgramResult result = kestrun::testing::runProgram(
        {KESTRUNCTL_PATH, "apply", file.string()}, {"HALVORN_DEVICE_DIR=" + dir.path().string()});

    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.err,
              "The driver stopped before it answered: the rules in force may be the new ones. "
              "kestrunctl status shows which.\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(requests.load(), 2);
}

// --- kestrunctl against a driver that answers badly, or not at all -------------------

// Until the client closes the connection, or the test ends.
void waitForTheClientToGoAway(int fd) {
    std::uint8_t byte;
    peer::receive(fd, &byte, 1, 30s);
}

enum class VersionAnswer {
    Garbage,     // bytes that are no frame at all
    Nothing,     // the query is read and never answered
    HalfAReply,  // the first 6 bytes of a good reply
    TooShort,    // a whole reply with 4 bytes of version instead of 8
    HangsUp,     // the connection ends
};

struct VersionAnswerCase {
    const char* name;
    VersionAnswer answer;
};

void PrintTo(const VersionAnswerCase& c, std::ostream* os) { *os << c.name; }

void serveVersionAnswer(int fd, VersionAnswer answer) {
    if (!peer::receiveFrame(fd) || !peer::sendBytes(fd, peer::statusReply(0))) return;
    if (!peer::receiveFrame(fd)) return;
    Bytes version(8);
    le::putU64(version.data(), kVersion);
    const Bytes good = peer::dataReply(0, version);
    switch (answer) {
        case VersionAnswer::Garbage: {
            const std::string text = "garbage\n";  // less than a reply's head
            peer::sendBytes(fd, Bytes(text.begin(), text.end()));
            break;
        }
        case VersionAnswer::Nothing:
            break;
        case VersionAnswer::HalfAReply:
            peer::sendBytes(fd, Bytes(good.begin(), good.begin() + 6));
            break;
        case VersionAnswer::TooShort:
            peer::sendBytes(fd, peer::dataReply(0, Bytes(version.begin(), version.begin() + 4)));
            break;
        case VersionAnswer::HangsUp:
            return;
    }
    waitForTheClientToGoAway(fd);
}

class KestrunctlStatusAgainstABadVersionAnswer
    : public ::testing::TestWithParam<VersionAnswerCase> {};

// kestrunctl status gives up on an answer that is not a version by itself,
// long before the 10 s that other calls may wait, and says so on one line.
TEST_P(KestrunctlStatusAgainstABadVersionAnswer, EndsByItselfWithOneLine) {
    kestrun::testing::TempDir dir;
    SocketPeer daemon(dir.path(), [&](int fd, int) { serveVersionAnswer(fd, GetParam().answer); });
    kestrun::testing::RunningProgram status({KESTRUNCTL_PATH, "status"},
                                            {"HALVORN_DEVICE_DIR=" + dir.path().string()});

    EXPECT_EQ(status.waitForExit(5s), 1) << "-1: still waiting after 5 s";
    EXPECT_EQ(status.out(), "");
    EXPECT_EQ(status.err(), "kestrunctl: " + (dir / "Halvorn").string() +
                                ": the driver gave no usable answer to the version query\n");
}

INSTANTIATE_TEST_SUITE_P(Answers, KestrunctlStatusAgainstABadVersionAnswer,
                         ::testing::Values(VersionAnswerCase{"Garbage", VersionAnswer::Garbage},
                                           VersionAnswerCase{"Nothing", VersionAnswer::Nothing},
                                           VersionAnswerCase{"HalfAReply",
                                                             VersionAnswer::HalfAReply},
                                           VersionAnswerCase{"TooShort", VersionAnswer::TooShort},
                                           VersionAnswerCase{"HangsUp", VersionAnswer::HangsUp}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// How kestrunctl is started: as from a terminal, or with SIGINT ignored (as
// a shell leaves it for a command it runs in the background of a script) or
// blocked.
void ignoreInterrupts() { ::signal(SIGINT, SIG_IGN); }
void blockInterrupts() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::sigprocmask(SIG_BLOCK, &interrupt, nullptr);
}

enum class Stall {
    AtTheOpen,    // the open is read and never answered
    AtTheRules1,  // open and version answered, rules-1 read and never answered
};

struct InterruptCase {
    const char* name;
    std::vector<std::string> args;
    Stall stall;
    kestrun::testing::detail::ChildSetup setup;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class KestrunctlInterrupted : public ::testing::TestWithParam<InterruptCase> {};

// Ctrl-C while kestrunctl waits on a driver that has stopped answering ends
// it then, with exit code 130, however SIGINT was left to it.
TEST_P(KestrunctlInterrupted, WhileWaitingOnTheDriverEndsWith130) {
    const InterruptCase& c = GetParam();
    kestrun::testing::TempDir dir;
    const auto file = dir / "rules.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(file, tcpAndUdpRules()), rules::WriteResult::Ok);
    std::atomic<bool> waiting{false};
    std::atomic<int> requests{0};
    const FaultCase stopsAtRules1{"StopsAnsweringAtRules1", 1, Failure::StopsAnswering, false};
    SocketPeer daemon(dir.path(), [&](int fd, int) {
        if (c.stall == Stall::AtTheRules1) {
            serveFailing(fd, stopsAtRules1, requests);
            return;
        }
        if (!peer::receiveFrame(fd)) return;
        waiting = true;
        waitForTheClientToGoAway(fd);
    });
    std::vector<std::string> argv{KESTRUNCTL_PATH};
    for (const std::string& arg : c.args) argv.push_back(arg == "FILE" ? file.string() : arg);
    kestrun::testing::RunningProgram program(argv, {"HALVORN_DEVICE_DIR=" + dir.path().string()},
                                             c.setup);
    const auto held = [&] { return c.stall == Stall::AtTheOpen ? waiting.load() : requests > 0; };
    for (int i = 0; i < 500 && !held(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(held()) << "kestrunctl never reached the stalled call";

    EXPECT_EQ(program.signalAndWait(SIGINT, 5s), 130) << "-1: still running 5 s after SIGINT";
    EXPECT_EQ(program.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Waits, KestrunctlInterrupted,
    ::testing::Values(
        InterruptCase{"StatusAtTheOpen", {"status"}, Stall::AtTheOpen, nullptr},
        InterruptCase{
            "StatusWithInterruptsIgnored", {"status"}, Stall::AtTheOpen, ignoreInterrupts},
        InterruptCase{"StatusWithInterruptsBlocked", {"status"}, Stall::AtTheOpen, blockInterrupts},
        InterruptCase{"ApplyAtRules1", {"apply", "FILE"}, Stall::AtTheRules1, nullptr},
        InterruptCase{
            "ApplyWatchAtRules1", {"apply", "FILE", "--watch"}, Stall::AtTheRules1, nullptr}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// kestrunctl apply --watch, stopped by Ctrl-C while the driver holds the
// event stream's read unanswered: the watch stops after that read, which can
// take the read's whole 10 s, and another Ctrl-C meanwhile ends it at once.
TEST(KestrunctlWatchInterrupted, AgainWhileTheStreamStallsEndsWith130) {
    kestrun::testing::TempDir dir;
    const auto file = dir / "rules.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(file, tcpAndUdpRules()), rules::WriteResult::Ok);
    std::atomic<int> requests{0};
    std::atomic<bool> reading{false};
    const FaultCase neverFails{"AnswersBothTables", 3, Failure::DiesOnArrival, false};
    SocketPeer daemon(dir.path(), [&](int fd, int connection) {
        if (connection == 0) {
            serveFailing(fd, neverFails, requests);
            return;
        }
        // The event stream: the open and the configuration are answered, the
        // first read is not.
        if (!peer::receiveFrame(fd) || !peer::sendBytes(fd, peer::statusReply(0))) return;
        if (!peer::receiveFrame(fd) || !peer::sendBytes(fd, peer::dataReply(0))) return;
        if (!peer::receiveFrame(fd)) return;
        reading = true;
        waitForTheClientToGoAway(fd);
    });
    kestrun::testing::RunningProgram watch({KESTRUNCTL_PATH, "apply", file.string(), "--watch"},
                                           {"HALVORN_DEVICE_DIR=" + dir.path().string()});
    for (int i = 0; i < 500 && !reading; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(reading) << watch.err();

    // The first interrupt stops the watch; the ones after it find it waiting
    // for the stalled read.
    for (int i = 0; i < 10; ++i) {
        watch.signal(SIGINT);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(watch.waitForExit(5s), 130) << "-1: still running 5 s after the last SIGINT";
    EXPECT_EQ(watch.out(), "Rules have been applied successfully!\n");
}

// kestrunctl apply --watch against a driver that takes both tables and then
// refuses the event stream: the rules are in force, so the Apply succeeds;
// with no alert to come there is nothing to watch, and it says why.
TEST(KestrunctlWatchWithoutAStream, SaysWhyNoAlertWillComeAndEndsAsApplied) {
    kestrun::testing::TempDir dir;
    const auto file = dir / "rules.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(file, tcpAndUdpRules()), rules::WriteResult::Ok);
    std::atomic<int> requests{0};
    const FaultCase neverFails{"AnswersBothTables", 3, Failure::DiesOnArrival, false};
    SocketPeer daemon(dir.path(), [&](int fd, int connection) {
        if (connection == 0) {
            serveFailing(fd, neverFails, requests);
            return;
        }
        // The event stream's open, refused as an unknown stream ("not found").
        if (peer::receiveFrame(fd)) peer::sendBytes(fd, peer::statusReply(2));
    });

    const kestrun::testing::ProgramResult result =
        kestrun::testing::runProgram({KESTRUNCTL_PATH, "apply", file.string(), "--watch"},
                                     {"HALVORN_DEVICE_DIR=" + dir.path().string()});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Rules have been applied successfully!\n");
    EXPECT_EQ(result.err,
              "The rules are in force, but alerts will not be shown: the driver's event stream "
              "did not open.\n");
    EXPECT_EQ(requests.load(), 2);
}

}  // namespace
}  // namespace kestrun::driver
