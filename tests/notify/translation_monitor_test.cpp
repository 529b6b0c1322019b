#include "notify/translation_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/control_codes.h"
#include "support/fake_channel.h"
#include "support/manual_clock.h"
#include "support/rule_fields.h"

namespace kestrun::notify {
namespace {

using namespace std::chrono_literals;
using driver::TranslationEvent;
using kestrun::testing::addressPayload;
using kestrun::testing::eventRecord;
using kestrun::testing::FakeChannel;
using kestrun::testing::ManualClock;
using kestrun::testing::portPayload;

// The first value is the stream id, which appears in hexadecimal in the stream's path: 1010105 is
// 0xf69b9. Then come the kinds of the address records for outgoing, incoming and reflected
// connections (3, 6, 0), and the kinds of their port records in the same order (4, 7, 1).
const compiler::ReportMap kMap{1010105, 3, 6, 0, 4, 7, 1};

// `name` becomes the suffix of the generated test's name, so it must be unique within its suite
// and hold only characters gtest accepts there.
struct AlertTextCase {
    const char* name;
    std::vector<TranslationEvent> events;
    std::string text;
};

class AlertTextTest : public ::testing::TestWithParam<AlertTextCase> {};

TEST_P(AlertTextTest, OneLinePerEventJoinedByCrLf) {
    EXPECT_EQ(alertText(GetParam().events, kMap), GetParam().text);
}

// Addresses are numbers with the first octet in the highest byte: 0xC0A80001 is C0.A8.00.01, or
// 192.168.0.1. The cases also fix the edges: zero and the largest address and port are printed
// like others, and no events give an empty text without a line break.
INSTANTIATE_TEST_SUITE_P(
    Events, AlertTextTest,
    ::testing::Values(AlertTextCase{"OutgoingTranslation",
                                    {{3, 0xC0A80001, 8080}},
                                    "Outgoing TCP translated 192.168.0.1 : 8080"},
                      AlertTextCase{"IncomingTranslation",
                                    {{6, 0x0A000007, 443}},
                                    "Incoming TCP translated 10.0.0.7 : 443"},
                      AlertTextCase{"Reflection",
                                    {{0, 0xFFFFFFFF, 65535}},
                                    "Outgoing TCP reflected 255.255.255.255 : 65535"},
                      AlertTextCase{
                          "ZeroAddressAndPort", {{3, 0, 0}}, "Outgoing TCP translated 0.0.0.0 : 0"},
                      AlertTextCase{"InOrderWithNothingAfterTheLast",
                                    {{6, 0x01020304, 1}, {3, 0x05060708, 2}, {0, 0x090A0B0C, 3}},
                                    "Incoming TCP translated 1.2.3.4 : 1\r\n"
                                    "Outgoing TCP translated 5.6.7.8 : 2\r\n"
                                    "Outgoing TCP reflected 9.10.11.12 : 3"},
                      AlertTextCase{"NoEvents", {}, ""}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// An event of an IPv6 peer, from its eight groups.
TranslationEvent ipv6Event(std::array<std::uint16_t, 8> groups, std::int32_t kind = 6,
                           std::uint16_t port = 8080) {
    // The IPv4 address stays 0; with `ipv6` set, the peer is expected to be printed from
    // `address6` instead.
    TranslationEvent event{kind, 0, port};
    event.ipv6 = true;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // Each group is stored high byte first, as in network order: group 0 of 0x2001 puts 0x20
        // in byte 0 and 0x01 in byte 1. The cast of the second line keeps just the low eight bits.
        event.address6[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        event.address6[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
    }
    return event;
}

struct PeerTextCase {
    const char* name;
    std::array<std::uint16_t, 8> groups;
    const char* text;
};

class Ipv6PeerText : public ::testing::TestWithParam<PeerTextCase> {};

TEST_P(Ipv6PeerText, IsTheRecommendedForm) {
    EXPECT_EQ(peerText(ipv6Event(GetParam().groups)), GetParam().text);
}

// RFC 5952's rules and examples: no leading zeros, lowercase, the longest
// run of two or more zero groups as "::" (the first of equal ones), a lone
// zero group written out, and an IPv4-mapped address in dotted form.
INSTANTIATE_TEST_SUITE_P(
    Rfc5952, Ipv6PeerText,
    ::testing::Values(
        PeerTextCase{"LeadingZerosDropped", {0x2001, 0x0db8, 0, 0, 0, 0, 0, 0x0001}, "2001:db8::1"},
        PeerTextCase{"RunShortenedWhole", {0x2001, 0xdb8, 0, 0, 0, 0, 2, 1}, "2001:db8::2:1"},
        PeerTextCase{
            "LoneZeroGroupStays", {0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},
        PeerTextCase{"LongestRunWins", {0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},
        PeerTextCase{"FirstOfEqualRuns", {0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
        PeerTextCase{"Lowercase", {0x2001, 0xDB8, 0, 0, 0, 0, 0, 0xAAAA}, "2001:db8::aaaa"},
        PeerTextCase{"RunAtTheEnd", {1, 0, 0, 2, 0, 0, 0, 0}, "1:0:0:2::"},
        PeerTextCase{"AllZero", {0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        PeerTextCase{"Loopback", {0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        PeerTextCase{"NoZeroGroup",
                     {0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xfff},
                     "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff"},
        PeerTextCase{"Ipv4Mapped", {0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, "::ffff:192.0.2.1"},
        PeerTextCase{"OnlyMappedIsDotted", {0, 0, 0, 0, 0, 0, 0xc000, 0x0201}, "::c000:201"},
        PeerTextCase{
            "NotQuiteMapped", {0, 0, 0, 0, 1, 0xffff, 0xc000, 0x0201}, "::1:ffff:c000:201"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// One batch may mix both families; the flag is per event, so the IPv4 line after an IPv6 one must
// still be dotted: 0xC6120001 is 198.18.0.1.
TEST(Ipv6AlertText, ShowsThePeerInItsLine) {
    const std::vector<TranslationEvent> events = {ipv6Event({0x2001, 2, 0, 0, 0, 0, 0, 7}),
                                                  {3, 0xC6120001, 7000}};
    EXPECT_EQ(alertText(events, kMap),
              "Incoming TCP translated 2001:2::7 : 8080\r\n"
              "Outgoing TCP translated 198.18.0.1 : 7000");
}

TEST(AlertTextKinds, AreComparedInTheOrderOfOutgoingIncomingReflected) {
    // A map whose kinds coincide: the first match wins.
    const compiler::ReportMap same{1, 5, 5, 5, 6, 6, 6};
    // Kind 5 stands for all three address kinds here, so the result shows that outgoing is
    // compared before the other two.
    EXPECT_EQ(alertText(std::vector<TranslationEvent>{{5, 0x7F000001, 80}}, same),
              "Outgoing TCP translated 127.0.0.1 : 80");
    // Outgoing is now 2, so kind 5 fits incoming and reflected alone, and incoming has to win.
    const compiler::ReportMap twoSame{1, 2, 5, 5, 6, 6, 6};
    EXPECT_EQ(alertText(std::vector<TranslationEvent>{{5, 0x7F000001, 80}}, twoSame),
              "Incoming TCP translated 127.0.0.1 : 80");
}

// Records every alert with the clock's time when it came.
class RecordingSink final : public AlertSink {
  public:
    struct Shown {
        std::string text;
        MonitorClock::TimePoint at;
    };

    // The sink keeps a reference to the clock, so the clock must outlive it.
    explicit RecordingSink(MonitorClock& clock) : clock_(clock) {}

    // Called by the monitor while the test's thread may be reading, hence the lock around the
    // list. The time is taken under the same lock as the entry is added, and waiters are notified
    // after the lock is released, so they can take it at once.
    void showAlert(const std::string& text) override {
        {
            std::lock_guard guard(mutex_);
            shown_.push_back({text, clock_.now()});
        }
        changed_.notify_all();
    }

    // Waits in real time, whatever the manual clock says, and returns as soon as `count` alerts
    // are there. It is also true when there are more, so tests that need an exact number check the
    // size of shown() afterwards. False means that the limit ran out.
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return shown_.size() >= count; });
    }

    // Returns a copy, so that the caller can look through it without the lock while further alerts
    // come in.
    std::vector<Shown> shown() {
        std::lock_guard guard(mutex_);
        return shown_;
    }

  private:
    MonitorClock& clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Shown> shown_;
};

class TranslationMonitorTest : public ::testing::Test {
  protected:
    // The device is opened before each test's monitor starts; a start on a closed device fails, as
    // one of the tests below shows. This first open gets handle 3, so the first event stream gets
    // 4.
    void SetUp() override { device.open(); }

    // One connection's pair of records, read and handed on before this returns.
    void connection(std::uint32_t addressKind, std::uint32_t address, std::uint16_t port) {
        // The port record's kind is one above its address record's, as in `kMap`: 3 and 4, 6 and
        // 7, 0 and 1. The address goes first.
        channel.push(eventRecord(addressKind, addressPayload(address)));
        channel.push(eventRecord(addressKind + 1, portPayload(port)));
        // Without this wait a test could advance the clock before the event was read, and the
        // event would fall into a later window. A failed ASSERT here leaves this helper only; the
        // calling test goes on.
        ASSERT_TRUE(channel.waitUntilDrained());
    }

    // Waits until the alert thread sleeps towards a deadline `ms` after the start.
    void expectDeadlineAt(std::chrono::milliseconds ms) {
        // `ms` counts from the clock's start and not from the present time, so a window opened at
        // 600 ms is expected at 1100.
        EXPECT_TRUE(clock.waitForSleeper(clock.start() + ms)) << "no batch due at " << ms.count();
    }
    // A sleeper without a deadline means that no batch is pending, so no further alert is on its
    // way.
    void expectIdle() { EXPECT_TRUE(clock.waitForSleeper(std::nullopt)); }

    // The order of these members matters: each is built from those above it, and destruction runs
    // the other way. The monitor goes first, while the sink, device, channel and clock it uses
    // still exist.
    ManualClock clock;
    // Reads without records return after 5 ms, as the driver's do after a
    // bounded time.
    FakeChannel channel{5ms};
    driver::DriverDevice device{channel};
    RecordingSink sink{clock};
    TranslationMonitor monitor{sink, clock};
};

TEST_F(TranslationMonitorTest, EventsWithinTheWindowMakeOneAlertInOrder) {
    monitor.start(&device, &kMap);
    connection(3, 0xC0A8000A, 8080);
    expectDeadlineAt(500ms);
    clock.advance(100ms);
    connection(6, 0x0A000007, 22);
    clock.advance(100ms);
    connection(0, 0x7F000001, 443);
    // 100 + 100 + 299 ms puts the clock at 499, one millisecond before the window ends, where
    // nothing may be shown yet. The next advance of 1 ms reaches the deadline exactly.
    clock.advance(299ms);
    expectDeadlineAt(500ms);
    EXPECT_TRUE(sink.shown().empty());

    clock.advance(1ms);
    ASSERT_TRUE(sink.waitFor(1));
    // Once the alert thread is idle, the list is final: a second alert for the same events would
    // have been recorded by now.
    expectIdle();
    const auto shown = sink.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text,
              "Outgoing TCP translated 192.168.0.10 : 8080\r\n"
              "Incoming TCP translated 10.0.0.7 : 22\r\n"
              "Outgoing TCP reflected 127.0.0.1 : 443");
    EXPECT_EQ(shown[0].at, clock.start() + 500ms);
}

TEST_F(TranslationMonitorTest, TheWindowIsFixedAndTheNextEventOpensANewOne) {
    monitor.start(&device, &kMap);
    connection(3, 0x01010101, 1);
    expectDeadlineAt(500ms);
    clock.advance(300ms);
    connection(3, 0x02020202, 2);
    // The event at 300 ms must not push the deadline to 800; the window counts from its first
    // event.
    expectDeadlineAt(500ms);
    clock.advance(200ms);
    ASSERT_TRUE(sink.waitFor(1));
    expectIdle();
    // The clock now stands at 600 ms with no window open, so the next event opens one that ends at
    // 600 + 500 = 1100 and not at a multiple of 500.
    clock.advance(100ms);
    connection(3, 0x03030303, 3);
    expectDeadlineAt(1100ms);
    clock.advance(500ms);
    ASSERT_TRUE(sink.waitFor(2));

    const auto shown = sink.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text,
              "Outgoing TCP translated 1.1.1.1 : 1\r\nOutgoing TCP translated 2.2.2.2 : 2");
    EXPECT_EQ(shown[0].at, clock.start() + 500ms);
    EXPECT_EQ(shown[1].text, "Outgoing TCP translated 3.3.3.3 : 3");
    EXPECT_EQ(shown[1].at, clock.start() + 1100ms);
}

TEST_F(TranslationMonitorTest, EveryEventOfABusyWindowGoesIntoItsOneAlert) {
    monitor.start(&device, &kMap);
    // All 1000 pairs are pushed while the clock stands still, so they belong to one window however
    // long the reading takes.
    for (int i = 0; i < 1000; ++i) {
        channel.push(eventRecord(3, addressPayload(0x0A000000u + static_cast<std::uint32_t>(i))));
        channel.push(eventRecord(4, portPayload(static_cast<std::uint16_t>(i))));
    }
    ASSERT_TRUE(channel.waitUntilDrained());
    expectDeadlineAt(500ms);
    clock.advance(500ms);
    ASSERT_TRUE(sink.waitFor(1));
    expectIdle();
    const auto shown = sink.shown();
    ASSERT_EQ(shown.size(), 1u);
    const std::string& text = shown[0].text;
    // One line fewer than events, as the last has no line break after it. The last address is
    // 0x0A000000 + 999, or 0x0A0003E7: 3 * 256 + 231 = 999 gives 10.0.3.231.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 999);
    EXPECT_THAT(text, ::testing::StartsWith("Outgoing TCP translated 10.0.0.0 : 0\r\n"));
    EXPECT_THAT(text, ::testing::EndsWith("\r\nOutgoing TCP translated 10.0.3.231 : 999"));
}

TEST_F(TranslationMonitorTest, StopDiscardsAPendingBatch) {
    monitor.start(&device, &kMap);
    connection(3, 0x01010101, 1);
    expectDeadlineAt(500ms);
    // stop() comes before the deadline, so the batch is dropped and not shown early. It also
    // closes the stream, which the empty list of open streams shows.
    monitor.stop();
    EXPECT_FALSE(monitor.running());
    EXPECT_TRUE(channel.openStreams().empty());
    clock.advance(1000ms);
    EXPECT_TRUE(sink.shown().empty());

    // Nothing of it comes back with the next run either.
    monitor.start(&device, &kMap);
    connection(3, 0x02020202, 2);
    expectDeadlineAt(1500ms);
    clock.advance(500ms);
    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_EQ(sink.shown()[0].text, "Outgoing TCP translated 2.2.2.2 : 2");
}

TEST_F(TranslationMonitorTest, StartWhileRunningEndsTheOldRunFirst) {
    monitor.start(&device, &kMap);
    connection(3, 0x01010101, 1);
    expectDeadlineAt(500ms);
    clock.advance(100ms);

    // The second start comes at 100 ms with a batch pending. That batch is discarded as with
    // stop(), and the new run's window is counted from its own first event: 100 + 500 = 600.
    monitor.start(&device, &kMap);
    connection(3, 0x02020202, 2);
    expectDeadlineAt(600ms);
    clock.advance(500ms);
    ASSERT_TRUE(sink.waitFor(1));
    expectIdle();
    const auto shown = sink.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Outgoing TCP translated 2.2.2.2 : 2");
    EXPECT_EQ(shown[0].at, clock.start() + 600ms);

    // The first run's stream was closed before the second's was opened.
    const std::vector<std::string> log = channel.log();
    // Handle 3 is the device, 4 the first run's stream and 5 the second's. The whole log is
    // compared, so "close 4" has to stand between the two opens; the second stream is still open
    // at this point.
    const std::vector<std::string> expected{"open \\\\.\\Halvorn 3", "open \\\\.\\Halvorn\\f69b9 4",
                                            "close 4", "open \\\\.\\Halvorn\\f69b9 5"};
    EXPECT_EQ(log, expected);
}

TEST_F(TranslationMonitorTest, StartWithoutAMapKeepsTheRunGoing) {
    monitor.start(&device, &kMap);
    // A null map must be turned away before the running stream is touched. The event that follows
    // is still reported, and there is still one open stream, neither closed nor doubled.
    monitor.start(&device, nullptr);
    EXPECT_TRUE(monitor.running());
    connection(3, 0x01010101, 1);
    expectDeadlineAt(500ms);
    clock.advance(500ms);
    EXPECT_TRUE(sink.waitFor(1));
    EXPECT_EQ(channel.openStreams().size(), 1u);
}

TEST_F(TranslationMonitorTest, StopIsHarmlessWhenStoppedAndTwice) {
    // Nothing has been started yet, so stop() must cope without a run to end. After the real run,
    // a second stop() must leave the reader's end as Stopped.
    monitor.stop();
    monitor.start(&device, &kMap);
    monitor.stop();
    monitor.stop();
    EXPECT_FALSE(monitor.running());
    EXPECT_EQ(monitor.readerEnd(), driver::ReaderEnd::Stopped);
}

TEST_F(TranslationMonitorTest, AReaderThatEndsLeavesTheMonitorRunningQuietly) {
    monitor.start(&device, &kMap);
    // The last argument gives the record a header that the reader refuses, which ends the reader
    // and closes stream 4. Waiting for that entry in the log makes sure the reader is done before
    // the clock moves.
    channel.push(eventRecord(3, addressPayload(1), {}, 0x12345678));
    ASSERT_TRUE(channel.waitForLog("close 4"));
    clock.advance(1000ms);
    // The refused record never became an event, so it opened no window and the alert thread has no
    // deadline.
    expectIdle();
    EXPECT_TRUE(monitor.running());
    EXPECT_TRUE(sink.shown().empty());
    monitor.stop();
    // The reader had ended by itself before stop(), and that reason is kept: BadHeader, not
    // Stopped.
    EXPECT_EQ(monitor.readerEnd(), driver::ReaderEnd::BadHeader);
}

TEST_F(TranslationMonitorTest, ReaderEndsAtOnceWithoutAStreamOrAnOpenDevice) {
    // A copy, because `kMap` is shared by all tests and constant. A stream id of 0 means that
    // there is no stream to listen to, which has a state of its own.
    compiler::ReportMap noStream = kMap;
    noStream.streamId = 0;
    EXPECT_EQ(monitor.start(&device, &noStream).state, driver::MonitorStart::State::NoStream);
    monitor.stop();
    EXPECT_EQ(monitor.readerEnd(), driver::ReaderEnd::NoStream);

    device.close();
    const driver::MonitorStart closed = monitor.start(&device, &kMap);
    EXPECT_TRUE(closed.failed());
    EXPECT_EQ(closed.reason, "the device is not open.");
    monitor.stop();
    EXPECT_EQ(monitor.readerEnd(), driver::ReaderEnd::DeviceClosed);
    // Neither start got as far as opening the stream: its path would have left f69b9 in the log.
    EXPECT_THAT(channel.log(), ::testing::Not(::testing::Contains(::testing::HasSubstr("f69b9"))));
}

// start() returns once the stream is open and set up, so that a connection
// right after it is never missed; a stream that does not open is a failed
// start, with the reason for the user.
TEST_F(TranslationMonitorTest, StartReturnsOnceTheStreamIsOpenOrSaysWhyItIsNot) {
    const driver::MonitorStart listening = monitor.start(&device, &kMap);
    EXPECT_EQ(listening.state, driver::MonitorStart::State::Listening);
    EXPECT_THAT(channel.log(), ::testing::Contains(::testing::HasSubstr("f69b9")));
    // Read directly after start(), without any wait, so the control call must have been made
    // before start() returned.
    const auto controls = channel.controls();
    ASSERT_EQ(controls.size(), 1u) << "the stream is set up before start() returns";
    EXPECT_EQ(controls[0].code, driver::kConfigureEventStreamCode);
    monitor.stop();

    // The device stays present while its event stream does not, so the start gets past the device
    // check and fails at opening the stream.
    channel.setPresent(true, false);
    const driver::MonitorStart refused = monitor.start(&device, &kMap);
    EXPECT_TRUE(refused.failed());
    EXPECT_EQ(refused.reason, "the driver's event stream did not open.");
    monitor.stop();
    EXPECT_EQ(monitor.readerEnd(), driver::ReaderEnd::StreamNotOpened);
}

// What a connection sink gets: each window's connections, with their rule
// numbers, right before that window's alert.
class RecordingConnections final : public ConnectionSink {
  public:
    explicit RecordingConnections(RecordingSink& alerts) : alerts_(alerts) {}

    void addConnections(std::span<const ReportedConnection> connections,
                        std::uint64_t missed) override {
        // shown() takes the sink's mutex while this one is held. The sink never calls back into
        // this class, so the two locks are always taken in this order and cannot deadlock.
        std::lock_guard guard(mutex_);
        // The span only views the caller's connections, so they are copied into the window to be
        // looked at after the call.
        windows.push_back(
            {{connections.begin(), connections.end()}, missed, alerts_.shown().size()});
    }

    struct Window {
        std::vector<ReportedConnection> connections;
        std::uint64_t missed;
        std::size_t alertsBefore;  // alerts shown when it came
    };
    std::vector<Window> taken() {
        std::lock_guard guard(mutex_);
        return windows;
    }

  private:
    RecordingSink& alerts_;
    std::mutex mutex_;
    std::vector<Window> windows;
};

TEST_F(TranslationMonitorTest, AConnectionSinkGetsEachWindowsConnectionsWithTheirRules) {
    RecordingConnections connections(sink);
    monitor.setConnectionSink(&connections);
    rules::RuleSet rules;
    for (const auto& [id, outgoing, first, last] :
         std::vector<std::tuple<std::uint32_t, bool, std::uint16_t, std::uint16_t>>{
             {7, true, 8000, 8099}, {9, false, 22, 22}, {11, true, 8080, 8080}}) {
        rules::ForwardingRule rule;
        rule.ruleId = id;
        rule.enabled = 1;
        rule.isTcp = 1;
        rule.outgoing = outgoing ? 1 : 0;
        rule.firstPort = first;
        rule.lastPort = last;
        rule.translateFirstPort = 1;
        rule.singlePort = 1;
        // Rule 9 sends its connections to another computer.
        rules.append(rule, id == 9 ? rules::parseTargetAddress("198.18.2.2") : std::nullopt);
    }
    monitor.rulesApplied(rules);
    monitor.start(&device, &kMap);
    const auto before = std::chrono::system_clock::now();
    connection(3, 0xC0A8000A, 8080);  // outgoing: rule 7 takes it before rule 11
    connection(6, 0x0A000007, 22);    // incoming: rule 9
    connection(0, 0x7F000001, 443);   // reflected, on a port no rule holds
    connection(9, 0x7F000001, 443);   // no kind the map knows: no line, no entry
    const auto after = std::chrono::system_clock::now();
    expectDeadlineAt(500ms);
    clock.advance(500ms);
    ASSERT_TRUE(sink.waitFor(1));
    monitor.stop();

    const auto windows = connections.taken();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].alertsBefore, 0u);
    EXPECT_EQ(windows[0].missed, 0u);
    const auto& got = windows[0].connections;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, ConnectionKind::OutgoingTranslated);
    EXPECT_EQ(got[0].event, (TranslationEvent{3, 0xC0A8000A, 8080}));
    EXPECT_EQ(got[0].ruleNumber, 7u);
    EXPECT_EQ(got[1].kind, ConnectionKind::IncomingTranslated);
    EXPECT_EQ(got[1].ruleNumber, 9u);
    EXPECT_EQ(got[2].kind, ConnectionKind::OutgoingReflected);
    EXPECT_EQ(got[2].ruleNumber, std::nullopt);
    for (const ReportedConnection& c : got) {
        EXPECT_GE(c.time, before);
        EXPECT_LE(c.time, after);
    }
    EXPECT_EQ(sink.shown()[0].text,
              "Outgoing TCP translated 192.168.0.10 : 8080\r\n"
              "Incoming TCP translated 10.0.0.7 : 22 to 198.18.2.2\r\n"
              "Outgoing TCP reflected 127.0.0.1 : 443");
    EXPECT_EQ(kindText(got[2].kind), "Outgoing TCP reflected");
    EXPECT_EQ(peerText(got[0].event), "192.168.0.10");
}

// Where a rule takes connections only from some sources, each connection is
// given the rule its peer meets, and that rule's other computer: the first
// rule for 198.18.0.2, the next one for any other peer of the port.
TEST_F(TranslationMonitorTest, AConnectionIsGivenTheRuleItsPeerMeets) {
    RecordingConnections connections(sink);
    monitor.setConnectionSink(&connections);
    rules::RuleSet rules;
    for (const std::uint32_t id : {4u, 5u}) {
        rules::ForwardingRule rule;
        rule.ruleId = id;
        rule.enabled = 1;
        rule.isTcp = 1;
        rule.firstPort = rule.lastPort = 8080;
        rule.translateFirstPort = static_cast<std::uint16_t>(76 + id);
        rule.singlePort = 1;
        rules::RuleOptions options;
        if (id == 4)
            options.sources = {
                std::get<rules::SourceNetwork>(rules::parseSourceNetwork("198.18.0.2"))};
        // Rule 4 sends its connections to another computer.
        ASSERT_TRUE(rules.append(
            rule, id == 4 ? rules::parseTargetAddress("198.18.2.2") : std::nullopt, options));
    }
    monitor.rulesApplied(rules);
    monitor.start(&device, &kMap);
    connection(6, 0xC6120002, 8080);  // 198.18.0.2
    connection(6, 0xC6120003, 8080);  // 198.18.0.3
    expectDeadlineAt(500ms);
    clock.advance(500ms);
    ASSERT_TRUE(sink.waitFor(1));
    monitor.stop();
    const auto windows = connections.taken();
    ASSERT_EQ(windows.size(), 1u);
    ASSERT_EQ(windows[0].connections.size(), 2u);
    EXPECT_EQ(windows[0].connections[0].ruleNumber, 4u);
    EXPECT_EQ(windows[0].connections[1].ruleNumber, 5u);
    EXPECT_EQ(sink.shown()[0].text,
              "Incoming TCP translated 198.18.0.2 : 8080 to 198.18.2.2\r\n"
              "Incoming TCP translated 198.18.0.3 : 8080");
}

TEST(AlertText, NamesTheComputerThatTheRuleSendsAConnectionTo) {
    rules::RuleSet set;
    const auto add = [&](bool outgoing, std::uint16_t port, const char* target, bool reflect) {
        const rules::ForwardingRule rule =
            kestrun::testing::rule({.outgoing = outgoing,
                                    .first = port,
                                    .last = port,
                                    .to = 80,
                                    .reflection = reflect,
                                    .id = static_cast<std::uint32_t>(set.size() + 1)});
        set.append(rule, target != nullptr ? rules::parseTargetAddress(target) : std::nullopt);
    };
    add(false, 8080, "198.18.2.2", false);
    add(true, 5000, "2001:db8::5", false);
    add(false, 22, nullptr, false);
    add(true, 5001, "198.18.2.3", true);  // reflecting: to this computer
    const compiler::RuleLookup lookup(set, /*tcp=*/true);
    const struct {
        TranslationEvent event;
        const char* line;
    } cases[] = {
        {{6, 0xC6120007, 8080}, "Incoming TCP translated 198.18.0.7 : 8080 to 198.18.2.2"},
        {{3, 0xC0A80001, 5000}, "Outgoing TCP translated 192.168.0.1 : 5000 to 2001:db8::5"},
        {{6, 0xC6120007, 22}, "Incoming TCP translated 198.18.0.7 : 22"},
        {{0, 0xC6120007, 5001}, "Outgoing TCP reflected 198.18.0.7 : 5001"},
        {{3, 0xC6120007, 5001}, "Outgoing TCP translated 198.18.0.7 : 5001"},
        {{6, 0xC6120007, 9999}, "Incoming TCP translated 198.18.0.7 : 9999"},  // no rule
    };
    std::vector<TranslationEvent> all;
    std::string lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(alertText(std::vector<TranslationEvent>{c.event}, kMap, lookup), c.line);
        // Without the run's rules the line names no computer.
        const std::string plain = alertText(std::vector<TranslationEvent>{c.event}, kMap);
        EXPECT_EQ(plain, std::string(c.line).substr(0, std::string(c.line).find(" to ")));
        all.push_back(c.event);
        lines += (lines.empty() ? "" : "\r\n") + std::string(c.line);
    }
    EXPECT_EQ(alertText(all, kMap, lookup), lines);
}

TEST(MissedText, IsOneLastLineWithTheCount) {
    // A count of 0 leaves the text as it was, 1 takes the singular, and the line break comes only
    // when there is text before it.
    const struct {
        std::string before;
        std::uint64_t missed;
        std::string after;
    } cases[] = {
        {"", 0, ""},
        {"", 1, "and 1 more connection"},
        {"", 1234, "and 1234 more connections"},
        {"Incoming TCP translated 10.0.0.7 : 22", 2,
         "Incoming TCP translated 10.0.0.7 : 22\r\nand 2 more connections"},
        {"Incoming TCP translated 10.0.0.7 : 22", 0, "Incoming TCP translated 10.0.0.7 : 22"},
    };
    for (const auto& c : cases) {
        std::string text = c.before;
        // Changes the text in place, hence the copy of the case's text.
        appendMissedText(c.missed, text);
        EXPECT_EQ(text, c.after) << c.missed;
    }
}

// The fake channel, with connections the driver says it could not queue.
class MissingChannel final : public driver::DeviceChannel {
  public:
    explicit MissingChannel(FakeChannel& inner) : inner_(inner) {}

    // Adds to what is still waiting, so two calls before the reader asks are handed over as one
    // sum.
    void miss(std::uint64_t connections) {
        std::lock_guard guard(mutex_);
        pending_ += connections;
    }
    // Until the reader has taken the count and asked again, so that it has
    // handed the count on.
    bool waitUntilHandedOn() {
        std::unique_lock lock(mutex_);
        // All three conditions are needed: nothing waiting, a count taken at some time, and a
        // later call since. If the count goes out in call 5, only call 6 shows that the reader is
        // back from dealing with it.
        return changed_.wait_for(lock, 10s,
                                 [&] { return pending_ == 0 && takenAt_ && calls_ > *takenAt_; });
    }

    driver::DeviceHandle open(std::string_view path, driver::DeviceAccess access) override {
        // The other calls go straight to the fake channel, so records pushed there reach the
        // monitor through this wrapper.
        return inner_.open(path, access);
    }
    std::optional<std::size_t> control(driver::DeviceHandle handle, std::uint32_t code,
                                       std::span<const std::uint8_t> input,
                                       std::span<std::uint8_t> output) override {
        return inner_.control(handle, code, input, output);
    }
    std::optional<std::size_t> read(driver::DeviceHandle handle,
                                    std::span<std::uint8_t> buffer) override {
        return inner_.read(handle, buffer);
    }
    std::uint64_t takeMissedConnections(driver::DeviceHandle) override {
        std::uint64_t taken = 0;
        {
            std::lock_guard guard(mutex_);
            ++calls_;
            // Noted only when there is something to take; otherwise each empty call would move the
            // mark along and no later call could ever pass it.
            if (pending_ != 0) takenAt_ = calls_;
            taken = std::exchange(pending_, 0);
        }
        // Waiters are woken on empty calls too, because the call they wait for is usually one that
        // takes nothing.
        changed_.notify_all();
        return taken;
    }
    void close(driver::DeviceHandle handle) override { inner_.close(handle); }

  private:
    FakeChannel& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t pending_ = 0;
    std::uint64_t calls_ = 0;
    std::optional<std::uint64_t> takenAt_;
};

struct MissedCase {
    const char* name;
    bool withEvent;
    std::uint64_t missed;
    std::string text;
};

class MissedConnections : public ::testing::TestWithParam<MissedCase> {
  protected:
    void expectDeadline(std::chrono::milliseconds ms) {
        EXPECT_TRUE(clock.waitForSleeper(clock.start() + ms)) << "no batch due at " << ms.count();
    }

    // Built from top to bottom and destroyed in reverse, so the monitor ends before the channels
    // it reads from. Events are pushed into `fake`, missed connections into `channel`, and the
    // device sees both through `channel`.
    ManualClock clock;
    FakeChannel fake{5ms};
    MissingChannel channel{fake};
    driver::DriverDevice device{channel};
    RecordingSink sink{clock};
    TranslationMonitor monitor{sink, clock};
};

// The count joins the window it comes in, or opens one, and ends its alert.
TEST_P(MissedConnections, EndTheAlertOfTheirWindow) {
    device.open();
    monitor.start(&device, &kMap);
    if (GetParam().withEvent) {
        fake.push(eventRecord(6, addressPayload(0x0A000007)));
        fake.push(eventRecord(7, portPayload(22)));
        ASSERT_TRUE(fake.waitUntilDrained());
        // The event's window is confirmed before the clock moves, so the count, which comes at 100
        // ms, meets an open window.
        expectDeadline(500ms);
        clock.advance(100ms);
    }
    channel.miss(GetParam().missed);
    ASSERT_TRUE(channel.waitUntilHandedOn());
    // The same deadline holds in both cases: a count that joins a window leaves its end alone, and
    // one that comes alone at 0 ms opens a window ending at 500.
    expectDeadline(500ms);
    // The clock reaches 500 ms either way: 100 + 400 after an event, or 500 at once without one.
    clock.advance(GetParam().withEvent ? 400ms : 500ms);
    ASSERT_TRUE(sink.waitFor(1));
    const auto shown = sink.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, GetParam().text);
    EXPECT_EQ(shown[0].at, clock.start() + 500ms);
    monitor.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, MissedConnections,
                         ::testing::Values(MissedCase{"AfterTheEventsOfTheWindow", true, 1234,
                                                      "Incoming TCP translated 10.0.0.7 : 22\r\n"
                                                      "and 1234 more connections"},
                                           MissedCase{"AloneOpenAWindow", false, 1,
                                                      "and 1 more connection"}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(TranslationMonitorClock, OnTheSteadyClockTheAlertComesAfterTheWindow) {
    FakeChannel channel{5ms};
    driver::DriverDevice device{channel};
    device.open();
    RecordingSink sink{steadyClock()};
    // No clock is passed, so the monitor uses its default; the sink is given the steady clock so
    // that its times compare with `before`.
    TranslationMonitor monitor{sink};
    monitor.start(device, kMap);

    // Taken before the records are pushed, so the event cannot be read earlier and the difference
    // must be at least the whole window. There is no upper limit, since a busy machine may show
    // the alert late.
    const auto before = std::chrono::steady_clock::now();
    channel.push(eventRecord(6, addressPayload(0xC6120001)));
    channel.push(eventRecord(7, portPayload(8080)));
    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_GE(sink.shown()[0].at - before, 500ms);
    EXPECT_EQ(sink.shown()[0].text, "Incoming TCP translated 198.18.0.1 : 8080");
}

}  // namespace
}  // namespace kestrun::notify
