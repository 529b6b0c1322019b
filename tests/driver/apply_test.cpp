/*
 * Runs a whole Apply against a fake driver channel and checks the result, the exact message texts
 * and the calls the driver received. A pass compiles the rules, asks the driver's version, sends
 * rules-1 and then rules-2, and starts the monitor once both are accepted; the failure tests stop
 * it at one of these steps and check that the later ones did not happen. The tests share a fixture
 * with a channel, a device on that channel, a recording monitor and a small rule set. The
 * compilers' id counters are global, so they are set back to zero wherever a test depends on the
 * ids.
 */
#include "driver/apply.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "compiler/program_request.h"
#include "driver/control_codes.h"
#include "rules/rule_file.h"
#include "support/fake_channel.h"
#include "support/rule_fields.h"
#include "support/vectors.h"

namespace kestrun::driver {
namespace {

using kestrun::testing::FakeChannel;
using kestrun::testing::rule;
using Bytes = std::vector<std::uint8_t>;

// Takes the place of the real monitor. It never touches the device, so the controls a channel
// records come from Apply alone, and a test picks the outcome of a start by setting the answer
// beforehand.
class RecordingMonitor final : public MonitorControl {
  public:
    MonitorStart start(DriverDevice&, const compiler::ReportMap& map) override {
        starts.push_back(map);
        return answer;
    }
    // One map for each start, oldest first. An empty list is how the tests prove that a failed
    // pass left the monitor alone.
    std::vector<compiler::ReportMap> starts;
    // Left at its default, the answer brings no warning: the plain success test expects no
    // monitorMessage with it.
    MonitorStart answer;  // what every start says
};

// Holds what one Apply needs. The parameterized fixtures below derive from it, so they begin with
// the same accepted version and the same single rule, and replace whichever of these their case is
// about.
class ApplyTest : public ::testing::Test {
  protected:
    // The counters outlive a test and grow with every compile, so without this reset the ids would
    // depend on which tests ran earlier in the process.
    void SetUp() override {
        compiler::tcpIdCounter.store(0);
        compiler::udpIdCounter.store(0);
        channel.answerVersion(kNewestDriverVersion);
        rules.append(rule({.first = 8080, .last = 8080, .to = 80}));
    }

    // All three alerts are on unless a test says otherwise. The counters are not reset here, so a
    // second call in the same test compiles with larger ids.
    ApplyOutcome apply(compiler::NotificationToggles toggles = {true, true, true}) {
        return applyRules(rules, toggles, device, monitor);
    }

    // Leaves out the version, feature and other queries. The list covers the whole test and not
    // just the last Apply, so two full passes give four entries.
    std::vector<FakeChannel::Control> sends() const {
        return channel.controlsWithCode(kSendProgramCode);
    }

    // The channel must stay declared before the device: members are built in this order and
    // destroyed in reverse, and the device is constructed on the channel.
    FakeChannel channel;
    DriverDevice device{channel};
    RecordingMonitor monitor;
    rules::RuleSet rules;
};

// The reference case for the failure tests: two programs in a fixed order, one monitor start and
// no warning.
TEST_F(ApplyTest, SendsRules1ThenRules2RestartsTheMonitorAndReportsSuccess) {
    device.open();
    const ApplyOutcome outcome = apply();

    EXPECT_EQ(outcome.result, ApplyResult::Applied);
    ASSERT_TRUE(outcome.message);
    EXPECT_EQ(outcome.message->text, "Rules have been applied successfully!");
    EXPECT_EQ(outcome.message->kind, MessageKind::Information);
    const auto sent = sends();
    ASSERT_EQ(sent.size(), 2u);
    // A request opens with its table id in little-endian order, so byte 0 is the lowest byte of
    // the id and is enough to tell the two tables apart: 0xB8 for rules-1, 0x59 for rules-2.
    EXPECT_EQ(sent[0].input[0], 0xB8) << "table 1 first";
    EXPECT_EQ(sent[1].input[0], 0x59);
    ASSERT_EQ(monitor.starts.size(), 1u);
    EXPECT_EQ(monitor.starts[0].streamId, 1010105u);
    // The caller gets the very map the monitor was given, so the two cannot disagree about what a
    // report refers to.
    EXPECT_EQ(monitor.starts[0], outcome.reportMap);
    EXPECT_FALSE(outcome.monitorMessage);
}

// The rules are in force before the monitor starts: a monitor that cannot
// start leaves the Apply a success, with a warning that says why no alert
// will come. A programs with nothing to report is no failure.
TEST_F(ApplyTest, AMonitorThatCannotStartLeavesTheRulesInForceAndSaysWhy) {
    device.open();
    // The reason brings its own full stop. Apply puts its sentence in front and adds no
    // punctuation, as the expected text below shows.
    monitor.answer = MonitorStart::failed("the driver's event stream did not open.");
    const ApplyOutcome failed = apply();
    EXPECT_EQ(failed.result, ApplyResult::Applied);
    EXPECT_EQ(failed.message->text, "Rules have been applied successfully!");
    EXPECT_EQ(sends().size(), 2u);
    ASSERT_TRUE(failed.monitorMessage);
    EXPECT_EQ(failed.monitorMessage->text,
              "The rules are in force, but alerts will not be shown: the driver's event stream "
              "did not open.");
    EXPECT_EQ(failed.monitorMessage->kind, MessageKind::Warning);

    // NoStream is a state apart from a failure: no stream runs, yet the second Apply must stay
    // without a warning.
    monitor.answer = {MonitorStart::State::NoStream, {}};
    EXPECT_FALSE(apply().monitorMessage);
}

// Compiling comes before the check of the device, so a pass that can send nothing still uses up
// ids.
TEST_F(ApplyTest, WithNoDeviceItCompilesAndSaysSoAndNothingElseHappens) {
    channel.setPresent(false, false);
    device.open();
    const ApplyOutcome outcome = apply();

    EXPECT_EQ(outcome.result, ApplyResult::DeviceNotOpen);
    ASSERT_TRUE(outcome.message);
    EXPECT_EQ(outcome.message->text, "Unable to open the device!");
    EXPECT_EQ(outcome.message->kind, MessageKind::Error);
    EXPECT_TRUE(channel.controls().empty());
    EXPECT_TRUE(monitor.starts.empty());
    // SetUp left this counter at zero, so a larger value can only come from the compile in this
    // pass.
    EXPECT_GT(compiler::tcpIdCounter.load(), 0u) << "the compilers ran first";
}

// Only a device whose permissions keep this user out gets the second line,
// and the user and group come from the channel as it told them.
TEST_F(ApplyTest, ADeviceThatKeepsThisUserOutSaysWhichGroupToJoin) {
    channel.setPresent(false, false);
    // Names and bare numbers are both tried, because the channel may know the user and group only
    // as ids. Either form goes unchanged into the explanation and into the command, where the user
    // comes before the group.
    const struct {
        OpenFailure failure;
        const char* text;
    } cases[] = {
        {{OpenFailure::Reason::Forbidden, "jo", "halvorn"},
         "Unable to open the device!\nhalvornd is running, but this user may not use it: join "
         "the group halvorn (sudo adduser jo halvorn) and log in again."},
        {{OpenFailure::Reason::Forbidden, "1001", "977"},
         "Unable to open the device!\nhalvornd is running, but this user may not use it: join "
         "the group 977 (sudo adduser 1001 977) and log in again."},
        {{OpenFailure::Reason::Absent, {}, {}}, "Unable to open the device!"},
        {{OpenFailure::Reason::Other, {}, {}}, "Unable to open the device!"},
        {{}, "Unable to open the device!"},
    };
    // One device goes through all the cases, so each open must replace the failure kept from the
    // one before. Otherwise the Absent case would still show the group advice of the Forbidden
    // case ahead of it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        channel.setOpenFailure(c.failure);
        device.open();
        EXPECT_EQ(device.openFailure(), c.failure);
        const ApplyOutcome outcome = apply();
        EXPECT_EQ(outcome.result, ApplyResult::DeviceNotOpen);
        ASSERT_TRUE(outcome.message);
        EXPECT_EQ(outcome.message->text, c.text);
        EXPECT_EQ(outcome.message->kind, MessageKind::Error);
    }
    // Checked once for the whole loop: without an open device not even the version is asked.
    EXPECT_TRUE(channel.controls().empty());

    // A device that opens later has nothing left to explain.
    channel.setPresent(true, true);
    device.open();
    EXPECT_EQ(device.openFailure(), OpenFailure{});
}

// A driver version and what Apply makes of it. The err text is the version in lower-case hex
// without prefix or leading zeros, so 0x0004001DFFFFFFFF reads 4001dffffffff. Accepted cases leave
// it empty, since it is not looked at.
struct VersionCase {
    const char* name;
    std::optional<std::uint64_t> answer;  // nothing: the query fails
    bool accepted;
    const char* err;
};

class ApplyVersionTest : public ApplyTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ApplyVersionTest, AcceptsOnlyTheRangeBothBoundsIncluded) {
    // Both branches replace the version SetUp gave. An empty optional makes the query itself fail,
    // which Apply reports as version 0.
    if (GetParam().answer) {
        channel.answerVersion(*GetParam().answer);
    } else {
        channel.setVersionAnswer(std::nullopt);
    }
    device.open();
    const ApplyOutcome outcome = apply();
    // An accepted version has no error text to compare, so the case ends here.
    if (GetParam().accepted) {
        EXPECT_EQ(outcome.result, ApplyResult::Applied);
        return;
    }
    EXPECT_EQ(outcome.result, ApplyResult::DriverIncompatible);
    ASSERT_TRUE(outcome.message);
    // The text is compared whole, including its line breaks and the one at the very end.
    EXPECT_EQ(
        outcome.message->text,
        std::string("The installed Halvorn driver is not compatible\nwith this software!\nerr=") +
            GetParam().err + "\nPlease reinstall this software product.\n");
    EXPECT_EQ(outcome.message->kind, MessageKind::Error);
    EXPECT_TRUE(sends().empty());
    EXPECT_TRUE(monitor.starts.empty());
}

// The bounds are compared over all 64 bits. JustAbove differs from Newest only in the lowest bit
// and is refused, and JustBelow is exactly one less than Oldest.
INSTANTIATE_TEST_SUITE_P(
    Versions, ApplyVersionTest,
    ::testing::Values(VersionCase{"Oldest", 0x0004001E00000000, true, ""},
                      VersionCase{"Newest", 0x0004002700000000, true, ""},
                      VersionCase{"Between", 0x0004002200010002, true, ""},
                      VersionCase{"JustAbove", 0x0004002700000001, false, "4002700000001"},
                      VersionCase{"JustBelow", 0x0004001DFFFFFFFF, false, "4001dffffffff"},
                      VersionCase{"FailedQuery", std::nullopt, false, "0"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(ApplyTest, ARefusedRules1StopsBeforeRules2) {
    channel.setAcceptProgram(
        [](std::uint32_t table) { return table != compiler::kTable1RequestId; });
    device.open();
    const ApplyOutcome outcome = apply();
    EXPECT_EQ(outcome.result, ApplyResult::Table1Refused);
    ASSERT_TRUE(outcome.message);
    EXPECT_EQ(outcome.message->text, "Unable to apply rules-1 to the device!");
    // The channel records a request even when it refuses it. One entry therefore means that
    // rules-1 was tried and rules-2 was not.
    EXPECT_EQ(sends().size(), 1u);
    EXPECT_TRUE(monitor.starts.empty());
}

// A refusal asks whether the driver's rules are out of force; the answer
// joins the message, and a driver that does not say leaves it as it was.
TEST_F(ApplyTest, ARefusalWhileTheRulesAreNotInForceSaysWhy) {
    channel.setAcceptProgram([](std::uint32_t) { return false; });
    device.open();
    const std::string reason = "other programs changed the tables 11 times within 60 s";
    // The answer is a 32-bit flag, a 32-bit length and then the text, both numbers little-endian.
    // Flag 1 means the rules are out of force. Here the length is 54, so the buffer grows to 8 +
    // 54 + 1 = 63 bytes and its last byte lies outside the text.
    Bytes answer(8);
    le::putU32(answer.data(), 1);
    le::putU32(answer.data() + 4, static_cast<std::uint32_t>(reason.size()));
    answer.insert(answer.end(), reason.begin(), reason.end());
    answer.push_back('\n');  // past the length: not shown
    channel.setInForceAnswer(answer);
    ApplyOutcome outcome = apply();
    EXPECT_EQ(outcome.result, ApplyResult::Table1Refused);
    ASSERT_TRUE(outcome.message);
    EXPECT_EQ(
        outcome.message->text,
        "Unable to apply rules-1 to the device!\nThe rules are not in force: " + reason + ".");

    // Flag 0 says the rules are in force and the length is 0, so the refusal stands without a
    // second line.
    Bytes inForce(8, 0);
    channel.setInForceAnswer(inForce);
    outcome = apply();
    ASSERT_TRUE(outcome.message);
    EXPECT_EQ(outcome.message->text, "Unable to apply rules-1 to the device!");
}

TEST_F(ApplyTest, ARefusedRules2NamesItAndLeavesTheEarlierMonitorRunning) {
    device.open();
    // This first pass must succeed, so that there is an earlier monitor to leave running. It
    // accounts for two of the four sends counted below.
    ASSERT_EQ(apply().result, ApplyResult::Applied);
    // Set only after the first Apply. The second pass gets rules-1 accepted and fails at rules-2,
    // so a driver can hold the new rules-1 beside the old rules-2.
    channel.setAcceptProgram(
        [](std::uint32_t table) { return table != compiler::kTable2RequestId; });
    const ApplyOutcome outcome = apply();
    EXPECT_EQ(outcome.result, ApplyResult::Table2Refused);
    ASSERT_TRUE(outcome.message);
    EXPECT_EQ(outcome.message->text, "Unable to apply rules-2 to the device!");
    EXPECT_EQ(outcome.message->kind, MessageKind::Error);
    EXPECT_EQ(sends().size(), 4u);
    EXPECT_EQ(monitor.starts.size(), 1u) << "only the first Apply started the monitor";
}

// A request whose answer never came may be in force: the pass ends with a
// warning that says so, asks nothing more of a driver that is gone, and
// starts no monitor.
TEST_F(ApplyTest, ALostAnswerIsAWarningThatTheRulesMayBeTheNewOnes) {
    // The answer can be lost at either program, and both must end in the same result and warning,
    // because in both cases the driver may already have taken the request.
    for (const std::uint32_t lostTable : {compiler::kTable1RequestId, compiler::kTable2RequestId}) {
        SCOPED_TRACE(lostTable);
        FakeChannel lossy;
        lossy.answerVersion(kNewestDriverVersion);
        // Flag 1 with no text: the driver would report its rules out of force if asked. The check
        // further down that no such query was made therefore does not depend on the answer being
        // missing.
        lossy.setInForceAnswer(Bytes{1, 0, 0, 0, 0, 0, 0, 0});
        lossy.loseAnswerTo(lostTable);
        DriverDevice lossyDevice(lossy);
        lossyDevice.open();
        const ApplyOutcome outcome = applyRules(rules, {true, true, true}, lossyDevice, monitor);
        EXPECT_EQ(outcome.result, ApplyResult::AnswerLost);
        ASSERT_TRUE(outcome.message);
        EXPECT_EQ(outcome.message->text,
                  "The driver stopped before it answered: the rules in force may be the new "
                  "ones. kestrunctl status shows which.");
        EXPECT_EQ(outcome.message->kind, MessageKind::Warning);
        const auto sent = lossy.controlsWithCode(kSendProgramCode);
        // Losing the first answer ends the pass after one request, losing the second after two.
        // The last request recorded is the one whose answer was lost, so no other program followed
        // it.
        ASSERT_EQ(sent.size(), lostTable == compiler::kTable1RequestId ? 1u : 2u);
        EXPECT_EQ(le::getU32(sent.back().input.data()), lostTable);
        EXPECT_TRUE(lossy.controlsWithCode(kQueryInForceCode).empty());
        EXPECT_TRUE(monitor.starts.empty());
    }
}

TEST_F(ApplyTest, AnEmptyRuleSetSendsBothProgramsAndStartsTheMonitorWithAZeroMap) {
    rules.clear();
    device.open();
    const ApplyOutcome outcome = apply();
    EXPECT_EQ(outcome.result, ApplyResult::Applied);
    const auto sent = sends();
    ASSERT_EQ(sent.size(), 2u);
    // The sum is 72 + 264 = 336 bytes. The rules-2 request below is 72 bytes, the same 16 + 56
    // with nothing added.
    EXPECT_EQ(sent[0].input.size(), 16u + 56 + 3 * 88) << "three empty nodes";
    EXPECT_EQ(sent[1].input.size(), 72u);
    ASSERT_EQ(monitor.starts.size(), 1u);
    EXPECT_EQ(monitor.starts[0], compiler::ReportMap{});
}

// A rule count just past a limit, with the alerts that set that limit and the full message
// expected.
struct TooManyCase {
    const char* name;
    bool tcp;
    int count;
    compiler::NotificationToggles toggles;
    ApplyResult expected;
    std::string message;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of the type. It
// makes a failing case show its name instead of a dump of its bytes.
void PrintTo(const TooManyCase& c, std::ostream* os) { *os << c.name; }

// The limits are written out here and not taken from the compiler, so a change of capacity fails
// these tests until the text is changed too. Alerts take up room in the table, hence two limits
// for TCP.
std::string tooManyTcp(int count) {
    return "Unable to apply: too many switched-on TCP rules: " + std::to_string(count) +
           " (at most 193 with no alert on, 77 with all three).";
}
std::string tooManyUdp(int count) {
    return "Unable to apply: too many switched-on UDP rules: " + std::to_string(count) +
           " (at most 249).";
}

class ApplyTooManyTest : public ApplyTest, public ::testing::WithParamInterface<TooManyCase> {};

// Nothing is sent, and the outcome says which table is too full and its limit
// (it used to end silently).
TEST_P(ApplyTooManyTest, NamesTheTableAndItsLimitWithoutTouchingTheDriverOrTheMonitor) {
    // Removes the rule from SetUp, which would otherwise add to the number of rules the message
    // must name.
    rules.clear();
    for (int i = 0; i < GetParam().count; ++i) {
        // Gives every rule its own port and id. The largest case, 250 rules, uses ports 1000 to
        // 1249, which fit well within 16 bits.
        const auto port = static_cast<std::uint16_t>(1000 + i);
        rules.append(rule({.tcp = GetParam().tcp,
                           .first = port,
                           .last = port,
                           .to = 80,
                           .id = static_cast<std::uint32_t>(i + 1)}));
    }
    device.open();
    const ApplyOutcome outcome = apply(GetParam().toggles);
    EXPECT_EQ(outcome.result, GetParam().expected);
    ASSERT_TRUE(outcome.message);
    EXPECT_EQ(outcome.message->text, GetParam().message);
    EXPECT_EQ(outcome.message->kind, MessageKind::Error);
    EXPECT_FALSE(outcome.monitorMessage);
    // Compiling fails before the driver is spoken to, so even the version query is absent.
    EXPECT_TRUE(channel.controls().empty());
    EXPECT_TRUE(monitor.starts.empty());
}

// Each count is one past its limit: 193 + 1, 77 + 1 and 249 + 1. Empty braces switch all alerts
// off. The 78 rules fail only because of the alerts, being far below 193.
INSTANTIATE_TEST_SUITE_P(
    Limits, ApplyTooManyTest,
    ::testing::Values(
        TooManyCase{
            "Tcp194NoAlerts", true, 194, {}, ApplyResult::Table1CompileFailed, tooManyTcp(194)},
        TooManyCase{"Tcp78AllAlerts",
                    true,
                    78,
                    {true, true, true},
                    ApplyResult::Table1CompileFailed,
                    tooManyTcp(78)},
        TooManyCase{"Udp250", false, 250, {}, ApplyResult::Table2CompileFailed, tooManyUdp(250)}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(ApplyTest, ApplyingTwiceSendsTheSameProgramsWithLargerIds) {
    device.open();
    ASSERT_EQ(apply().result, ApplyResult::Applied);
    ASSERT_EQ(apply().result, ApplyResult::Applied);
    const auto sent = sends();
    ASSERT_EQ(sent.size(), 4u);
    // Entries 0 and 1 belong to the first Apply, 2 and 3 to the second. The same rules give
    // requests of the same size, and the ids make their bytes differ.
    EXPECT_EQ(sent[0].input.size(), sent[2].input.size());
    EXPECT_NE(sent[0].input, sent[2].input);
    // Reads bytes 20 to 23 as a little-endian number: 05 01 00 00 gives 5 + 256 = 261. The top
    // byte is widened to unsigned before its shift, because a value of 0x80 or more shifted by 24
    // would reach the sign bit of an int.
    const auto idSnapshot = [](const Bytes& request) {
        return static_cast<std::uint32_t>(request[20] | (request[21] << 8) | (request[22] << 16)) |
               (static_cast<std::uint32_t>(request[23]) << 24);
    };
    EXPECT_GT(idSnapshot(sent[2].input), idSnapshot(sent[0].input));
    EXPECT_EQ(monitor.starts.size(), 2u);
}

// The window runs a pass in its two parts, on two threads: sendRules makes
// the calls applyRules makes, in the same order, and leaves the monitor
// alone; startMonitor then starts it as applyRules does, and only after an
// Applied outcome.
TEST_F(ApplyTest, ThePassInTwoPartsMakesTheCallsOfApplyRulesAndStartsTheMonitorLast) {
    // Each case changes a working driver through its function, which runs after the version is set
    // and so could override that too. Cases that name no advice count expect no advice query.
    const struct {
        const char* name;
        std::function<void(FakeChannel&)> driver;
        MonitorStart start;
        ApplyResult expected;
        std::size_t adviceQueries = 0;
    } cases[] = {
        {"Applied", [](FakeChannel&) {}, {}, ApplyResult::Applied},
        {"AppliedAndAdvised",
         [](FakeChannel& c) {
             // Bit 1 is set, which is what makes Apply ask for advice after the programs are sent.
             c.setFeaturesAnswer(Bytes{2, 0, 0, 0, 0, 0, 0, 0});
             c.setAdviceAnswer(Bytes{0, 0, 0, 0});
         },
         {},
         ApplyResult::Applied,
         1},
        {"MonitorFails", [](FakeChannel&) {}, MonitorStart::failed("no stream."),
         ApplyResult::Applied},
        {"Refused",
         [](FakeChannel& c) { c.setAcceptProgram([](std::uint32_t) { return false; }); },
         {},
         ApplyResult::Table1Refused},
        {"NoDevice",
         [](FakeChannel& c) { c.setPresent(false, false); },
         {},
         ApplyResult::DeviceNotOpen},
    };
    // Only the codes are compared, not the bytes sent. Both passes draw ids from the same
    // counters, so the second one's programs differ from the first one's.
    const auto codes = [](const FakeChannel& c) {
        std::vector<std::uint32_t> found;
        for (const FakeChannel::Control& control : c.controls()) found.push_back(control.code);
        return found;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChannel wholeDriver;
        FakeChannel splitDriver;
        // Both drivers are fully set up before a device is built on them, as no open() is called
        // in this test.
        for (FakeChannel* driver : {&wholeDriver, &splitDriver}) {
            driver->answerVersion(kNewestDriverVersion);
            c.driver(*driver);
        }
        DriverDevice wholeDevice(wholeDriver);
        DriverDevice splitDevice(splitDriver);
        RecordingMonitor wholeMonitor;
        RecordingMonitor splitMonitor;
        wholeMonitor.answer = c.start;
        splitMonitor.answer = c.start;

        const ApplyOutcome whole = applyRules(rules, {true, true, true}, wholeDevice, wholeMonitor);
        ApplyOutcome split = sendRules(rules, {true, true, true}, splitDevice);
        EXPECT_TRUE(splitMonitor.starts.empty());
        EXPECT_FALSE(split.monitorMessage);
        EXPECT_EQ(codes(splitDriver), codes(wholeDriver));
        // Adds any warning to the outcome it is given. It is called after failed passes as well,
        // so it must itself leave the monitor alone unless the result is Applied.
        startMonitor(rules, splitDevice, splitMonitor, split);
        EXPECT_EQ(codes(splitDriver), codes(wholeDriver)) << "the recording monitor calls nothing";

        EXPECT_EQ(split.result, c.expected);
        EXPECT_EQ(whole.result, c.expected);
        ASSERT_TRUE(split.message);
        EXPECT_EQ(split.message->text, whole.message->text);
        EXPECT_EQ(split.firewallMessage.has_value(), whole.firewallMessage.has_value());
        // An ASSERT, because the block below reads both messages once one of them is known to
        // exist.
        ASSERT_EQ(split.monitorMessage.has_value(), whole.monitorMessage.has_value());
        if (split.monitorMessage) {
            EXPECT_EQ(split.monitorMessage->text, whole.monitorMessage->text);
        }
        EXPECT_EQ(split.reportMap, whole.reportMap);
        EXPECT_EQ(splitMonitor.starts, wholeMonitor.starts);
        EXPECT_EQ(splitMonitor.starts.size(), c.expected == ApplyResult::Applied ? 1u : 0u);
        EXPECT_EQ(splitDriver.controlsWithCode(kQueryAdviceCode).size(), c.adviceQueries);
    }
}

// What Apply hands the driver in a fresh process is exactly the known-good
// requests, once the meaningless node anchors are masked.
class ApplyKnownGood : public ::testing::TestWithParam<std::string> {};

// The stored requests contain ids, so the counters must start at zero as in a fresh process. Each
// vector supplies the rules, the alert toggles, both requests and the report map.
TEST_P(ApplyKnownGood, SendsTheKnownGoodRequests) {
    compiler::tcpIdCounter.store(0);
    compiler::udpIdCounter.store(0);
    rules::RuleSet rules;
    ASSERT_EQ(rules::loadRuleFile(kestrun::testing::vectorFile(GetParam(), "rules.Kestrun"), rules),
              rules::LoadResult::Ok);
    FakeChannel channel;
    // The lowest accepted version is used here, while the other fixtures answer with the newest,
    // so the known-good bytes are tied to the old end of the range.
    channel.answerVersion(kOldestDriverVersion);
    DriverDevice device(channel);
    device.open();
    RecordingMonitor monitor;

    ASSERT_EQ(
        applyRules(rules, kestrun::testing::vectorToggles(GetParam()), device, monitor).result,
        ApplyResult::Applied);
    const auto sent = channel.controlsWithCode(kSendProgramCode);
    ASSERT_EQ(sent.size(), 2u);
    using kestrun::testing::maskAnchors;
    using kestrun::testing::vectorRequest;
    // Both sides are masked alike, so a difference in any byte outside the anchors still fails.
    // The stored requests are numbered from 1, the sent ones from 0.
    EXPECT_EQ(maskAnchors(sent[0].input), maskAnchors(vectorRequest(GetParam(), 1)));
    EXPECT_EQ(maskAnchors(sent[1].input), maskAnchors(vectorRequest(GetParam(), 2)));
    ASSERT_EQ(monitor.starts.size(), 1u);
    const auto words = monitor.starts[0].words();
    EXPECT_EQ(std::vector<std::uint32_t>(words.begin(), words.end()),
              kestrun::testing::vectorReportMap(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Vectors, ApplyKnownGood,
                         ::testing::ValuesIn(kestrun::testing::vectorNames()),
                         [](const auto& testCase) {
                             // GoogleTest allows only letters, digits and underscores in a test
                             // name, so the vector's name is converted first.
                             return kestrun::testing::testNameOf(testCase.param);
                         });

}  // namespace
}  // namespace kestrun::driver
