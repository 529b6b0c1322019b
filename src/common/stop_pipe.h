// A pipe that tells a thread waiting in poll() to stop: the thread polls
// readFd() beside what it waits for, and stop() makes that end readable. Both
// ends are close-on-exec and non-blocking; nothing is ever read from the pipe,
// so once stopped it stays readable until it is closed or opened again.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace kestrun {

class StopPipe {
  public:
    // Makes a new pipe in place of any held; false (errno says why) when none
    // could be made.
    bool open() {
        close();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        read_.reset(fds[0]);
        write_.reset(fds[1]);
        return true;
    }

    void close() {
        read_.reset();
        write_.reset();
    }

    int readFd() const { return read_.get(); }

    // Makes the read end readable. A pipe already signalled, or not open,
    // stays as it is.
    void stop() const {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(write_.get(), &byte, 1);
    }

  private:
    UniqueFd read_;
    UniqueFd write_;
};

}  // namespace kestrun
