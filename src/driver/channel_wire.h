// The frames of the device socket (channel_unix.h describes them): requests
// written out whole and replies read back within a deadline, on a connected
// stream socket.
//
// Every function works on the calling thread with the descriptor it is given
// and never closes it; the caller owns it. A control or read reply that does
// not parse, or is not whole by its deadline, shuts the connection (breakConnection), so that
// every later call on it fails at once instead of reading a stale answer.
// Signals neither end a wait nor extend it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "driver/device_channel.h"

namespace kestrun::driver::wire {

inline constexpr std::uint32_t kMaxFrameSize = 1u << 20;  // bytes after the length word
inline constexpr std::uint32_t kOpOpen = 1;
inline constexpr std::uint32_t kOpControl = 2;
inline constexpr std::uint32_t kOpRead = 3;
// A read answers at most this much, so that its reply fits in one frame.
inline constexpr std::uint32_t kMaxReadSize = kMaxFrameSize - 8;

using Clock = std::chrono::steady_clock;

// How a receive ended.
enum class Received {
    Whole,   // every byte asked for came
    Ended,   // the connection ended first: the peer closed it, or it broke
    Failed,  // the deadline passed first, or the wait itself failed
};

// The head of the answer to a control or read call.
struct ReplyHead {
    std::uint32_t status = 0;
    std::uint32_t count = 0;  // bytes that went into the buffer
};

// What came back for a call: with Received::Whole, the answer's head.
struct Reply {
    Received received = Received::Failed;
    ReplyHead head;
};

// The requests, each sent whole (signals and partial writes are retried);
// false when the send failed, which the socket's send timeout bounds.
bool sendOpen(int fd, DeviceAccess access, std::string_view subPath);
bool sendControl(int fd, std::uint32_t code, std::span<const std::uint8_t> input,
                 std::size_t outputCapacity);
bool sendRead(int fd, std::size_t capacity);

// Receives exactly size bytes before the deadline.
Received receiveExact(int fd, std::uint8_t* bytes, std::size_t size, Clock::time_point deadline);

// The answer of an open: a length of 4, then the status. True for a status of
// 0; another length fails at once, without waiting for a status. The
// connection is left as it is: an open that fails closes it.
bool receiveOpenReply(int fd, Clock::time_point deadline);

// The answer of a control or read call: status, a byte count, then that many
// bytes, which go straight into the caller's buffer. A reply that does not
// fit the frame or the buffer, or that is not whole by the deadline, breaks
// the connection and is Failed; a connection that ends before the reply is
// whole is Ended. Each word is checked as soon as it arrives, so a reply that
// cannot parse fails without waiting for more.
Reply receiveReply(int fd, std::span<std::uint8_t> buffer, Clock::time_point deadline);

// The bytes returned by a call that succeeded; nothing on a failed call.
std::optional<std::size_t> receiveDataReply(int fd, std::span<std::uint8_t> buffer,
                                            Clock::time_point deadline);

// The connection no longer carries whole frames in step: shut it so every
// later call on it fails at once.
void breakConnection(int fd);

}  // namespace kestrun::driver::wire
