// The event stream of a driver that fails in the middle of a record: it dies,
// stops answering, or dies halfway through a reply frame, at a point inside a
// record's header, inside its payload, or between an address record and its
// port record. The reader, over the socket channel, must keep the events
// that came whole, close the stream and end: never wait for the rest. A port
// record cut inside its payload still makes its event, with the bytes that
// never arrived read as 0, as the reader does for any short payload.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/le_bytes.h"
#include "driver/channel_unix.h"
#include "driver/control_codes.h"
#include "driver/driver_device.h"
#include "driver/event_reader.h"
#include "support/event_records.h"
#include "support/socket_peer.h"
#include "support/temp_dir.h"

namespace kestrun::driver {
namespace {

using namespace std::chrono_literals;
using kestrun::testing::addressPayload;
using kestrun::testing::eventRecord;
using kestrun::testing::portPayload;
using kestrun::testing::SocketPeer;
using kestrun::testing::peer::Bytes;
namespace peer = kestrun::testing::peer;

const compiler::ReportMap kMap{1010105, 3, 6, 0, 4, 7, 1};
constexpr std::uint32_t k192_168_0_10 = 0xC0A8000A;
constexpr std::uint32_t k10_0_0_7 = 0x0A000007;

enum class Failure { Dies, StopsAnswering, DiesMidReply };

struct CutCase {
    const char* name;
    std::size_t cut;  // bytes of the stream handed out before the failure
    Failure failure;
    bool cutPortEvent = false;  // the second pair's event comes, its port 0
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// A whole pair (94 bytes), then a second pair that the driver never finishes.
Bytes streamBytes() {
    Bytes bytes = eventRecord(3, addressPayload(k192_168_0_10));
    for (const Bytes& record :
         {eventRecord(4, portPayload(8080)), eventRecord(6, addressPayload(k10_0_0_7)),
          eventRecord(7, portPayload(443))}) {
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}
constexpr std::size_t kFirstPair = 64 + 30;

// The daemon: the control connection is only opened; the stream connection
// answers reads from the stream's bytes until `cut` of them are out, and then
// fails as the case says.
void serveStream(int fd, const CutCase& c, std::atomic<bool>& streamClosed) {
    const std::optional<Bytes> open = peer::receiveFrame(fd);
    if (!open || !peer::sendBytes(fd, peer::statusReply(0))) return;
    const bool isStream = open->size() > 14;  // a sub-path follows
    const Bytes stream = streamBytes();
    std::size_t sent = 0;
    for (;;) {
        const std::optional<Bytes> frame = peer::receiveFrame(fd);
        if (!frame) break;
        if (peer::opOf(*frame) == 2) {  // configure and reset
            if (!peer::sendBytes(fd, peer::dataReply(0))) break;
            continue;
        }
        const std::uint32_t capacity = le::getU32(frame->data() + 8);
        if (sent == c.cut) {
            if (c.failure == Failure::StopsAnswering) {
                std::uint8_t byte;
                // Until the client gives up and closes the stream.
                if (!peer::receive(fd, &byte, 1, 30s)) break;
                continue;
            }
            if (c.failure == Failure::DiesMidReply) {
                const Bytes reply = peer::dataReply(0, Bytes(capacity, 0x52));
                peer::sendBytes(fd, Bytes(reply.begin(), reply.begin() + 12 + capacity / 2));
            }
            return;
        }
        const std::size_t n = std::min<std::size_t>(capacity, c.cut - sent);
        const Bytes data(stream.begin() + static_cast<std::ptrdiff_t>(sent),
                         stream.begin() + static_cast<std::ptrdiff_t>(sent + n));
        sent += n;
        if (!peer::sendBytes(fd, peer::dataReply(0, data))) break;
    }
    if (isStream) streamClosed = true;
}

class Host final : public EventReaderHost {
  public:
    explicit Host(DriverDevice& device) : device_(device) {}
    DriverDevice* eventDevice() override { return &device_; }
    const compiler::ReportMap& eventReportMap() override { return kMap; }
    bool stopRequested() override { return false; }
    void appendEvent(const TranslationEvent& event) override { events.push_back(event); }
    std::vector<TranslationEvent> events;

  private:
    DriverDevice& device_;
};

class StreamThatStopsMidRecord : public ::testing::TestWithParam<CutCase> {
  protected:
    kestrun::testing::TempDir dir;
    std::atomic<bool> streamClosed{false};
    SocketPeer daemon{dir.path(),
                      [this](int fd, int) { serveStream(fd, GetParam(), streamClosed); }};
};

TEST_P(StreamThatStopsMidRecord, KeepsTheWholeEventsAndEnds) {
    UnixDeviceChannel channel(dir.path(), 300ms);
    DriverDevice device(channel);
    device.open();
    ASSERT_TRUE(device.isOpen());
    Host host(device);

    const ReaderEnd end = runEventReader(&host);

    EXPECT_TRUE(end == ReaderEnd::ReadFailed || end == ReaderEnd::BadHeader)
        << static_cast<int>(end);
    std::vector<TranslationEvent> expected{{3, k192_168_0_10, 8080}};
    if (GetParam().cutPortEvent) expected.push_back({6, k10_0_0_7, 0});
    EXPECT_EQ(host.events, expected);
    // The reader closed the stream: the daemon's side saw the end of it (a
    // driver that died sees nothing, so this is asked only of the others).
    if (GetParam().failure == Failure::StopsAnswering) {
        for (int i = 0; i < 500 && !streamClosed; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(streamClosed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, StreamThatStopsMidRecord,
    ::testing::Values(
        CutCase{"DiesInsideAHeader", kFirstPair + 10, Failure::Dies},
        CutCase{"DiesInsideAnAddressPayload", kFirstPair + 24 + 20, Failure::Dies},
        CutCase{"DiesBetweenAddressAndPort", kFirstPair + 64, Failure::Dies},
        CutCase{"DiesInsideAPortPayload", kFirstPair + 64 + 24 + 3, Failure::Dies, true},
        CutCase{"StopsAnsweringInsideAPortPayload", kFirstPair + 64 + 24 + 3,
                Failure::StopsAnswering, true},
        CutCase{"StopsAnsweringInsideAHeader", kFirstPair + 10, Failure::StopsAnswering},
        CutCase{"StopsAnsweringInsideAnAddressPayload", kFirstPair + 24 + 20,
                Failure::StopsAnswering},
        CutCase{"StopsAnsweringBetweenAddressAndPort", kFirstPair + 64, Failure::StopsAnswering},
        CutCase{"DiesMidReplyInsideAHeader", kFirstPair + 10, Failure::DiesMidReply},
        CutCase{"DiesMidReplyBetweenAddressAndPort", kFirstPair + 64, Failure::DiesMidReply}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace kestrun::driver
