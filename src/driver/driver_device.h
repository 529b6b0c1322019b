// DriverDevice: the control handle on the driver, with the lock around it.
//
// The main window owns one, which Apply and the window's count poller open,
// each on its own thread, when it is closed or its driver restarted (the
// open waits on the driver's answer). Every operation on the control
// handle, and the opening of an event stream, holds the lock for its whole
// length, so a send, a version query and a test for an open handle never
// interleave and destruction cannot close the handle under a running call. The
// lock is re-entrant because open closes an old handle while it holds it.
//
// Event-stream handles are not kept here: the reader that opens one owns it,
// uses it without this lock and closes it through closeEventStream.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compiler/rule_program.h"
#include "compiler/rule_records.h"
#include "driver/device_channel.h"
#include "driver/firewall_advice.h"
#include "driver/port_counts.h"
#include "driver/program_digests.h"

namespace kestrun::driver {

// What became of a program request.
enum class ProgramSent {
    Applied,     // the driver answered that the program is in force
    Refused,     // not in force: the device is closed, the program cannot be made into a
                 // request, the request did not go out, the driver refused it or gave
                 // no usable answer in time
    AnswerLost,  // the request went out whole and the driver closed the connection (or
                 // it broke) before it answered: the program may be in force
};

class DriverDevice {
  public:
    // The channel must outlive the device.
    explicit DriverDevice(DeviceChannel& channel);
    ~DriverDevice();

    DriverDevice(const DriverDevice&) = delete;
    DriverDevice& operator=(const DriverDevice&) = delete;

    // Opens "\\.\Halvorn" for reading and writing, closing an earlier handle
    // first. Shows nothing: Apply reports a closed device.
    void open();
    void close();
    bool isOpen();
    // Why the last open() left the device closed, as the channel told it;
    // Reason::None while it is open and before any open().
    OpenFailure openFailure();

    // The driver's interface version, or 0 when the device is closed, the call
    // fails or the driver answers other than exactly 8 bytes.
    std::uint64_t queryVersion();
    // The same, with nothing in place of 0 when no version came.
    std::optional<std::uint64_t> readVersion();

    // The features the driver understands (kFeature... bits of
    // control_codes.h); 0 when the device is closed, the driver refuses the
    // query (one that does not know it) or answers other than 8 bytes.
    std::uint64_t queryFeatures();

    // Why the programs the driver took are not in force (another program
    // keeps removing its rules, say); nothing when they are, or when the
    // driver does not say.
    std::optional<std::string> queryNotInForce();

    // Why the driver refused the last program sent on this handle, in its
    // words for the user (0x224100), for a driver whose features have
    // kFeatureRefusalReasons: the caller asks only such a one. Nothing when
    // the device is closed, the call fails or the driver gives no reason.
    std::optional<std::string> queryRefusal();

    // The other firewalls' chains that may drop the connections of the
    // rules in force (0x2240F4), for a driver whose features have
    // kFeatureAdvice: the caller asks only such a one. Asked for every hook
    // and direction, and for the incoming rules' input and forward hooks
    // when the driver does not take that. Asked with room for
    // 64 KiB and, when that fails, once more with the most the channel
    // carries (wire::kMaxReadSize, just under 1 MiB; the channel does not
    // tell an answer too large from other failures). Nothing when the
    // device is closed, both calls fail or the answer does not parse
    // (decodeAdvice); an empty list when no chain is named.
    std::optional<std::vector<FirewallAdvice>> queryAdvice();

    // The connections the driver's programs translated and how many were
    // answered, by port (0x2240F8), for a driver whose features have
    // kFeatureCounts: the caller asks only such a one. Asked with room for
    // 64 KiB and, when that fails, once more with the most a frame carries
    // (wire::kMaxReadSize, just under 1 MiB: 52428 records). Every port of
    // both protocols and directions would take 5.3 MB; an answer past the
    // frame fails. Nothing when the device is closed, both calls fail or the
    // answer does not parse (decodePortCounts). The window asks it from a
    // thread of its own; the lock keeps it apart from the other calls.
    std::optional<std::vector<PortCount>> queryCounts();

    // Which tables hold a program and the digest of each one's request
    // (0x2240FC), for a driver whose features have kFeatureProgramDigests:
    // the caller asks only such a one. Nothing when the device is closed, the
    // call fails or the answer does not parse (decodeProgramDigests).
    std::optional<ProgramDigests> queryDigests();

    // Puts a compiled program (linked form) in force for its table. The
    // program is byte for byte as before afterwards, whatever the outcome, and
    // the table's id counter keeps its value.
    ProgramSent sendProgram(compiler::RuleProgram program, compiler::Table table);

    // Opens the event stream of a number for reading; kInvalidHandle for
    // number 0 or when the stream does not open. The caller owns the handle.
    DeviceHandle openEventStream(std::uint32_t streamId);

    // Calls on an event-stream handle, without the lock; false on
    // kInvalidHandle (nothing is sent then) or when the driver refuses.
    bool configureEventStream(DeviceHandle stream);
    bool resetEventStream(DeviceHandle stream);

    // Reads from an event-stream handle; see DeviceChannel::read.
    std::optional<std::size_t> readEventStream(DeviceHandle stream, std::span<std::uint8_t> buffer);
    // Connections the driver could not queue for the stream since the last
    // call; see DeviceChannel::takeMissedConnections.
    std::uint64_t takeMissedConnections(DeviceHandle stream);
    void closeEventStream(DeviceHandle stream);

  private:
    // A control call with no input whose answer may be large: asked with room
    // for 64 KiB and, when that fails, once more with the most the channel
    // carries. Nothing when the device is closed or both calls fail.
    std::optional<std::vector<std::uint8_t>> askGrowing(std::uint32_t code,
                                                        std::span<const std::uint8_t> input);

    DeviceChannel& channel_;
    std::recursive_mutex lock_;
    DeviceHandle handle_ = kInvalidHandle;
    OpenFailure openFailure_;
};

}  // namespace kestrun::driver
