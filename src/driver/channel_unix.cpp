#include "driver/channel_unix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/le_bytes.h"
#include "common/unique_fd.h"
#include "driver/channel_connect.h"
#include "driver/channel_wire.h"
#include "driver/control_codes.h"

namespace kestrun::driver {

using wire::breakConnection;
using wire::Clock;
using wire::Received;
using wire::receiveDataReply;
using wire::receiveOpenReply;
using wire::receiveReply;
using wire::Reply;
using wire::sendControl;
using wire::sendOpen;
using wire::sendRead;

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
    UniqueFd fd = connectToDevice(address.socket, replyTimeout_, failure);
    if (!fd) return kInvalidHandle;
    if (!sendOpen(fd.get(), access, address.subPath) ||
        !receiveOpenReply(fd.get(), Clock::now() + replyTimeout_)) {
        return kInvalidHandle;
    }
    if (eventReads_ == EventReads::Ahead && !address.subPath.empty()) {
        MutexLock lock(&streamsLock_);
        streams_[fd.get()] = std::make_unique<StreamReads>();
    }
    return fd.release();  // the handle owns it until close()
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
    if (!sendRead(fd, buffer.size())) {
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
    const UniqueFd descriptor(fdOf(handle));  // the handle's, closed as it goes
}

}  // namespace kestrun::driver
