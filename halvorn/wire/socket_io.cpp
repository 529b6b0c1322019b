/*
 * Moves bytes over a stream socket with recv and send. The whole-buffer loops keep their progress
 * in a local count, so a false result does not say how much was transferred. Hang-ups are looked
 * for with poll, which leaves unread data in place.
 */
#include "halvorn/wire/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace halvorn {

bool readExact(int fd, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::recv(fd, buffer.data() + done, buffer.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // If 4 of 10 bytes arrive, the next recv asks for 6 at offset 4.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::size_t> readSome(int fd, std::span<std::uint8_t> buffer) {
    while (true) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        return static_cast<std::size_t>(n);
    }
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool peerHasHungUp(int fd) {
    pollfd entry{fd, POLLRDHUP, 0};
    while (true) {
        const int ready = ::poll(&entry, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;
        // With no event revents stays 0; POLLHUP, POLLERR and POLLNVAL are reported without being
        // asked for.
        return (entry.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
    }
}

}  // namespace halvorn
