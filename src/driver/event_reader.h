// The translation event reader: the worker that turns the driver's event
// stream into TranslationEvents.
//
// A stream record is a 24-byte header (u32 magic "R#ar" at 0, u32 kind at 12,
// u32 payload length at 16) and its payload. An address record (one of the
// report map's three long kinds, exactly 40 bytes, byte 0 nonzero, the IPv4
// address as a u32 at 8; or, with byte 1 = 6, an IPv6 address as 16 bytes in
// network order at 16) followed directly by a port record (one of the three
// short kinds, exactly 6 bytes, the port as a u16 at 4) makes one event, with
// the address record's kind. Any other record in between, except an address
// record whose byte 0 is 0 or a record of length 0, drops the pending address.
//
// Between records the reader also hands its host the connections the driver
// reported it could not queue (no read is made for that).
//
// The reader runs until its host asks it to stop, which it looks at between
// records, or until the stream fails or carries a header that is not one. It
// closes the stream on every path that opened it, and works in one fixed
// 280-byte buffer: nothing is allocated per record.
#pragma once

#include <array>
#include <cstdint>

#include "compiler/rule_compiler.h"
#include "driver/driver_device.h"

namespace kestrun::driver {

struct TranslationEvent {
    std::int32_t kind = 0;      // the address record's kind: one of the long kinds
    std::uint32_t address = 0;  // IPv4; the most significant byte is the first dotted part
    std::uint16_t port = 0;
    bool ipv6 = false;                        // the peer is address6; address is then 0
    std::array<std::uint8_t, 16> address6{};  // IPv6, network order

    friend bool operator==(const TranslationEvent&, const TranslationEvent&) = default;
};

inline constexpr std::uint32_t kEventRecordMagic = 0x72612352;  // bytes 52 23 61 72
inline constexpr std::size_t kEventHeaderBytes = 24;
inline constexpr std::size_t kEventPayloadLimit = 256;
inline constexpr std::uint32_t kAddressRecordBytes = 40;
inline constexpr std::uint32_t kPortRecordBytes = 6;
inline constexpr std::uint8_t kAddressFamilyIpv6 = 6;  // an address record's byte 1

// What the reader uses of the monitor that runs it.
class EventReaderHost {
  public:
    virtual ~EventReaderHost() = default;

    // The owner's driver device; null when there is none.
    virtual DriverDevice* eventDevice() = 0;
    virtual const compiler::ReportMap& eventReportMap() = 0;
    // Whether a stop has been asked for; never waits.
    virtual bool stopRequested() = 0;
    // Appends to the pending events and wakes whoever shows them; short.
    virtual void appendEvent(const TranslationEvent& event) = 0;
    // The stream is open and set up: from now on the driver queues every
    // record for this reader. Called once a run, before the first read.
    virtual void streamOpened() {}
    // Connections the driver could not queue for this reader; they make no
    // events. Short.
    virtual void addMissedConnections(std::uint64_t /*connections*/) {}
};

// Why a run ended; the monitor does not look at it, tests and tools may.
enum class ReaderEnd {
    NoHost,           // no host was given
    DeviceClosed,     // the owner's control handle is closed
    NoStream,         // the map's stream number is 0
    StreamNotOpened,  // the stream did not open
    Stopped,          // the host asked for a stop
    ReadFailed,       // a header read failed
    BadHeader,        // a header of the wrong size or with the wrong magic
};

// The thread's body: runs one reader over the host's stream until it ends.
ReaderEnd runEventReader(EventReaderHost* host);

}  // namespace kestrun::driver
