// Connecting to the device socket (channel_unix.h): the stream socket, its
// send timeout, the connect, and the check of who serves it.
//
// Runs on the calling thread. The descriptor returned belongs to the caller;
// on failure nothing is left open.
#pragma once

#include <chrono>
#include <filesystem>

#include "common/unique_fd.h"
#include "driver/device_channel.h"

namespace kestrun::driver {

// A stream socket connected to `socket`, whose sends are bounded by
// sendTimeout, served by root or by this user; none when any step fails. A
// socket whose send timeout cannot be set is not connected at all: every send
// on it must have its bound. `failure` comes in as Reason::Other and is
// changed only where the connect tells more: no socket, or permissions that
// refuse it (then naming this user and the group of what refused).
UniqueFd connectToDevice(const std::filesystem::path& socket, std::chrono::milliseconds sendTimeout,
                         OpenFailure& failure);

}  // namespace kestrun::driver
