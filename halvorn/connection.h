// One client connection: reads frames, answers them through the Device, and
// ends the connection on the first frame that is too long or does not parse.
//
// serveConnection runs on the connection's own thread and returns when the
// peer closes, a frame is refused, or the socket is shut down from outside
// (the server does that at stop). It never closes `fd`; the caller does.
#pragma once

#include "halvorn/device.h"
#include "halvorn/log.h"

namespace halvorn {

void serveConnection(int fd, Device& device);

}  // namespace halvorn
