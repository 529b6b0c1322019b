#include "driver/channel_unix.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "common/le_bytes.h"
#include "driver/control_codes.h"

namespace kestrun::driver {

namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";  // \\.\ before the name
constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxSubPathLength = 255;
// A read-ahead answer: u64 missed connections, then u32 length and bytes for
// each record.
constexpr std::size_t kMissedCountBytes = 8;
constexpr std::size_t kRecordLengthBytes = 4;
constexpr std::uint32_t kBufferTooSmallStatus = 122;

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

// How a receive ended.
enum class Received {
    Whole,   // every byte asked for came
    Ended,   // the connection ended first: the peer closed it, or it broke
    Failed,  // the deadline passed first, or the wait itself failed
};

// Receives exactly size bytes before the deadline. Signals do not move the
// deadline.
Received receiveExact(int fd, std::uint8_t* bytes, std::size_t size, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Received::Failed;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Received::Failed;
        const ssize_t n = ::recv(fd, bytes + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        } else {
            // The end of the stream, or a connection reset under it.
            return Received::Ended;
        }
    }
    return Received::Whole;
}

// The connection no longer carries whole frames in step: shut it so every
// later call on the handle fails at once.
void breakConnection(int fd) { ::shutdown(fd, SHUT_RDWR); }

// The head of the answer to a control or read call.
struct ReplyHead {
    std::uint32_t status = 0;
    std::uint32_t count = 0;  // bytes that went into the buffer
};

// What came back for a call: with Received::Whole, the answer's head.
struct Reply {
    Received received = Received::Failed;
    ReplyHead head;
};

// The answer of a control or read call: status, a byte count, then that many
// bytes, which go straight into the caller's buffer. A reply that does not
// fit the frame or the buffer, or that is not whole by the deadline, breaks
// the connection and is Failed; a connection that ends before the reply is
// whole is Ended. Each word is checked as soon as it arrives, so a reply that
// cannot parse fails without waiting for more.
Reply receiveReply(int fd, std::span<std::uint8_t> buffer, Clock::time_point deadline) {
    const auto broken = [fd](Received received) {
        breakConnection(fd);
        return Reply{received, {}};
    };
    std::array<std::uint8_t, 4> lengthWord;
    if (const Received r = receiveExact(fd, lengthWord.data(), lengthWord.size(), deadline);
        r != Received::Whole) {
        return broken(r);
    }
    const std::uint32_t length = le::getU32(lengthWord.data());
    if (length < 8 || length - 8 > buffer.size()) return broken(Received::Failed);
    std::array<std::uint8_t, 8> head;
    if (const Received r = receiveExact(fd, head.data(), head.size(), deadline);
        r != Received::Whole) {
        return broken(r);
    }
    const ReplyHead reply{le::getU32(head.data()), le::getU32(head.data() + 4)};
    if (length - 8 != reply.count || (reply.status != 0 && reply.count != 0)) {
        return broken(Received::Failed);
    }
    if (const Received r = receiveExact(fd, buffer.data(), reply.count, deadline);
        r != Received::Whole) {
        return broken(r);
    }
    return {Received::Whole, reply};
}

// The bytes returned by a call that succeeded; nothing on a failed call.
std::optional<std::size_t> receiveDataReply(int fd, std::span<std::uint8_t> buffer,
                                            Clock::time_point deadline) {
    const Reply reply = receiveReply(fd, buffer, deadline);
    if (reply.received != Received::Whole || reply.head.status != 0) return std::nullopt;
    return reply.head.count;
}

// Sends one control frame: its head, then the input.
bool sendControl(int fd, std::uint32_t code, std::span<const std::uint8_t> input,
                 std::size_t outputCapacity) {
    std::array<std::uint8_t, 20> head;
    le::putU32(head.data(), static_cast<std::uint32_t>(16 + input.size()));
    le::putU32(head.data() + 4, wire::kOpControl);
    le::putU32(head.data() + 8, code);
    le::putU32(head.data() + 12, static_cast<std::uint32_t>(outputCapacity));
    le::putU32(head.data() + 16, static_cast<std::uint32_t>(input.size()));
    std::array<iovec, 2> pieces{iovec{head.data(), head.size()},
                                iovec{const_cast<std::uint8_t*>(input.data()), input.size()}};
    return sendAll(fd, pieces);
}

// Whether the records of a read-ahead answer, after its missed count, are
// whole: each a u32 length and that many bytes, up to the answer's end.
bool recordsAreWhole(std::span<const std::uint8_t> records) {
    std::size_t at = 0;
    while (at < records.size()) {
        if (records.size() - at < kRecordLengthBytes) return false;
        const std::uint32_t length = le::getU32(records.data() + at);
        at += kRecordLengthBytes;
        if (length > records.size() - at) return false;
        at += length;
    }
    return true;
}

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

// The last read-ahead answer and where the caller's reads are in it. `at` is
// the next unread byte: a record's length word when `recordLeft` is 0, else
// inside a record with `recordLeft` bytes of it still to read.
struct UnixDeviceChannel::StreamReads {
    bool ahead = true;  // false once the driver did not answer 0x2240E8
    std::vector<std::uint8_t> answer = std::vector<std::uint8_t>(kReadAheadBytes);
    std::size_t at = 0;
    std::size_t end = 0;
    std::size_t recordLeft = 0;
    std::uint64_t missed = 0;

    // As much of the held records as fits, spanning records, as the driver's
    // read would; 0 when none are held.
    std::size_t serve(std::span<std::uint8_t> buffer) {
        std::size_t filled = 0;
        while (filled < buffer.size()) {
            if (recordLeft == 0) {
                if (at == end) break;
                recordLeft = le::getU32(answer.data() + at);
                at += kRecordLengthBytes;
                continue;
            }
            const std::size_t take = std::min(recordLeft, buffer.size() - filled);
            std::memcpy(buffer.data() + filled, answer.data() + at, take);
            filled += take;
            at += take;
            recordLeft -= take;
        }
        return filled;
    }

    // What the driver's reset does: the rest of a record read in part goes.
    void dropRestOfRecord() {
        at += recordLeft;
        recordLeft = 0;
    }
};

UnixDeviceChannel::UnixDeviceChannel(std::filesystem::path deviceDir,
                                     std::chrono::milliseconds replyTimeout,
                                     std::chrono::milliseconds versionTimeout,
                                     EventReads eventReads)
    : deviceDir_(std::move(deviceDir)),
      replyTimeout_(replyTimeout),
      versionTimeout_(versionTimeout),
      eventReads_(eventReads) {}

UnixDeviceChannel::~UnixDeviceChannel() = default;

DeviceHandle UnixDeviceChannel::open(std::string_view path, DeviceAccess access) {
    OpenFailure failure{OpenFailure::Reason::Other, {}, {}};
    DeviceHandle handle = kInvalidHandle;
    if (const std::optional<DeviceAddress> address = mapDevicePath(path, deviceDir_)) {
        handle = openSocket(*address, access, failure);
    }
    if (handle != kInvalidHandle) failure = {};
    MutexLock lock(&failureLock_);
    lastFailure_ = std::move(failure);
    return handle;
}

OpenFailure UnixDeviceChannel::lastOpenFailure() const {
    MutexLock lock(&failureLock_);
    return lastFailure_;
}

// The open itself. `failure` comes in as Reason::Other and is changed only
// where the connect tells more: no socket, or permissions that refuse it.
DeviceHandle UnixDeviceChannel::openSocket(const DeviceAddress& address, DeviceAccess access,
                                           OpenFailure& failure) {
    const std::string socketPath = address.socket.string();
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
    if (connected != 0) {
        failure = connectFailure(address.socket, errno);
        ::close(fd);
        return kInvalidHandle;
    }
    if (!peerIsTrusted(fd)) {
        ::close(fd);
        return kInvalidHandle;
    }

    std::array<std::uint8_t, 14> head;
    const auto subLength = static_cast<std::uint16_t>(address.subPath.size());
    le::putU32(head.data(), static_cast<std::uint32_t>(10 + subLength));
    le::putU32(head.data() + 4, wire::kOpOpen);
    le::putU32(head.data() + 8, static_cast<std::uint32_t>(access));
    le::putU16(head.data() + 12, subLength);
    std::array<iovec, 2> pieces{
        iovec{head.data(), head.size()},
        iovec{const_cast<char*>(address.subPath.data()), address.subPath.size()}};
    if (!sendAll(fd, pieces)) {
        ::close(fd);
        return kInvalidHandle;
    }
    // The reply is a length of 4, then the status: another length fails at
    // once, without waiting for a status.
    const Clock::time_point deadline = Clock::now() + replyTimeout_;
    std::array<std::uint8_t, 4> word;
    const auto wordIs = [&](std::uint32_t expected) {
        return receiveExact(fd, word.data(), word.size(), deadline) == Received::Whole &&
               le::getU32(word.data()) == expected;
    };
    if (!wordIs(4) || !wordIs(0)) {
        ::close(fd);
        return kInvalidHandle;
    }
    if (eventReads_ == EventReads::Ahead && !address.subPath.empty()) {
        MutexLock lock(&streamsLock_);
        streams_[fd] = std::make_unique<StreamReads>();
    }
    return fd;
}

std::optional<std::size_t> UnixDeviceChannel::control(DeviceHandle handle, std::uint32_t code,
                                                      std::span<const std::uint8_t> input,
                                                      std::span<std::uint8_t> output) {
    const ControlResult result = controlCall(handle, code, input, output);
    if (!result.answered()) return std::nullopt;
    return result.returned;
}

ControlResult UnixDeviceChannel::controlCall(DeviceHandle handle, std::uint32_t code,
                                             std::span<const std::uint8_t> input,
                                             std::span<std::uint8_t> output) {
    if (handle == kInvalidHandle) return {ControlEnd::NotSent, 0};
    if (input.size() > wire::kMaxFrameSize - 16 || output.size() > wire::kMaxReadSize) {
        return {ControlEnd::NotSent, 0};
    }
    const int fd = fdOf(handle);
    if (code == kResetEventStreamCode) {
        if (StreamReads* reads = streamReads(handle)) reads->dropRestOfRecord();
    }
    if (!sendControl(fd, code, input, output.size())) {
        breakConnection(fd);
        return {ControlEnd::NotSent, 0};
    }
    // Any driver answers the version query at once: silence there is given up
    // soon, while a program request may take the driver a while.
    const auto wait =
        code == kQueryVersionCode ? std::min(replyTimeout_, versionTimeout_) : replyTimeout_;
    const Reply reply = receiveReply(fd, output, Clock::now() + wait);
    switch (reply.received) {
        case Received::Whole:
            if (reply.head.status != 0) return {ControlEnd::Refused, 0};
            return {ControlEnd::Answered, reply.head.count};
        case Received::Ended:
            return {ControlEnd::AnswerLost, 0};
        case Received::Failed:
            break;
    }
    return {ControlEnd::Failed, 0};
}

std::optional<std::size_t> UnixDeviceChannel::read(DeviceHandle handle,
                                                   std::span<std::uint8_t> buffer) {
    if (handle == kInvalidHandle) return std::nullopt;
    if (buffer.size() > wire::kMaxReadSize) buffer = buffer.first(wire::kMaxReadSize);
    const int fd = fdOf(handle);
    StreamReads* reads = streamReads(handle);
    if (reads == nullptr || !reads->ahead || buffer.empty()) return plainRead(fd, buffer);
    if (const std::size_t served = reads->serve(buffer); served != 0) return served;
    switch (fill(fd, *reads)) {
        case Fill::Records:
            return reads->serve(buffer);
        case Fill::NotAnswered:
            reads->ahead = false;
            return plainRead(fd, buffer);
        case Fill::TooLong:
            // A record longer than an answer holds: read in part, as it
            // would be without reading ahead.
            return plainRead(fd, buffer);
        case Fill::Failed:
            break;
    }
    return std::nullopt;
}

UnixDeviceChannel::Fill UnixDeviceChannel::fill(int fd, StreamReads& reads) {
    if (!sendControl(fd, kReadEventRecordsCode, {}, reads.answer.size())) {
        breakConnection(fd);
        return Fill::Failed;
    }
    const Reply reply = receiveReply(fd, reads.answer, Clock::now() + replyTimeout_);
    if (reply.received != Received::Whole) return Fill::Failed;
    if (reply.head.status == kBufferTooSmallStatus) return Fill::TooLong;
    if (reply.head.status != 0) return Fill::NotAnswered;
    // A driver that answers every code alike, with nothing or a few bytes,
    // does not know this one.
    if (reply.head.count < kMissedCountBytes) return Fill::NotAnswered;
    const std::span<const std::uint8_t> answer(reads.answer.data(), reply.head.count);
    if (!recordsAreWhole(answer.subspan(kMissedCountBytes))) {
        breakConnection(fd);
        return Fill::Failed;
    }
    reads.missed += le::getU64(answer.data());
    reads.at = kMissedCountBytes;
    reads.end = answer.size();
    reads.recordLeft = 0;
    return Fill::Records;
}

std::optional<std::size_t> UnixDeviceChannel::plainRead(int fd, std::span<std::uint8_t> buffer) {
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

std::uint64_t UnixDeviceChannel::takeMissedConnections(DeviceHandle handle) {
    StreamReads* reads = streamReads(handle);
    return reads == nullptr ? 0 : std::exchange(reads->missed, 0);
}

UnixDeviceChannel::StreamReads* UnixDeviceChannel::streamReads(DeviceHandle handle) {
    MutexLock lock(&streamsLock_);
    const auto found = streams_.find(handle);
    return found == streams_.end() ? nullptr : found->second.get();
}

void UnixDeviceChannel::close(DeviceHandle handle) {
    if (handle == kInvalidHandle) return;
    {
        MutexLock lock(&streamsLock_);
        streams_.erase(handle);
    }
    ::close(fdOf(handle));
}

}  // namespace kestrun::driver
