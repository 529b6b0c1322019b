#include "driver/channel_connect.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kestrun::driver {

namespace {

bool peerIsTrusted(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == 0 || peer.uid == ::geteuid();
}

// A name from the user or group database through its reentrant lookup
// (getpwuid_r, getgrgid_r), growing the buffer while it is too small; the
// id's number when it has no entry.
template <typename Entry, typename Id, typename Lookup>
std::string nameOf(Id id, Lookup lookup, char* Entry::*name) {
    std::vector<char> buffer(1024);
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        const int error = lookup(id, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == 0 && found != nullptr && found->*name != nullptr && *(found->*name) != '\0')
            return found->*name;
        return std::to_string(id);
    }
}

std::string userName(uid_t uid) { return nameOf<passwd>(uid, ::getpwuid_r, &passwd::pw_name); }
std::string groupName(gid_t gid) { return nameOf<group>(gid, ::getgrgid_r, &group::gr_name); }

// The group of whatever refused a connect to the socket with EACCES or EPERM:
// the socket itself when this user can look at it, else the nearest folder
// above it that this user can look at, which is then the one that cannot be
// searched. Nothing when no such file is found.
std::optional<gid_t> refusingGroup(const std::filesystem::path& socket) {
    std::error_code error;
    std::filesystem::path at = std::filesystem::absolute(socket, error);
    if (error) return std::nullopt;
    for (;;) {
        struct stat status {};
        if (::stat(at.c_str(), &status) == 0) return status.st_gid;
        if (errno != EACCES && errno != EPERM) return std::nullopt;
        if (at == at.parent_path()) return std::nullopt;
        at = at.parent_path();
    }
}

// Why a connect to the socket failed with `error`.
OpenFailure connectFailure(const std::filesystem::path& socket, int error) {
    switch (error) {
        case ENOENT:
        case ECONNREFUSED:
            return {OpenFailure::Reason::Absent, {}, {}};
        case EACCES:
        case EPERM:
            if (const std::optional<gid_t> group = refusingGroup(socket)) {
                return {OpenFailure::Reason::Forbidden, userName(::geteuid()), groupName(*group)};
            }
            break;
        default:
            break;
    }
    return {OpenFailure::Reason::Other, {}, {}};
}

// The send timeout as the socket takes it.
timeval timevalOf(std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
    return {static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
}

}  // namespace

UniqueFd connectToDevice(const std::filesystem::path& socket, std::chrono::milliseconds sendTimeout,
                         OpenFailure& failure) {
    const std::string socketPath = socket.string();
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof target.sun_path) return {};
    std::memcpy(target.sun_path, socketPath.c_str(), socketPath.size() + 1);

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    // Sends are bounded by the socket's timeout, replies by a deadline.
    const timeval timeout = timevalOf(sendTimeout);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) return {};

    int connected;
    do {
        connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        failure = connectFailure(socket, errno);
        return {};
    }
    if (!peerIsTrusted(fd.get())) return {};
    return fd;
}

}  // namespace kestrun::driver
