/*
 * Runs the event reader on the test's own thread over a scripted stream and checks which
 * translation events it delivers and how it ends. A test pushes records, partial reads, failures
 * or actions onto the fake channel, and the host hands the reader its device and report map and
 * collects the events. The reader pairs an address record with the port record after it, so most
 * scripts vary what comes between or how the bytes are split. The channel's log, its count of
 * unread steps and the reset calls then show how far the reader got and whether it closed the
 * stream.
 */
#include "driver/event_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "driver/control_codes.h"
#include "support/allocation_probe.h"
#include "support/fake_channel.h"

namespace kestrun::driver {
namespace {

using kestrun::testing::addressPayload;
using kestrun::testing::Bytes;
using kestrun::testing::eventRecord;
using kestrun::testing::FakeChannel;
using kestrun::testing::portPayload;

// The map table 1's compiler fills in: address kinds 3, 6, 0 and port kinds
// 4, 7, 1 (outgoing translation, incoming translation, reflection).
const compiler::ReportMap kMap{1010105, 3, 6, 0, 4, 7, 1};

// IPv4 addresses are plain numbers with the first part in the top byte: C0 A8 00 0A is
// 192.168.0.10.
constexpr std::uint32_t k192_168_0_10 = 0xC0A8000A;
constexpr std::uint32_t k10_0_0_7 = 0x0A000007;

// The reader's monitor, run on the test's thread: it asks for a stop once the
// script is used up, or when a step says so.
class Host final : public EventReaderHost {
  public:
    Host(DriverDevice* device, compiler::ReportMap map, FakeChannel& channel)
        : device_(device), map_(map), channel_(channel) {}

    DriverDevice* eventDevice() override { return device_; }
    // Returns a reference to the host's own copy, so the map stays valid for as long as the reader
    // can use the host.
    const compiler::ReportMap& eventReportMap() override { return map_; }
    // Checking for idle reads is what ends a run whose script sets no stop. Without it the reader
    // would go on polling an exhausted channel.
    bool stopRequested() override { return stop || channel_.idleReads() > 0; }
    void appendEvent(const TranslationEvent& event) override { events.push_back(event); }

    std::atomic<bool> stop = false;
    std::vector<TranslationEvent> events;

  private:
    DriverDevice* device_;
    compiler::ReportMap map_;
    FakeChannel& channel_;
};

// A present value of 0 makes a record that has the kind and length of an address but says that it
// holds none.
Bytes address(std::uint32_t kind, std::uint32_t addr, std::uint8_t present = 1) {
    return eventRecord(kind, addressPayload(addr, present));
}
// 2001:2::ab07, in network order.
constexpr std::array<std::uint8_t, 16> k2001_2__ab07 = {0x20, 0x01, 0, 0x02, 0, 0, 0,    0,
                                                        0,    0,    0, 0,    0, 0, 0xAB, 0x07};

// An address record whose byte 1 is `family`, with `ipv6` at 16 to 31 and no
// IPv4 address.
Bytes address6(std::uint32_t kind, const std::array<std::uint8_t, 16>& ipv6,
               std::uint8_t family = kAddressFamilyIpv6) {
    // The IPv4 address is left at 0, so a reader that ignores the IPv6 part produces an event with
    // address 0, which the family-byte case below expects.
    Bytes payload = addressPayload(0);
    payload[1] = family;
    std::copy(ipv6.begin(), ipv6.end(), payload.begin() + 16);
    return eventRecord(kind, payload);
}
Bytes port(std::uint32_t kind, std::uint16_t value) {
    return eventRecord(kind, portPayload(value));
}
// The payload is all ones rather than zeros, so a filler wrongly taken for an address would count
// as present and show up as an event.
Bytes filler(std::uint32_t kind, std::size_t length) { return eventRecord(kind, Bytes(length, 1)); }

class EventReaderTest : public ::testing::Test {
  protected:
    void SetUp() override { device.open(); }

    // Makes a new host for each run and keeps it in the fixture, so its events can be read after
    // the reader returns. The previous host and its events are gone by then.
    ReaderEnd run(compiler::ReportMap map = kMap) {
        host = std::make_unique<Host>(&device, map, channel);
        return runEventReader(host.get());
    }

    std::size_t resets() const { return channel.controlsWithCode(kResetEventStreamCode).size(); }
    // The stream was closed, and nothing else is left open.
    void expectStreamClosed() {
        // No open streams would also be true if none had been opened, so the log must show a close
        // as well. Opening the device in SetUp logs no close, so the entry found is the stream's.
        EXPECT_TRUE(channel.openStreams().empty());
        EXPECT_THAT(channel.log(), ::testing::Contains(::testing::StartsWith("close ")));
    }

    // The order matters for destruction: the host goes first, then the device, which may still
    // close its handle through the channel, and the channel last.
    FakeChannel channel;
    DriverDevice device{channel};
    std::unique_ptr<Host> host;
};

struct PairingCase {
    const char* name;
    std::vector<Bytes> records;
    std::vector<TranslationEvent> events;
};

class EventPairing : public EventReaderTest, public ::testing::WithParamInterface<PairingCase> {};

// Each record is pushed whole, and the run ends when the script is used up. None of these records
// is too long to read in full, so passing one over must not cost a reset.
TEST_P(EventPairing, GivesTheEventsOfDirectlyFollowingPairs) {
    for (const Bytes& record : GetParam().records) channel.push(record);
    EXPECT_EQ(run(), ReaderEnd::Stopped);
    EXPECT_EQ(host->events, GetParam().events);
    EXPECT_EQ(resets(), 0u);
    expectStreamClosed();
}

// The cases trace one held address. An address record sets or replaces it, and a port record uses
// it up, giving an event with the address record's kind: address kind 3 followed by port kind 7
// gives kind 3. A non-empty record that is neither drops it, even if its length is that of an
// address (40) or a port (6). An empty record, or an address record without its present byte,
// leaves it alone.
INSTANTIATE_TEST_SUITE_P(
    Records, EventPairing,
    ::testing::Values(
        PairingCase{"AddressThenPort",
                    {address(3, k192_168_0_10), port(4, 8080)},
                    {{3, k192_168_0_10, 8080}}},
        PairingCase{"PortOfAnotherKindTakesTheAddressKind",
                    {address(3, k192_168_0_10), port(7, 8080)},
                    {{3, k192_168_0_10, 8080}}},
        PairingCase{"IncomingAndReflectedKinds",
                    {address(6, k10_0_0_7), port(7, 443), address(0, k10_0_0_7), port(1, 0)},
                    {{6, k10_0_0_7, 443}, {0, k10_0_0_7, 0}}},
        PairingCase{"RecordOfTenBytesBetweenDropsTheAddress",
                    {address(3, k192_168_0_10), filler(4, 10), port(4, 8080)},
                    {}},
        PairingCase{"EmptyRecordBetweenChangesNothing",
                    {address(3, k192_168_0_10), filler(9, 0), port(4, 8080)},
                    {{3, k192_168_0_10, 8080}}},
        PairingCase{"AddressWithoutItsByteKeepsTheEarlierOne",
                    {address(3, k192_168_0_10), address(6, k10_0_0_7, 0), port(4, 8080)},
                    {{3, k192_168_0_10, 8080}}},
        PairingCase{"SecondAddressReplacesTheFirst",
                    {address(3, k192_168_0_10), address(6, k10_0_0_7), port(4, 8080)},
                    {{6, k10_0_0_7, 8080}}},
        PairingCase{"LonePortRecordGivesNothing", {port(4, 8080)}, {}},
        PairingCase{"PortRecordUsesUpTheAddress",
                    {address(3, k192_168_0_10), port(4, 8080), port(4, 8081)},
                    {{3, k192_168_0_10, 8080}}},
        PairingCase{"AddressRecordOf41BytesIsPassedOverAndDropsTheAddress",
                    {address(3, k192_168_0_10), eventRecord(3, addressPayload(k10_0_0_7, 1, 41)),
                     port(4, 8080)},
                    {}},
        PairingCase{"UnknownKindOfAddressLengthDropsTheAddress",
                    {address(3, k192_168_0_10), filler(9, 40), port(4, 8080)},
                    {}},
        PairingCase{"PortLengthOfUnknownKindDropsTheAddress",
                    {address(3, k192_168_0_10), filler(9, 6), port(4, 8080)},
                    {}},
        PairingCase{"PortKindOfAddressLengthIsNotAnAddress", {filler(4, 40), port(4, 8080)}, {}},
        PairingCase{"Ipv6AddressThenPort",
                    {address6(6, k2001_2__ab07), port(7, 8080)},
                    {{6, 0, 8080, true, k2001_2__ab07}}},
        PairingCase{"AnotherFamilyByteIsAnIpv4Address",
                    {address6(3, k2001_2__ab07, 4), port(4, 8080)},
                    {{3, 0, 8080}}},
        PairingCase{"Ipv4AddressReplacesAnIpv6One",
                    {address6(6, k2001_2__ab07), address(3, k10_0_0_7), port(4, 22)},
                    {{3, k10_0_0_7, 22}}},
        PairingCase{"Ipv6AddressWithoutItsByteKeepsTheEarlierOne",
                    {address(3, k10_0_0_7),
                     eventRecord(6,
                                 [] {
                                     // Marked as IPv6 but not present. The earlier IPv4 address
                                     // must survive with its own kind and family, so the present
                                     // byte has to be looked at before anything held is
                                     // overwritten.
                                     Bytes payload = addressPayload(0, 0);
                                     payload[1] = kAddressFamilyIpv6;
                                     return payload;
                                 }()),
                     port(4, 22)},
                    {{3, k10_0_0_7, 22}}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(EventReaderTest, PairsAcrossReadsThatSplitARecordComeTogether) {
    // A driver may hand a record's payload over in pieces.
    const Bytes pair = [] {
        Bytes bytes = address(3, k192_168_0_10);
        const Bytes second = port(4, 8080);
        bytes.insert(bytes.end(), second.begin(), second.end());
        return bytes;
    }();
    // The first 24 bytes are the whole header. The second push brings 6 of the 40 payload bytes,
    // and the third the other 34 together with the complete 30-byte port record. The reader has to
    // keep reading until the payload is full, yet stop there so that the next header starts in the
    // right place.
    channel.push(Bytes(pair.begin(), pair.begin() + 24));
    channel.push(Bytes(pair.begin() + 24, pair.begin() + 30));
    channel.push(Bytes(pair.begin() + 30, pair.end()));
    EXPECT_EQ(run(), ReaderEnd::Stopped);
    EXPECT_EQ(host->events, (std::vector<TranslationEvent>{{3, k192_168_0_10, 8080}}));
}

// The long record states 300 bytes but is read to 256. Asking for the remaining 44 instead of
// resetting would swallow the records that follow. It also drops the held address, so port 8080
// gives no event, while the pair after it shows that the reader is still in step.
TEST_F(EventReaderTest, LongRecordIsReadTo256BytesResetOnceAndPassedOver) {
    channel.push(address(3, k192_168_0_10));
    // The driver drops the rest of a record on reset, so only 256 bytes follow.
    channel.push(eventRecord(3, Bytes(256, 1), 300));
    channel.push(port(4, 8080));
    channel.push(address(6, k10_0_0_7));
    channel.push(port(7, 22));
    EXPECT_EQ(run(), ReaderEnd::Stopped);
    EXPECT_EQ(resets(), 1u);
    EXPECT_EQ(host->events, (std::vector<TranslationEvent>{{6, k10_0_0_7, 22}}));
}

TEST_F(EventReaderTest, PayloadBytesThatNeverArrivedReadAsZero) {
    channel.push(address(3, k192_168_0_10));
    channel.push(port(4, 8080));
    // An address record whose payload stops after byte 7: the address, at
    // bytes 8 to 11, never came, and must not be the earlier record's.
    const Bytes cut = address(3, k10_0_0_7);
    channel.push(Bytes(cut.begin(), cut.begin() + 24 + 8));
    channel.pushEmpty();
    channel.push(port(4, 8081));
    // A port record cut after byte 4: the port's second byte is 0.
    channel.push(address(3, k10_0_0_7));
    const Bytes cutPort = port(4, 0x1234);
    // The port is little-endian at bytes 4 and 5, so 0x1234 cut after its low byte reads as 0x34.
    channel.push(Bytes(cutPort.begin(), cutPort.begin() + 24 + 5));
    // A failed read inside a payload just ends that payload, and the run goes on to a normal stop.
    // The same failure where a header is due ends the reader, as the BadStream cases show.
    channel.pushFailure();
    EXPECT_EQ(run(), ReaderEnd::Stopped);
    EXPECT_EQ(host->events, (std::vector<TranslationEvent>{
                                {3, k192_168_0_10, 8080}, {3, 0, 8081}, {3, k10_0_0_7, 0x34}}));
    EXPECT_EQ(resets(), 0u);
}

struct BadStreamCase {
    const char* name;
    // Adds the one bad step, which comes after a good address record and before a port record that
    // must stay unread.
    std::function<void(FakeChannel&)> script;
    ReaderEnd end;
};

class BadStream : public EventReaderTest, public ::testing::WithParamInterface<BadStreamCase> {};

TEST_P(BadStream, ResetsClosesAndEnds) {
    channel.push(address(3, k192_168_0_10));
    GetParam().script(channel);
    // Never read: the reader has ended.
    channel.push(port(4, 8080));
    EXPECT_EQ(run(), GetParam().end);
    // The reset is sent once, before the reader gives up. The one step left is the final port
    // record, so the reader does not try to find its place in the stream again.
    EXPECT_EQ(resets(), 1u);
    EXPECT_TRUE(host->events.empty());
    EXPECT_EQ(channel.stepsLeft(), 1u);
    expectStreamClosed();
}

// A header must come in one read of 24 bytes: one byte less is an error, not a reason to read on,
// unlike a payload. The wrong-magic record has a port's kind and length and no payload, so the
// magic alone condemns it before any payload is asked for.
INSTANTIATE_TEST_SUITE_P(
    Headers, BadStream,
    ::testing::Values(BadStreamCase{"HeaderOf23Bytes",
                                    [](FakeChannel& c) {
                                        const Bytes record = port(4, 1);
                                        c.push(Bytes(record.begin(), record.begin() + 23));
                                    },
                                    ReaderEnd::BadHeader},
                      BadStreamCase{
                          "WrongMagic",
                          [](FakeChannel& c) { c.push(eventRecord(4, {}, 6, 0x72612353)); },
                          ReaderEnd::BadHeader},
                      BadStreamCase{"FailedRead", [](FakeChannel& c) { c.pushFailure(); },
                                    ReaderEnd::ReadFailed}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(EventReaderTest, ConfiguresTheStreamWith1000) {
    run();
    const std::vector<FakeChannel::Control> calls = channel.controls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].code, kConfigureEventStreamCode);
    EXPECT_EQ(calls[0].input, (Bytes{0xE8, 0x03, 0x00, 0x00}));
    // Entry 0 is the control device, opened in SetUp, so the stream is the second open.
    // Configuring comes before anything else is sent, and on the stream's handle rather than the
    // device's.
    EXPECT_EQ(channel.log()[1], "open \\\\.\\Halvorn\\f69b9 4");
    EXPECT_EQ(calls[0].handle, 4);
}

// Each run has a single thing missing, so its result names that cause. The device is closed last
// because the run without a stream number needs it open to prove that the number alone ends the
// reader.
TEST_F(EventReaderTest, EndsWithoutOpeningAStream) {
    EXPECT_EQ(runEventReader(nullptr), ReaderEnd::NoHost);

    compiler::ReportMap noStream = kMap;
    noStream.streamId = 0;
    EXPECT_EQ(run(noStream), ReaderEnd::NoStream);

    device.close();
    EXPECT_EQ(run(), ReaderEnd::DeviceClosed);

    EXPECT_THAT(channel.log(), ::testing::Not(::testing::Contains(::testing::HasSubstr("f69b9"))));
    EXPECT_TRUE(channel.controls().empty());
}

TEST_F(EventReaderTest, StreamThatDoesNotOpenEndsTheReader) {
    // Keeps the control device but makes the stream's open fail. There is then no handle to
    // configure or close, and the reader must not try.
    channel.setPresent(true, false);
    EXPECT_EQ(run(), ReaderEnd::StreamNotOpened);
    EXPECT_TRUE(channel.controls().empty());
    EXPECT_THAT(channel.log(),
                ::testing::Not(::testing::Contains(::testing::StartsWith("close "))));
}

TEST_F(EventReaderTest, StopBeforeTheFirstReadReadsNothing) {
    channel.push(address(3, k192_168_0_10));
    // Built by hand because run() would make a fresh host with the stop not yet set. The stream is
    // still opened and closed, so the request is looked at after opening and before the first
    // read.
    host = std::make_unique<Host>(&device, kMap, channel);
    host->stop = true;
    EXPECT_EQ(runEventReader(host.get()), ReaderEnd::Stopped);
    EXPECT_EQ(channel.stepsLeft(), 1u);
    expectStreamClosed();
}

TEST_F(EventReaderTest, StopDuringAnEmptyReadEndsWithoutReset) {
    // Captures the fixture and not the host, which does not exist until run() creates it. The
    // action fires while the reader is in its read, so the stop is seen after the empty read that
    // follows. That read counts as no data rather than as a short header, hence no reset.
    channel.pushAction([this] { host->stop = true; });
    channel.pushEmpty();
    channel.push(address(3, k192_168_0_10));
    EXPECT_EQ(run(), ReaderEnd::Stopped);
    EXPECT_EQ(resets(), 0u);
    EXPECT_EQ(channel.stepsLeft(), 1u);
    expectStreamClosed();
}

TEST_F(EventReaderTest, StopDuringARecordHandlesItFirst) {
    channel.push(address(3, k192_168_0_10));
    // The stop arrives during the read of the port record. That record is finished and its event
    // delivered, and the last address record is left in the script.
    channel.pushAction([this] { host->stop = true; });
    channel.push(port(4, 8080));
    channel.push(address(3, k10_0_0_7));
    EXPECT_EQ(run(), ReaderEnd::Stopped);
    EXPECT_EQ(host->events, (std::vector<TranslationEvent>{{3, k192_168_0_10, 8080}}));
    EXPECT_EQ(resets(), 0u);
    EXPECT_EQ(channel.stepsLeft(), 1u);
}

TEST_F(EventReaderTest, AllocatesNothingPerRecord) {
    // Counts the allocations of one whole run on a channel of its own. The script, device and host
    // are built before the probe starts, so their memory is not counted. The fillers give no
    // events, which keeps the growth of the host's vector out of the figure too.
    const auto allocationsFor = [this](int records) {
        FakeChannel script;
        DriverDevice scripted(script);
        scripted.open();
        for (int i = 0; i < records; ++i) script.push(filler(9, 40));
        Host reader(&scripted, kMap, script);
        kestrun::testing::AllocationProbe probe;
        runEventReader(&reader);
        return probe.count();
    };
    // Opening and configuring the stream may allocate, but costs the same in both runs. Equal
    // counts for 1000 and 10 records therefore mean that the extra 990 cost nothing.
    EXPECT_EQ(allocationsFor(1000), allocationsFor(10));
}

}  // namespace
}  // namespace kestrun::driver
