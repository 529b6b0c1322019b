/*
 * Runs one event stream from opening to closing and pairs its records into events for the host.
 * runEventReader checks the host, the device and the stream number, opens the stream, puts it
 * under a StreamGuard and hands it to a Reader. The Reader then loops: a header, the missed count,
 * the payload, and either an address to hold or a port that completes the held one. The whole
 * record must be consumed before the next header read, since the stream has no other way to find
 * where a record starts.
 */
#include "driver/event_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "common/le_bytes.h"

namespace kestrun::driver {

namespace {

// Magic at 0, kind at 12, payload length at 16; bytes 4 to 11 and 20 to 23
// are the driver's own.
constexpr std::size_t kKindOffset = 12;
constexpr std::size_t kLengthOffset = 16;
// From here on offsets count from the start of the payload, not of the header; kPortOffset applies
// to a port record, the others to an address record.
constexpr std::size_t kAddressPresentOffset = 0;
constexpr std::size_t kAddressFamilyOffset = 1;
constexpr std::size_t kAddressOffset = 8;
constexpr std::size_t kAddress6Offset = 16;
constexpr std::size_t kPortOffset = 4;

// Closes the stream when the run ends, whichever way it ends.
class StreamGuard {
  public:
    StreamGuard(DriverDevice& device, DeviceHandle stream) : device_(device), stream_(stream) {}
    ~StreamGuard() { device_.closeEventStream(stream_); }
    StreamGuard(const StreamGuard&) = delete;
    StreamGuard& operator=(const StreamGuard&) = delete;

  private:
    DriverDevice& device_;
    DeviceHandle stream_;
};

class Reader {
  public:
    Reader(EventReaderHost& host, DriverDevice& device, DeviceHandle stream)
        : host_(host), map_(host.eventReportMap()), device_(device), stream_(stream) {}

    ReaderEnd run() {
        if (host_.stopRequested()) return ReaderEnd::Stopped;
        for (;;) {
            const std::optional<std::size_t> got = device_.readEventStream(stream_, header());
            // Comes before the test of got, so a count is handed over even when the read failed or
            // brought nothing.
            reportMissed();
            if (!got) {
                device_.resetEventStream(stream_);
                return ReaderEnd::ReadFailed;
            }
            // A count of 0 means the driver's bounded wait ran out; the loop then only looks for a
            // stop and reads again, which keeps a quiet stream stoppable.
            if (*got != 0) {
                if (*got != kEventHeaderBytes || le::getU32(buffer_.data()) != kEventRecordMagic) {
                    device_.resetEventStream(stream_);
                    return ReaderEnd::BadHeader;
                }
                handleRecord();
            }
            if (host_.stopRequested()) return ReaderEnd::Stopped;
        }
    }

  private:
    void reportMissed() {
        if (const std::uint64_t missed = device_.takeMissedConnections(stream_); missed != 0) {
            host_.addMissedConnections(missed);
        }
    }

    std::span<std::uint8_t> header() { return {buffer_.data(), kEventHeaderBytes}; }
    std::uint8_t* payload() { return buffer_.data() + kEventHeaderBytes; }

    void handleRecord() {
        const std::uint32_t kind = le::getU32(buffer_.data() + kKindOffset);
        const std::uint32_t length = le::getU32(buffer_.data() + kLengthOffset);
        // Read before the kind is looked at, so records of unknown kinds are consumed too and the
        // next read starts at a header.
        readPayload(length);
        if (length == 0) return;

        if (isAddressKind(kind) && length == kAddressRecordBytes) {
            if (payload()[kAddressPresentOffset] != 0) takeAddress(kind);
            return;
        }
        // The two kinds are not compared with each other: any port kind completes the held
        // address, and the event keeps the address record's kind.
        if (pending_ && isPortKind(kind) && length == kPortRecordBytes) {
            pendingEvent_.port = le::getU16(payload() + kPortOffset);
            host_.appendEvent(pendingEvent_);
        }
        // Cleared after a match as well, so a second port record in a row makes no event.
        pending_ = false;
    }

    void takeAddress(std::uint32_t kind) {
        pending_ = true;
        // Starts from an empty event, so no port or IPv6 address of an earlier one remains.
        pendingEvent_ = {};
        pendingEvent_.kind = static_cast<std::int32_t>(kind);
        pendingEvent_.address = le::getU32(payload() + kAddressOffset);
        if (payload()[kAddressFamilyOffset] == kAddressFamilyIpv6) {
            pendingEvent_.ipv6 = true;
            std::copy_n(payload() + kAddress6Offset, pendingEvent_.address6.size(),
                        pendingEvent_.address6.begin());
        }
    }

    // Reads at most the first 256 bytes of the payload. When the record is
    // longer the driver is told to drop the rest; bytes that never arrived
    // read as 0.
    void readPayload(std::uint32_t length) {
        std::size_t got = 0;
        while (got < length) {
            // The smaller of what the record still has and what the buffer still holds. For a
            // length of 300 the first read asks for 256; once those are in, want is min(44, 0) = 0
            // and the reset drops the other 44.
            const std::size_t want = std::min<std::size_t>(length - got, kEventPayloadLimit - got);
            if (want == 0) {
                device_.resetEventStream(stream_);
                break;
            }
            const std::optional<std::size_t> n =
                device_.readEventStream(stream_, {payload() + got, want});
            if (!n || *n == 0) break;
            // The clamp keeps got within kEventPayloadLimit, so the subtraction above cannot wrap
            // round and the next read cannot start past the buffer.
            got += std::min(*n, want);
        }
        const std::size_t kept = std::min<std::size_t>(length, kEventPayloadLimit);
        // The buffer is reused, so without this a payload cut short would be completed with an
        // earlier record's bytes. If 8 of 40 bytes came, the other 32 are zeroed.
        if (got < kept) std::memset(payload() + got, 0, kept - got);
    }

    bool isAddressKind(std::uint32_t kind) const {
        return kind == map_.outgoingLongKind || kind == map_.incomingLongKind ||
               kind == map_.reflectedLongKind;
    }
    bool isPortKind(std::uint32_t kind) const {
        return kind == map_.outgoingShortKind || kind == map_.incomingShortKind ||
               kind == map_.reflectedShortKind;
    }

    EventReaderHost& host_;
    // A copy taken when the run starts, so the kinds stay the same for the whole run.
    const compiler::ReportMap map_;
    DriverDevice& device_;
    const DeviceHandle stream_;
    std::array<std::uint8_t, kEventHeaderBytes + kEventPayloadLimit> buffer_{};
    bool pending_ = false;
    TranslationEvent pendingEvent_;  // its port comes with the next record
};

}  // namespace

ReaderEnd runEventReader(EventReaderHost* host) {
    if (host == nullptr) return ReaderEnd::NoHost;
    DriverDevice* device = host->eventDevice();
    if (device == nullptr || !device->isOpen()) return ReaderEnd::DeviceClosed;
    const std::uint32_t streamId = host->eventReportMap().streamId;
    if (streamId == 0) return ReaderEnd::NoStream;
    const DeviceHandle stream = device->openEventStream(streamId);
    if (stream == kInvalidHandle) return ReaderEnd::StreamNotOpened;
    // Made only once the stream is known to be open, and before the first call on it, so each
    // return from here on closes it.
    StreamGuard guard(*device, stream);
    device->configureEventStream(stream);
    host->streamOpened();
    return Reader(*host, *device, stream).run();
}

}  // namespace kestrun::driver
