// The device channel on Linux: a local stream socket served by halvornd.
//
// A device path "\\.\NAME" or "\\.\NAME\SUB" becomes the socket DIR/NAME, where
// DIR is $HALVORN_DEVICE_DIR or /run/halvorn; SUB (an event stream number) goes
// into the open request. Every message, both ways, is one frame: a u32 length
// counting the bytes after it (at most 1 MiB), then the fields, little-endian.
//
//   open     u32 op 1, u32 access, u16 sub-path length, sub-path   -> u32 status
//   control  u32 op 2, u32 code, u32 output capacity,
//            u32 input length, input                    -> u32 status, u32 n, n bytes
//   read     u32 op 3, u32 capacity                     -> u32 status, u32 n, n bytes
//
// Status 0 is success. Each handle is one connection; closing the handle
// closes it. An open that the socket's permissions refuse (connect gives
// EACCES or EPERM, for the socket or for a folder on its way) is told apart
// from an absent device: lastOpenFailure names this user and the group of
// what refused, the socket or else the nearest folder above it that this
// user can look at. The daemon must run as root or as this user: a socket served by
// anyone else is treated as no device at all. A reply that is not whole within
// the reply timeout (10 s; the version query, which any driver answers at
// once, 1 s), or that does not parse, fails the call and leaves the connection
// shut, so later calls on that handle fail at once instead of reading a stale
// answer. Each word of a reply is checked as it arrives: a length that cannot
// be right fails the call then, without waiting for the rest. Signals neither
// end a wait nor extend it. controlCall tells how a call ended: a request that
// did not go out whole (NotSent), a refusal, and a connection that ended after
// the whole request went out and before the whole answer came (AnswerLost),
// which is what a driver that stopped while it worked on the request leaves.
//
// An event stream is read ahead: one round trip (0x2240E8) brings as many
// whole records as kReadAheadBytes holds, and the caller's reads and resets
// are served from them just as the driver would serve them from its queue.
// The same answer carries the count of connections the driver could not
// queue (takeMissedConnections). A driver that does not answer 0x2240E8 is
// read with plain reads, one round trip each, as is every stream with
// EventReads::Plain.
//
// Every send is bounded by the socket's send timeout, set to the reply
// timeout; an open whose socket does not take it fails before it connects.
// The frames are written and read in channel_wire.h, the socket is connected
// in channel_connect.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "driver/channel_wire.h"
#include "driver/device_channel.h"

namespace kestrun::driver {

inline constexpr std::string_view kDefaultDeviceDir = "/run/halvorn";
inline constexpr std::string_view kDeviceDirVariable = "HALVORN_DEVICE_DIR";

// What one read-ahead asks for: a few hundred events.
inline constexpr std::size_t kReadAheadBytes = 64 * 1024;

// How the channel reads event streams.
enum class EventReads {
    Ahead,  // many whole records a round trip, where the driver answers 0x2240E8
    Plain,  // one round trip a read
};

// $HALVORN_DEVICE_DIR when it is set and not empty, else /run/halvorn.
std::filesystem::path deviceDirFromEnvironment();

// Where a device path leads: the socket and the sub-path to send. Nothing for
// a path not of the form "\\.\NAME[\SUB]", or a NAME that is not a plain file
// name.
struct DeviceAddress {
    std::filesystem::path socket;
    std::string subPath;
};
std::optional<DeviceAddress> mapDevicePath(std::string_view path,
                                           const std::filesystem::path& deviceDir);

class UnixDeviceChannel final : public DeviceChannel {
  public:
    explicit UnixDeviceChannel(std::filesystem::path deviceDir = deviceDirFromEnvironment(),
                               std::chrono::milliseconds replyTimeout = std::chrono::seconds(10),
                               std::chrono::milliseconds versionTimeout = std::chrono::seconds(1),
                               EventReads eventReads = EventReads::Ahead);
    ~UnixDeviceChannel() override;

    const std::filesystem::path& deviceDir() const { return deviceDir_; }

    DeviceHandle open(std::string_view path, DeviceAccess access) override;
    OpenFailure lastOpenFailure() const EXCLUDES(failureLock_) override;
    std::optional<std::size_t> control(DeviceHandle handle, std::uint32_t code,
                                       std::span<const std::uint8_t> input,
                                       std::span<std::uint8_t> output) override;
    ControlResult controlCall(DeviceHandle handle, std::uint32_t code,
                              std::span<const std::uint8_t> input,
                              std::span<std::uint8_t> output) override;
    std::optional<std::size_t> read(DeviceHandle handle, std::span<std::uint8_t> buffer) override;
    std::uint64_t takeMissedConnections(DeviceHandle handle) override;
    void close(DeviceHandle handle) override;

  private:
    // The records read ahead on one stream handle; used only by the thread
    // that uses the handle.
    struct StreamReads;

    // The handle's read-ahead state; null for a handle without one.
    StreamReads* streamReads(DeviceHandle handle) EXCLUDES(streamsLock_);
    // One round trip of 0x2240E8 into the handle's state.
    enum class Fill { Records, NotAnswered, TooLong, Failed };
    Fill fill(int fd, StreamReads& reads);
    std::optional<std::size_t> plainRead(int fd, std::span<std::uint8_t> buffer);
    DeviceHandle openSocket(const DeviceAddress& address, DeviceAccess access,
                            OpenFailure& failure);

    std::filesystem::path deviceDir_;
    std::chrono::milliseconds replyTimeout_;
    std::chrono::milliseconds versionTimeout_;  // the version query's, when shorter
    const EventReads eventReads_;
    // Handles are opened and closed on any thread; each state is used only
    // by its handle's thread.
    Mutex streamsLock_;
    std::map<DeviceHandle, std::unique_ptr<StreamReads>> streams_ GUARDED_BY(streamsLock_);
    mutable Mutex failureLock_;
    OpenFailure lastFailure_ GUARDED_BY(failureLock_);
};

}  // namespace kestrun::driver
