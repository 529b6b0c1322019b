// One client connection: reads frames, answers them through the Device, and
// ends the connection on the first frame that is too long or does not parse.
//
// serveConnection runs on the connection's own thread and returns when the
// peer closes, a frame is refused, the open has not come whole within
// `openDeadline` of the call, or the socket is shut down from outside (the
// server does that at stop). A connection that holds a handle may stay
// silent for as long as it likes: the Kestrun window keeps its control
// handle for the whole of its run. It never closes `fd`; the caller does.
// Each control call goes to the device with the time its frame began to
// arrive and a way to ask whether the client has hung up since.
#pragma once

#include <chrono>

#include "halvorn/device.h"
#include "halvorn/log.h"

namespace halvorn {

// How long a connection may take to open a handle.
inline constexpr std::chrono::milliseconds kDefaultOpenDeadline{30000};

void serveConnection(int fd, Device& device,
                     std::chrono::milliseconds openDeadline = kDefaultOpenDeadline);

}  // namespace halvorn
