/*
 * Speaks the client's side of the device protocol over a local stream socket. A request goes out
 * whole through send(), and its reply is read back as one frame: a little-endian 32-bit length,
 * then that many bytes. Replies are matched to requests by order alone, so once a call has
 * returned nothing the stream may stand in the middle of a frame, and the Client should be dropped
 * rather than asked again.
 */
#include "halvorn/service/client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/errno_text.h"
#include "common/le_bytes.h"
#include "halvorn/device/wire.h"
#include "halvorn/wire/socket_io.h"

namespace halvorn {

Result<Client> Client::connect(const std::filesystem::path& socket,
                               std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // The terminator must fit too: where sun_path has 108 bytes, a path of 107 is accepted and one
    // of 108 is refused.
    if (path.size() >= sizeof address.sun_path) {
        return Status::IoError(path + ": path too long for a local socket");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    kestrun::UniqueFd socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socketFd) return Status::IoError(kestrun::withErrno("cannot make a socket", errno));
    // Read before the move below, which leaves socketFd empty.
    const int fd = socketFd.get();
    Client client(std::move(socketFd));  // closes it on every return below but the last
    // Without them a silent daemon would hold every receive for good.
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us. A timeout of 0 gives a zero timeval, which the kernel
    // takes as no limit.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    // Set before connect(), which can itself wait on a full backlog; on Linux the send timeout
    // bounds that wait as well.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return Status::IoError(kestrun::withErrno("cannot bound the socket's waits", errno));
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Status::IoError(kestrun::withErrno(path, errno));
    }
    return client;
}

Client::Client(Client&& other) noexcept = default;
Client& Client::operator=(Client&& other) noexcept = default;
Client::~Client() = default;

std::optional<uid_t> Client::peerUid() const {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return std::nullopt;
    return peer.uid;
}

bool Client::send(std::span<const std::uint8_t> bytes) { return writeAll(fd_.get(), bytes); }

std::optional<std::vector<std::uint8_t>> Client::receiveFrame() {
    std::uint8_t lengthBytes[kFrameLengthSize];
    if (!readExact(fd_.get(), lengthBytes)) return std::nullopt;
    const std::uint32_t length = kestrun::le::getU32(lengthBytes);
    // Checked before the allocation, since the prefix alone could ask for almost 4 GiB.
    if (length > kMaxFrameLength) return std::nullopt;
    std::vector<std::uint8_t> fields(length);
    if (!readExact(fd_.get(), fields)) return std::nullopt;
    return fields;
}

std::optional<ClientReply> Client::receiveDataReply() {
    const auto fields = receiveFrame();
    // The fields are a status (4 bytes), the data's length (4 bytes) and the data: 3 bytes of data
    // make 11. Fewer than 8 must be refused here, or the subtraction below would wrap.
    if (!fields || fields->size() < 8) return std::nullopt;
    const std::uint32_t length = kestrun::le::getU32(fields->data() + 4);
    if (fields->size() - 8 != length) return std::nullopt;
    return ClientReply{kestrun::le::getU32(fields->data()), {fields->begin() + 8, fields->end()}};
}

std::optional<std::uint32_t> Client::open(std::uint32_t access, std::string_view subPath) {
    if (!send(openFrame(access, subPath))) return std::nullopt;
    const auto fields = receiveFrame();
    // The reply to an open is a bare status, with no length or data after it.
    if (!fields || fields->size() != 4) return std::nullopt;
    return kestrun::le::getU32(fields->data());
}

std::optional<ClientReply> Client::control(std::uint32_t code, std::uint32_t outputCapacity,
                                           std::span<const std::uint8_t> input) {
    if (!send(controlFrame(code, outputCapacity, input))) return std::nullopt;
    return receiveDataReply();
}

std::optional<ClientReply> Client::read(std::uint32_t capacity) {
    if (!send(readFrame(capacity))) return std::nullopt;
    return receiveDataReply();
}

bool Client::closedByPeer() {
    std::uint8_t byte = 0;
    while (true) {
        // Takes the byte off the stream, so after a false answer the next frame may no longer line
        // up.
        const ssize_t n = ::recv(fd_.get(), &byte, 1, 0);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        // A receive that timed out ends here with EAGAIN and counts as still open.
        if (n < 0) return errno == ECONNRESET;
        // A stray byte means the daemon is still talking; not closed.
        return false;
    }
}

}  // namespace halvorn
