#include "driver/channel_unix.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/le_bytes.h"
#include "driver/control_codes.h"

namespace kestrun::driver {

namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";  // \\.\ before the name
constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxSubPathLength = 255;

bool isPlainName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool isPlainSubPath(std::string_view sub) {
    if (sub.size() > kMaxSubPathLength) return false;
    for (char c : sub) {
        if (c <= ' ' || c > '~' || c == '\\' || c == '/') return false;
    }
    return true;
}

int fdOf(DeviceHandle handle) { return static_cast<int>(handle); }

// Sends every byte of the pieces, retrying after signals and partial writes.
bool sendAll(int fd, std::span<iovec> pieces) {
    std::size_t first = 0;
    while (first < pieces.size()) {
        msghdr message{};
        message.msg_iov = pieces.data() + first;
        message.msg_iovlen = pieces.size() - first;
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(sent);
        while (first < pieces.size() && left >= pieces[first].iov_len) {
            left -= pieces[first].iov_len;
            ++first;
        }
        if (left > 0) {
            pieces[first].iov_base = static_cast<std::uint8_t*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    return true;
}

using Clock = std::chrono::steady_clock;

// Receives exactly size bytes before the deadline; false on end of stream, an
// error or the deadline. Signals do not move the deadline.
bool receiveExact(int fd, std::uint8_t* bytes, std::size_t size, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::recv(fd, bytes + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// The connection no longer carries whole frames in step: shut it so every
// later call on the handle fails at once.
void breakConnection(int fd) { ::shutdown(fd, SHUT_RDWR); }

// The answer of a control or read call: status, a byte count, then that many
// bytes, which go straight into the caller's buffer. Nothing on a failed call;
// a reply that does not fit the frame or the buffer, or that is not whole by
// the deadline, breaks the connection. Each word is checked as soon as it
// arrives, so a reply that cannot parse fails without waiting for more.
std::optional<std::size_t> receiveDataReply(int fd, std::span<std::uint8_t> buffer,
                                            Clock::time_point deadline) {
    std::array<std::uint8_t, 4> lengthWord;
    if (!receiveExact(fd, lengthWord.data(), lengthWord.size(), deadline)) {
        breakConnection(fd);
        return std::nullopt;
    }
    const std::uint32_t length = le::getU32(lengthWord.data());
    if (length < 8 || length - 8 > buffer.size()) {
        breakConnection(fd);
        return std::nullopt;
    }
    std::array<std::uint8_t, 8> head;
    if (!receiveExact(fd, head.data(), head.size(), deadline)) {
        breakConnection(fd);
        return std::nullopt;
    }
    const std::uint32_t status = le::getU32(head.data());
    const std::uint32_t count = le::getU32(head.data() + 4);
    if (length - 8 != count || (status != 0 && count != 0)) {
        breakConnection(fd);
        return std::nullopt;
    }
    if (!receiveExact(fd, buffer.data(), count, deadline)) {
        breakConnection(fd);
        return std::nullopt;
    }
    if (status != 0) return std::nullopt;
    return count;
}

bool peerIsTrusted(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == 0 || peer.uid == ::geteuid();
}

}  // namespace

std::filesystem::path deviceDirFromEnvironment() {
    const char* dir = std::getenv(std::string(kDeviceDirVariable).c_str());
    if (dir != nullptr && *dir != '\0') return dir;
    return std::filesystem::path(kDefaultDeviceDir);
}

std::optional<DeviceAddress> mapDevicePath(std::string_view path,
                                           const std::filesystem::path& deviceDir) {
    if (!path.starts_with(kDevicePrefix)) return std::nullopt;
    path.remove_prefix(kDevicePrefix.size());
    const std::size_t slash = path.find('\\');
    const std::string_view name = path.substr(0, slash);
    const std::string_view sub =
        slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (!isPlainName(name) || !isPlainSubPath(sub)) return std::nullopt;
    if (slash != std::string_view::npos && sub.empty()) return std::nullopt;
    return DeviceAddress{deviceDir / std::string(name), std::string(sub)};
}

UnixDeviceChannel::UnixDeviceChannel(std::filesystem::path deviceDir,
                                     std::chrono::milliseconds replyTimeout,
                                     std::chrono::milliseconds versionTimeout)
    : deviceDir_(std::move(deviceDir)),
      replyTimeout_(replyTimeout),
      versionTimeout_(versionTimeout) {}

DeviceHandle UnixDeviceChannel::open(std::string_view path, DeviceAccess access) {
    const std::optional<DeviceAddress> address = mapDevicePath(path, deviceDir_);
    if (!address) return kInvalidHandle;
    const std::string socketPath = address->socket.string();
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof target.sun_path) return kInvalidHandle;
    std::memcpy(target.sun_path, socketPath.c_str(), socketPath.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kInvalidHandle;
    // Sends are bounded by the socket's timeout, replies by a deadline.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(replyTimeout_);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(replyTimeout_ - seconds);
    const timeval timeout{static_cast<time_t>(seconds.count()),
                          static_cast<suseconds_t>(micros.count())};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    int connected;
    do {
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0 || !peerIsTrusted(fd)) {
        ::close(fd);
        return kInvalidHandle;
    }

    std::array<std::uint8_t, 14> head;
    const auto subLength = static_cast<std::uint16_t>(address->subPath.size());
    le::putU32(head.data(), static_cast<std::uint32_t>(10 + subLength));
    le::putU32(head.data() + 4, wire::kOpOpen);
    le::putU32(head.data() + 8, static_cast<std::uint32_t>(access));
    le::putU16(head.data() + 12, subLength);
    std::array<iovec, 2> pieces{
        iovec{head.data(), head.size()},
        iovec{const_cast<char*>(address->subPath.data()), address->subPath.size()}};
    if (!sendAll(fd, pieces)) {
        ::close(fd);
        return kInvalidHandle;
    }
    // The reply is a length of 4, then the status: another length fails at
    // once, without waiting for a status.
    const Clock::time_point deadline = Clock::now() + replyTimeout_;
    std::array<std::uint8_t, 4> word;
    if (!receiveExact(fd, word.data(), word.size(), deadline) || le::getU32(word.data()) != 4 ||
        !receiveExact(fd, word.data(), word.size(), deadline) || le::getU32(word.data()) != 0) {
        ::close(fd);
        return kInvalidHandle;
    }
    return fd;
}

std::optional<std::size_t> UnixDeviceChannel::control(DeviceHandle handle, std::uint32_t code,
                                                      std::span<const std::uint8_t> input,
                                                      std::span<std::uint8_t> output) {
    if (handle == kInvalidHandle) return std::nullopt;
    if (input.size() > wire::kMaxFrameSize - 16 || output.size() > wire::kMaxReadSize) {
        return std::nullopt;
    }
    const int fd = fdOf(handle);
    std::array<std::uint8_t, 20> head;
    le::putU32(head.data(), static_cast<std::uint32_t>(16 + input.size()));
    le::putU32(head.data() + 4, wire::kOpControl);
    le::putU32(head.data() + 8, code);
    le::putU32(head.data() + 12, static_cast<std::uint32_t>(output.size()));
    le::putU32(head.data() + 16, static_cast<std::uint32_t>(input.size()));
    std::array<iovec, 2> pieces{iovec{head.data(), head.size()},
                                iovec{const_cast<std::uint8_t*>(input.data()), input.size()}};
    if (!sendAll(fd, pieces)) {
        breakConnection(fd);
        return std::nullopt;
    }
    // Any driver answers the version query at once: silence there is given up
    // soon, while a program request may take the driver a while.
    const auto wait =
        code == kQueryVersionCode ? std::min(replyTimeout_, versionTimeout_) : replyTimeout_;
    return receiveDataReply(fd, output, Clock::now() + wait);
}

std::optional<std::size_t> UnixDeviceChannel::read(DeviceHandle handle,
                                                   std::span<std::uint8_t> buffer) {
    if (handle == kInvalidHandle) return std::nullopt;
    if (buffer.size() > wire::kMaxReadSize) buffer = buffer.first(wire::kMaxReadSize);
    const int fd = fdOf(handle);
    std::array<std::uint8_t, 12> request;
    le::putU32(request.data(), 8);
    le::putU32(request.data() + 4, wire::kOpRead);
    le::putU32(request.data() + 8, static_cast<std::uint32_t>(buffer.size()));
    std::array<iovec, 1> pieces{iovec{request.data(), request.size()}};
    if (!sendAll(fd, pieces)) {
        breakConnection(fd);
        return std::nullopt;
    }
    return receiveDataReply(fd, buffer, Clock::now() + replyTimeout_);
}

void UnixDeviceChannel::close(DeviceHandle handle) {
    if (handle != kInvalidHandle) ::close(fdOf(handle));
}

}  // namespace kestrun::driver
