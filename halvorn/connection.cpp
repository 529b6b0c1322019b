#include "halvorn/connection.h"

#include <algorithm>
#include <array>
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

// The fields of the next frame, or nothing when the stream ended or the
// frame's length is out of bounds. At most kMaxFrameLength bytes are held.
std::optional<std::vector<std::uint8_t>> readFrame(int fd) {
    std::uint8_t lengthBytes[kFrameLengthSize];
    if (!readExact(fd, lengthBytes)) return std::nullopt;
    const std::uint32_t length = kestrun::le::getU32(lengthBytes);
    if (length > kMaxFrameLength) return std::nullopt;
    std::vector<std::uint8_t> fields;
    std::array<std::uint8_t, kReadPiece> piece;
    while (fields.size() < length) {
        const std::size_t want = std::min(kReadPiece, length - fields.size());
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
    ConnectionLoop(int fd, Device& device) : fd_(fd), device_(device) {}
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;
    ~ConnectionLoop() {
        if (handle_) device_.close(*handle_);
    }

    void run() {
        // The first frame must be an open; a refused open ends the connection.
        {
            const auto fields = readFrame(fd_);
            if (!fields) return;
            const std::optional<Request> request = parseRequest(*fields);
            if (!request || !std::holds_alternative<OpenRequest>(*request)) return;
            Handle handle;
            const std::uint32_t status = device_.open(std::get<OpenRequest>(*request), &handle);
            if (status == status::kSuccess) handle_ = std::move(handle);
            if (!writeAll(fd_, statusFrame(status)) || !handle_) return;
        }
        while (true) {
            const auto fields = readFrame(fd_);
            if (!fields) return;
            const std::optional<Request> request = parseRequest(*fields);
            if (!request) return;
            Reply reply;
            if (const auto* control = std::get_if<ControlRequest>(&*request)) {
                reply = device_.control(*handle_, *control);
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
    std::optional<Handle> handle_;
};

}  // namespace

void serveConnection(int fd, Device& device) { ConnectionLoop(fd, device).run(); }

}  // namespace halvorn
