/*
 * Runs a DriverDevice against a fake channel that logs opens, closes and control calls, then
 * checks both what the device returned and what reached the channel. A test prepares the channel's
 * answers first, makes the device calls, and reads the log last. Control calls such as the version
 * query and program send need open() beforehand, while event streams are opened on their own and
 * work with the device closed. The program tests share a fixture that opens the device and resets
 * the id counters. The last test uses two threads to show that isOpen waits for a running call.
 */
#include "driver/driver_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "compiler/program_request.h"
#include "compiler/rule_compiler.h"
#include "driver/control_codes.h"
#include "support/fake_channel.h"
#include "support/program_text.h"
#include "support/rule_fields.h"

namespace kestrun::driver {
namespace {

using compiler::Table;
using kestrun::testing::FakeChannel;
using Bytes = std::vector<std::uint8_t>;

// Reads four bytes, lowest first, with no bounds check, so callers assert the size beforehand. The
// top byte is cast before its shift because a byte promotes to int, and 0xFF shifted left by 24
// does not fit a signed int.
std::uint32_t u32At(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16)) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// --- Opening and closing ------------------------------------------------------------

TEST(DriverDeviceTest, WithNoDriverItStaysClosedAndNothingIsSent) {
    FakeChannel channel;
    channel.setPresent(false, false);
    DriverDevice device(channel);
    device.open();

    // The program is a valid one, so the refusal below can come only from the closed device and
    // not from a failure to compose it.
    kestrun::testing::ProgramStorage storage;
    ASSERT_TRUE(compiler::initProgram(storage.program));
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(device.queryVersion(), 0u);
    EXPECT_EQ(device.sendProgram(storage.program, Table::Tcp), ProgramSent::Refused);
    EXPECT_TRUE(channel.controls().empty());
}

TEST(DriverDeviceTest, OpensTheDevicePathForReadingAndWriting) {
    FakeChannel channel;
    DriverDevice device(channel);
    EXPECT_FALSE(device.isOpen());
    device.open();
    const auto opened = channel.opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].path, "\\\\.\\Halvorn");
    EXPECT_EQ(opened[0].access, DeviceAccess::ReadWrite);
    EXPECT_TRUE(device.isOpen());
}

TEST(DriverDeviceTest, OpenClosesTheEarlierHandleAndDestructionClosesTheLast) {
    FakeChannel channel;
    // Declared outside the inner block so that both values outlive the device and can be compared
    // after its destruction.
    DeviceHandle first, second;
    {
        DriverDevice device(channel);
        device.open();
        device.open();
        const auto opened = channel.opened();
        ASSERT_EQ(opened.size(), 2u);
        first = opened[0].handle;
        second = opened[1].handle;
        // While the device lives, only the replaced handle is closed; the second one is still in
        // use.
        EXPECT_EQ(channel.closed(), std::vector<DeviceHandle>{first});
    }
    EXPECT_EQ(channel.closed(), (std::vector<DeviceHandle>{first, second}));
}

TEST(DriverDeviceTest, CloseIsIdempotent) {
    FakeChannel channel;
    DriverDevice device(channel);
    device.open();
    device.close();
    device.close();
    EXPECT_FALSE(device.isOpen());
    // The second close must not pass the handle to the channel again, since a closed handle's
    // value may by then belong to something else.
    EXPECT_EQ(channel.closed().size(), 1u);
}

// --- Version query --------------------------------------------------------------------

struct VersionCase {
    const char* name;
    // No value stands for a call that fails, an empty vector for a call that succeeds and returns
    // nothing. Both must read as version 0.
    std::optional<Bytes> answer;
    std::uint64_t expected;
};

class VersionQuery : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionQuery, ReadsExactlyEightBytesLittleEndian) {
    FakeChannel channel;
    channel.setVersionAnswer(GetParam().answer);
    DriverDevice device(channel);
    device.open();
    // Byte 4 lands on bits 32 to 39 and byte 6 on bits 48 to 55, so 0x27 and 4 there give
    // 0x0004002700000000. The seven-byte answer lacks just a zero top byte, yet gives 0: a short
    // answer is dropped, not padded.
    EXPECT_EQ(device.queryVersion(), GetParam().expected);
    const auto calls = channel.controls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, 0x224008u);
    EXPECT_TRUE(calls[0].input.empty());
    EXPECT_EQ(calls[0].outputCapacity, 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, VersionQuery,
    ::testing::Values(VersionCase{"EightBytes", Bytes{0, 0, 0, 0, 0x27, 0, 4, 0},
                                  0x0004002700000000},
                      VersionCase{"AllOnes", Bytes(8, 0xFF), 0xFFFFFFFFFFFFFFFF},
                      VersionCase{"SevenBytes", Bytes{0, 0, 0, 0, 0x27, 0, 4}, 0},
                      VersionCase{"NoBytes", Bytes{}, 0},
                      VersionCase{"FailedCall", std::nullopt, 0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// --- Program send ---------------------------------------------------------------------

class SendProgramTest : public ::testing::Test {
  protected:
    // The counters are global and outlive a test, so they are reset to keep the ids of a compiled
    // program independent of the tests run before it.
    void SetUp() override {
        compiler::tcpIdCounter.store(0);
        compiler::udpIdCounter.store(0);
        device.open();
    }

    FakeChannel channel;
    // Must stay declared after the channel. Members are destroyed in reverse order, and the device
    // closes its handle through the channel when it is destroyed.
    DriverDevice device{channel};
};

TEST_F(SendProgramTest, AnEmptyProgramIsSentAsFiftySixBytesAfterTheSixteenBytePrefix) {
    kestrun::testing::ProgramStorage storage;
    ASSERT_TRUE(compiler::initProgram(storage.program));
    ASSERT_EQ(device.sendProgram(storage.program, Table::Udp), ProgramSent::Applied);

    const auto sends = channel.controlsWithCode(0x228034);
    ASSERT_EQ(sends.size(), 1u);
    const Bytes& input = sends[0].input;
    // A 16-byte prefix plus a 56-byte program makes 72. The size is asserted first because the
    // reads below do not check bounds; the word at offset 8 repeats the program's length without
    // the prefix.
    ASSERT_EQ(input.size(), 72u);
    EXPECT_EQ(u32At(input, 0), 1110105u);
    EXPECT_EQ(u32At(input, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32At(input, 8), 56u);
    EXPECT_EQ(u32At(input, 12), 0u);
    EXPECT_EQ(input[16], 1) << "the program goes in portable form";
    EXPECT_EQ(sends[0].outputCapacity, 0u);
}

TEST_F(SendProgramTest, SendsTheComposedRequestOnTheControlHandle) {
    rules::RuleSet rules;
    rules.append(kestrun::testing::rule({.first = 8080, .last = 8080, .to = 80}));
    kestrun::testing::ProgramStorage storage;
    compiler::ReportMap map;
    ASSERT_TRUE(compiler::initProgram(storage.program));
    ASSERT_TRUE(compiler::compileTable1(rules, {true, true, true}, storage.program, map));

    // Composed from the same program before the send, so this test checks that the request is
    // passed on unaltered, while the test above pins down the layout itself.
    const std::optional<Bytes> expected =
        compiler::composeProgramRequest(storage.program, Table::Tcp);
    ASSERT_TRUE(expected);
    ASSERT_EQ(device.sendProgram(storage.program, Table::Tcp), ProgramSent::Applied);
    const auto sends = channel.controlsWithCode(0x228034);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].handle, channel.opened()[0].handle);
    EXPECT_EQ(sends[0].input, *expected);
}

TEST_F(SendProgramTest, TheCallersProgramAndCounterAreUnchangedWhetherAcceptedOrRefused) {
    rules::RuleSet rules;
    rules.append(kestrun::testing::rule({.outgoing = true,
                                         .first = 5000,
                                         .last = 5009,
                                         .to = 6000,
                                         .single = false,
                                         .reflection = true}));
    rules.append(kestrun::testing::rule({.first = 8080, .last = 8080, .to = 80, .id = 2}));
    kestrun::testing::ProgramStorage storage;
    compiler::ReportMap map;
    ASSERT_TRUE(compiler::initProgram(storage.program));
    ASSERT_TRUE(compiler::compileTable1(rules, {true, true, true}, storage.program, map));
    // Taken after compiling and before the first send, so a change made by either pass of the loop
    // shows up.
    const Bytes before = storage.bytes;
    const std::uint32_t counter = compiler::tcpIdCounter.load();

    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "refused");
        // The flag is captured by value because the channel keeps the function beyond this
        // statement, and the loop variable ends with its iteration.
        channel.setAcceptProgram([accept](std::uint32_t) { return accept; });
        EXPECT_EQ(device.sendProgram(storage.program, Table::Tcp),
                  accept ? ProgramSent::Applied : ProgramSent::Refused);
        // The request carries the portable form, with 1 in its first byte, while the caller's
        // storage keeps its 0. The conversion therefore has to work on a copy, which also lets the
        // same program be sent again.
        EXPECT_EQ(storage.bytes, before);
        EXPECT_EQ(storage.bytes[0], 0) << "still in linked form";
        EXPECT_EQ(compiler::tcpIdCounter.load(), counter);
    }
}

TEST_F(SendProgramTest, AProgramThatCannotBeComposedIsNotSent) {
    kestrun::testing::ProgramStorage storage;
    ASSERT_TRUE(compiler::initProgram(storage.program));
    storage.bytes[0] = 1;  // already portable: not something Apply could have compiled
    EXPECT_EQ(device.sendProgram(storage.program, Table::Tcp), ProgramSent::Refused);
    // Composing fails before the channel is reached, so the refusal is the device's own and the
    // driver sees nothing.
    EXPECT_TRUE(channel.controlsWithCode(0x228034).empty());
}

// A request that went out whole and whose answer never came may be in
// force: that is not a refusal.
TEST_F(SendProgramTest, ARequestWhoseAnswerWasLostIsToldApartFromARefusal) {
    kestrun::testing::ProgramStorage storage;
    ASSERT_TRUE(compiler::initProgram(storage.program));
    // Losing the answer is tied to the request id that a Udp send carries, so the Tcp send that
    // follows still gets its answer and counts as applied.
    channel.loseAnswerTo(compiler::kTable2RequestId);
    EXPECT_EQ(device.sendProgram(storage.program, Table::Udp), ProgramSent::AnswerLost);
    EXPECT_EQ(device.sendProgram(storage.program, Table::Tcp), ProgramSent::Applied);
    // Both requests are logged: the one whose answer was lost did go out.
    EXPECT_EQ(channel.controlsWithCode(0x228034).size(), 2u);
}

// --- Event streams --------------------------------------------------------------------

TEST(EventStreamTest, NumberZeroOpensNothing) {
    FakeChannel channel;
    DriverDevice device(channel);
    EXPECT_EQ(device.openEventStream(0), kInvalidHandle);
    EXPECT_TRUE(channel.opened().empty());
}

TEST(EventStreamTest, OpensTheStreamPathForReadingOnly) {
    FakeChannel channel;
    DriverDevice device(channel);
    const DeviceHandle stream = device.openEventStream(1010105);
    EXPECT_NE(stream, kInvalidHandle);
    const auto opened = channel.opened();
    ASSERT_EQ(opened.size(), 1u);
    // The number is written in lowercase hex with no prefix and no padding: 1010105 is 0xf69b9,
    // and 1 stays a single digit.
    EXPECT_EQ(opened[0].path, "\\\\.\\Halvorn\\f69b9");
    EXPECT_EQ(opened[0].access, DeviceAccess::Read);
    EXPECT_EQ(eventStreamPath(0xABCDEF01), "\\\\.\\Halvorn\\abcdef01");
    EXPECT_EQ(eventStreamPath(1), "\\\\.\\Halvorn\\1");
}

TEST(EventStreamTest, ConfigureSendsOneThousandAndResetSendsNothing) {
    FakeChannel channel;
    DriverDevice device(channel);
    const DeviceHandle stream = device.openEventStream(1010105);
    EXPECT_TRUE(device.configureEventStream(stream));
    EXPECT_TRUE(device.resetEventStream(stream));
    const auto calls = channel.controls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, 0x22402Cu);
    // 1000 is 0x03E8, sent as four bytes with the lowest first.
    EXPECT_EQ(calls[0].input, (Bytes{0xE8, 0x03, 0, 0}));
    // The call goes out on the stream's own handle; the control handle was never opened here.
    EXPECT_EQ(calls[0].handle, stream);
    EXPECT_EQ(calls[1].code, 0x2240E4u);
    EXPECT_TRUE(calls[1].input.empty());
}

TEST(EventStreamTest, CallsOnTheInvalidHandleFailWithoutACall) {
    FakeChannel channel;
    DriverDevice device(channel);
    EXPECT_FALSE(device.configureEventStream(kInvalidHandle));
    EXPECT_FALSE(device.resetEventStream(kInvalidHandle));
    EXPECT_TRUE(channel.controls().empty());
}

// --- Locking --------------------------------------------------------------------------

TEST(DriverDeviceLockTest, ATestForAnOpenHandleWaitsForARunningCall) {
    FakeChannel channel;
    channel.answerVersion(kNewestDriverVersion);
    // Together these hold the query inside its control call: inCall reports that it has got there,
    // and release lets it return. A promise can be set just once, so the hook allows for a single
    // control call in this test.
    std::promise<void> inCall, release;
    std::shared_future<void> released = release.get_future().share();
    channel.setDuringControl([&] {
        inCall.set_value();
        released.wait();
    });
    DriverDevice device(channel);
    device.open();

    // The async policy forces a separate thread. A deferred task would not start until get(), and
    // the wait on the next line would never end.
    auto query = std::async(std::launch::async, [&] { return device.queryVersion(); });
    inCall.get_future().wait();
    std::atomic<bool> tested{false};
    std::thread tester([&] {
        device.isOpen();
        tested = true;
    });
    // Gives the tester time to get through isOpen if nothing holds it back. A thread that starts
    // late leaves the flag false, so timing alone cannot make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(tested) << "isOpen ran while a call held the control handle";
    // Has to come before get() and join(), since both threads are stuck until the control call
    // returns.
    release.set_value();
    EXPECT_EQ(query.get(), kNewestDriverVersion);
    tester.join();
    EXPECT_TRUE(tested);
}

}  // namespace
}  // namespace kestrun::driver
