// One client connection: reads frames, answers them through the Device, and
// ends the connection on the first frame that is too long or does not parse.
//
// serveConnection runs on the connection's own thread and returns when the
// peer closes, a frame is refused, the open has not come whole within
// `openDeadline` of the call, a frame begun has not come whole within
// `frameDeadline` of its first byte, an answer's write makes no progress for
// `frameDeadline`, or the socket is shut down from outside (the server does
// that at stop). A connection that holds a handle may stay silent between
// frames for as long as it likes: the Kestrun window keeps its control
// handle for the whole of its run. It never closes `fd`; the caller does.
// Each control call goes to the device with the time its frame began to
// arrive and a way to ask whether the client has hung up since.
#pragma once

#include <chrono>

#include "halvorn/device/device.h"
#include "halvorn/device/log.h"

namespace halvorn {

// How long a connection may take to open a handle.
inline constexpr std::chrono::milliseconds kDefaultOpenDeadline{30000};
// How long a frame may take to come whole from its first byte, and how long
// an answer's write may make no progress.
inline constexpr std::chrono::milliseconds kDefaultFrameDeadline{10000};

// Why serveConnection returned.
enum class ConnectionEnd {
    Ended,         // the peer closed, a frame was refused, the open was late, a stop
    FrameStalled,  // a frame begun did not finish within the frame deadline
    WriteStalled,  // an answer could not be written for the frame deadline
};

ConnectionEnd serveConnection(int fd, Device& device,
                              std::chrono::milliseconds openDeadline = kDefaultOpenDeadline,
                              std::chrono::milliseconds frameDeadline = kDefaultFrameDeadline);

}  // namespace halvorn
