// DeviceChannel: how the core reaches the packet-translation driver.
//
// A device is opened by its path ("\\.\Halvorn", or "\\.\Halvorn\f69b9" for an
// event stream) and then driven by control calls and reads, as a Win32 device
// handle is driven by DeviceIoControl and ReadFile. The Linux implementation
// (driver/channel_unix.h) carries the same codes and bytes over a local socket
// to halvornd; tests put a fake in its place.
//
// A channel holds no state of its own between calls that a caller must guard:
// each handle belongs to whoever opened it, and one handle is used by one
// thread at a time (DriverDevice serialises the control handle); the one
// thing it keeps between calls is why the last open failed. A channel
// may read an event stream ahead of its caller, so long as every read and
// reset gives what the driver's own would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrun::driver {

// An open device or event stream. The invalid value, all ones, is what an open
// that failed returns.
using DeviceHandle = std::intptr_t;
inline constexpr DeviceHandle kInvalidHandle = -1;

enum class DeviceAccess : std::uint32_t {
    Read = 1,
    Write = 2,
    ReadWrite = 3,
};

// Why an open failed, as far as the channel can tell.
struct OpenFailure {
    enum class Reason {
        None,       // the open did not fail, or the channel does not say
        Absent,     // nothing serves the device: no socket, or one that refuses connections
        Forbidden,  // the device is there, but its permissions keep this user out
        Other,      // anything else: a path that leads nowhere, a driver that refused
    };
    Reason reason = Reason::None;
    // Forbidden only: the user that was kept out (the login name, else the
    // uid's number) and the group the device is open to (its name, else its
    // number).
    std::string user;
    std::string group;

    friend bool operator==(const OpenFailure&, const OpenFailure&) = default;
};

// How a control call ended, told apart where the caller must know whether
// the driver may have acted on it.
enum class ControlEnd {
    Answered,    // the driver answered with success; `returned` bytes of output
    Refused,     // the driver answered with a failure status: it did not do it
    NotSent,     // the request did not go out whole (or the handle is closed, the
                 // request too large): the driver cannot have acted on it
    AnswerLost,  // the request went out whole, and then the connection ended (the
                 // driver closed it, or it broke) before a whole answer came: the
                 // driver may have done what it asked
    Failed,      // anything else: no answer within the wait, one that does not parse
                 // or fit, or a channel that does not tell
};

struct ControlResult {
    ControlEnd end = ControlEnd::Failed;
    std::size_t returned = 0;  // Answered only

    bool answered() const { return end == ControlEnd::Answered; }
};

class DeviceChannel {
  public:
    virtual ~DeviceChannel() = default;

    // Opens the device or stream at path; kInvalidHandle when it is absent or
    // refuses.
    virtual DeviceHandle open(std::string_view path, DeviceAccess access) = 0;

    // Why the channel's last open failed; Reason::None after one that did
    // not, and from a channel that cannot tell. Read it right after the
    // open, while nothing else opens on the channel (DriverDevice's lock).
    virtual OpenFailure lastOpenFailure() const { return {}; }

    // Sends a control code with its input. On success the driver's output is in
    // the first bytes of output and the result is how many it wrote; nothing
    // when the call failed (no output then).
    virtual std::optional<std::size_t> control(DeviceHandle handle, std::uint32_t code,
                                               std::span<const std::uint8_t> input,
                                               std::span<std::uint8_t> output) = 0;

    // The same call, and how it ended. A channel that cannot tell more says
    // Answered or Failed, from control().
    virtual ControlResult controlCall(DeviceHandle handle, std::uint32_t code,
                                      std::span<const std::uint8_t> input,
                                      std::span<std::uint8_t> output) {
        const std::optional<std::size_t> returned = control(handle, code, input, output);
        return returned ? ControlResult{ControlEnd::Answered, *returned}
                        : ControlResult{ControlEnd::Failed, 0};
    }

    // Reads up to buffer.size() bytes: the count read (0 when nothing arrived
    // within the driver's bounded wait), or nothing when the read failed.
    virtual std::optional<std::size_t> read(DeviceHandle handle,
                                            std::span<std::uint8_t> buffer) = 0;

    // Connections the driver could not queue for this event-stream handle
    // and has reported since the last call, which clears the count; 0 from a
    // channel or driver that does not count them.
    virtual std::uint64_t takeMissedConnections(DeviceHandle /*handle*/) { return 0; }

    // Closes a handle that open returned. Closing kInvalidHandle does nothing.
    virtual void close(DeviceHandle handle) = 0;
};

}  // namespace kestrun::driver
