#include "halvorn/wire/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/le_bytes.h"
#include "halvorn/device/wire.h"
#include "halvorn/wire/socket_io.h"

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

Deadline earlier(const Deadline& a, Clock::time_point b) { return a && *a < b ? *a : b; }

// The fields of the next frame, or nothing when the stream ended, the
// frame's length is out of bounds or a deadline passed before the frame was
// whole: `deadline`, if there is one, or `frameDeadline` after the frame's
// first byte, which sets `*stalled`. At most kMaxFrameLength bytes are held.
// `arrived` is set to the device's time once the length has come.
std::optional<std::vector<std::uint8_t>> readFrame(int fd, const Device& device,
                                                   SteadyTime* arrived, const Deadline& deadline,
                                                   std::chrono::milliseconds frameDeadline,
                                                   bool* stalled) {
    std::uint8_t lengthBytes[kFrameLengthSize];
    // Silence before a frame begins is no stall.
    if (!readableBy(fd, deadline)) return std::nullopt;
    const std::optional<std::size_t> first = readSome(fd, lengthBytes);
    if (!first) return std::nullopt;
    const Clock::time_point frameBy = Clock::now() + frameDeadline;
    const Deadline by = earlier(deadline, frameBy);
    const auto late = [&] {
        *stalled = Clock::now() >= frameBy;
        return std::nullopt;
    };
    for (std::size_t have = *first; have < kFrameLengthSize;) {
        if (!readableBy(fd, by)) return late();
        const std::optional<std::size_t> got = readSome(fd, std::span(lengthBytes).subspan(have));
        if (!got) return std::nullopt;
        have += *got;
    }
    *arrived = device.now();
    const std::uint32_t length = kestrun::le::getU32(lengthBytes);
    if (length > kMaxFrameLength) return std::nullopt;
    std::vector<std::uint8_t> fields;
    std::array<std::uint8_t, kReadPiece> piece;
    while (fields.size() < length) {
        const std::size_t want = std::min(kReadPiece, length - fields.size());
        if (!readableBy(fd, by)) return late();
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
    ConnectionLoop(int fd, Device& device, std::chrono::milliseconds openDeadline,
                   std::chrono::milliseconds frameDeadline)
        : fd_(fd),
          device_(device),
          openBy_(Clock::now() + openDeadline),
          frameDeadline_(frameDeadline) {}
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;
    ~ConnectionLoop() {
        if (handle_) device_.close(*handle_);
    }

    ConnectionEnd run() {
        // A send that makes no progress this long fails with EAGAIN.
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(frameDeadline_);
        const timeval limit{static_cast<time_t>(wait.count() / 1000000),
                            static_cast<suseconds_t>(wait.count() % 1000000)};
        // Without the bound a client that reads nothing would hold this
        // thread in a write for good: such a connection is not served.
        if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
            return ConnectionEnd::Ended;
        // The first frame must be an open; a refused open ends the connection.
        SteadyTime arrived;
        {
            const auto fields =
                readFrame(fd_, device_, &arrived, openBy_, frameDeadline_, &stalled_);
            if (!fields) return ended();
            const std::optional<Request> request = parseRequest(*fields);
            if (!request || !std::holds_alternative<OpenRequest>(*request)) return ended();
            Handle handle;
            const std::uint32_t status = device_.open(std::get<OpenRequest>(*request), &handle);
            if (status == status::kSuccess) handle_ = std::move(handle);
            if (!writeAll(fd_, statusFrame(status))) return writeFailed();
            if (!handle_) return ended();
        }
        const int fd = fd_;
        while (true) {
            const auto fields = readFrame(fd_, device_, &arrived, {}, frameDeadline_, &stalled_);
            if (!fields) return ended();
            const std::optional<Request> request = parseRequest(*fields);
            if (!request) return ended();
            Reply reply;
            if (const auto* control = std::get_if<ControlRequest>(&*request)) {
                // A program request is applied only while its client waits.
                const Caller caller{arrived, [fd] { return peerHasHungUp(fd); }};
                reply = device_.control(*handle_, *control, caller);
            } else if (const auto* read = std::get_if<ReadRequest>(&*request)) {
                reply = device_.read(*handle_, read->capacity);
            } else {
                return ended();  // a second open
            }
            if (!writeAll(fd_, dataFrame(reply.status, reply.output))) return writeFailed();
        }
    }

  private:
    ConnectionEnd ended() const {
        return stalled_ ? ConnectionEnd::FrameStalled : ConnectionEnd::Ended;
    }
    static ConnectionEnd writeFailed() {
        return errno == EAGAIN || errno == EWOULDBLOCK ? ConnectionEnd::WriteStalled
                                                       : ConnectionEnd::Ended;
    }

    const int fd_;
    Device& device_;
    const Clock::time_point openBy_;  // the open must have come whole by then
    const std::chrono::milliseconds frameDeadline_;
    bool stalled_ = false;
    std::optional<Handle> handle_;
};

}  // namespace

ConnectionEnd serveConnection(int fd, Device& device, std::chrono::milliseconds openDeadline,
                              std::chrono::milliseconds frameDeadline) {
    return ConnectionLoop(fd, device, openDeadline, frameDeadline).run();
}

}  // namespace halvorn
