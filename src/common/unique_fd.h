// The one owner of a file descriptor: move-only, it closes the descriptor it
// holds when it is destroyed, reset or assigned over.
#pragma once

#include <unistd.h>

#include <utility>

namespace kestrun {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

    // Closes the descriptor held, if any, and takes fd in its place; reports
    // whether the close succeeded (it can report a delayed write error).
    bool reset(int fd = -1) {
        const int old = std::exchange(fd_, fd);
        return old < 0 || ::close(old) == 0;
    }

  private:
    int fd_ = -1;
};

}  // namespace kestrun
