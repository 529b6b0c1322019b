// Local sockets for tests that play one side of the device channel by hand.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace kestrun::testing {

namespace detail {

// A fresh socket and the address of `path`, or -1 (a path too long for a
// socket too).
inline int socketFor(const std::filesystem::path& path, sockaddr_un& address) {
    const std::string name = path.string();
    address = {};
    if (name.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

}  // namespace detail

// A listening socket at `path`, or -1.
inline int listenAt(const std::filesystem::path& path, int backlog) {
    sockaddr_un address;
    const int fd = detail::socketFor(path, address);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket connected to `path`, or -1.
inline int connectTo(const std::filesystem::path& path) {
    sockaddr_un address;
    const int fd = detail::socketFor(path, address);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace kestrun::testing
