#include "halvorn/connection.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/le_bytes.h"
#include "halvorn/socket_io.h"
#include "halvorn/wire.h"

namespace halvorn {
namespace {

// Frames are read in pieces of at most this many bytes, and the frame's
// buffer grows only with what has arrived: a client that announces a long
// frame and then stalls holds no more than it sent.
inline constexpr std::size_t kReadPiece = 16 * 1024;

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Waits until the socket has bytes or its end to read; false when the
// deadline, if there is one, comes first.
bool readableBy(int fd, const Deadline& deadline) {
    if (!deadline) return true;
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{fd, POLLIN, 0};
        const int ready =
            ::poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Reads the whole of `buffer`, a piece at a time as it arrives.
bool readWhole(int fd, std::span<std::uint8_t> buffer, const Deadline& deadline) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        if (!readableBy(fd, deadline)) return false;
        const std::optional<std::size_t> got = readSome(fd, buffer.subspan(done));
        if (!got) return false;
        done += *got;
    }
    return true;
}

// The fields of the next frame, or nothing when the stream ended, the
// frame's length is out of bounds or the deadline passed before the frame
// was whole. At most kMaxFrameLength bytes are held. `arrived` is set to the
// device's time once the length has come.
std::optional<std::vector<std::uint8_t>> readFrame(int fd, const Device& device,
                                                   SteadyTime* arrived,
                                                   const Deadline& deadline = {}) {
    std::uint8_t lengthBytes[kFrameLengthSize];
    if (!readWhole(fd, lengthBytes, deadline)) return std::nullopt;
    *arrived = device.now();
    const std::uint32_t length = kestrun::le::getU32(lengthBytes);
    if (length > kMaxFrameLength) return std::nullopt;
    std::vector<std::uint8_t> fields;
    std::array<std::uint8_t, kReadPiece> piece;
    while (fields.size() < length) {
        const std::size_t want = std::min(kReadPiece, length - fields.size());
        if (!readableBy(fd, deadline)) return std::nullopt;
        const std::optional<std::size_t> got = readSome(fd, std::span(piece).first(want));
        if (!got) return std::nullopt;
        fields.insert(fields.end(), piece.begin(),
                      piece.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    return fields;
}

// Holds the connection's handle and gives it back to the device at the end.
class ConnectionLoop {
  public:
    ConnectionLoop(int fd, Device& device, std::chrono::milliseconds openDeadline)
        : fd_(fd), device_(device), openBy_(Clock::now() + openDeadline) {}
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;
    ~ConnectionLoop() {
        if (handle_) device_.close(*handle_);
    }

    void run() {
        // The first frame must be an open; a refused open ends the connection.
        SteadyTime arrived;
        {
            const auto fields = readFrame(fd_, device_, &arrived, openBy_);
            if (!fields) return;
            const std::optional<Request> request = parseRequest(*fields);
            if (!request || !std::holds_alternative<OpenRequest>(*request)) return;
            Handle handle;
            const std::uint32_t status = device_.open(std::get<OpenRequest>(*request), &handle);
            if (status == status::kSuccess) handle_ = std::move(handle);
            if (!writeAll(fd_, statusFrame(status)) || !handle_) return;
        }
        const int fd = fd_;
        while (true) {
            const auto fields = readFrame(fd_, device_, &arrived);
            if (!fields) return;
            const std::optional<Request> request = parseRequest(*fields);
            if (!request) return;
            Reply reply;
            if (const auto* control = std::get_if<ControlRequest>(&*request)) {
                // A program request is applied only while its client waits.
                const Caller caller{arrived, [fd] { return peerHasHungUp(fd); }};
                reply = device_.control(*handle_, *control, caller);
            } else if (const auto* read = std::get_if<ReadRequest>(&*request)) {
                reply = device_.read(*handle_, read->capacity);
            } else {
                return;  // a second open
            }
            if (!writeAll(fd_, dataFrame(reply.status, reply.output))) return;
        }
    }

  private:
    const int fd_;
    Device& device_;
    const Clock::time_point openBy_;  // the open must have come whole by then
    std::optional<Handle> handle_;
};

}  // namespace

void serveConnection(int fd, Device& device, std::chrono::milliseconds openDeadline) {
    ConnectionLoop(fd, device, openDeadline).run();
}

}  // namespace halvorn
