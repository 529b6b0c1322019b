#include "driver/channel_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "common/le_bytes.h"

namespace kestrun::driver::wire {

namespace {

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

}  // namespace

bool sendOpen(int fd, DeviceAccess access, std::string_view subPath) {
    std::array<std::uint8_t, 14> head;
    const auto subLength = static_cast<std::uint16_t>(subPath.size());
    le::putU32(head.data(), static_cast<std::uint32_t>(10 + subLength));
    le::putU32(head.data() + 4, kOpOpen);
    le::putU32(head.data() + 8, static_cast<std::uint32_t>(access));
    le::putU16(head.data() + 12, subLength);
    std::array<iovec, 2> pieces{iovec{head.data(), head.size()},
                                iovec{const_cast<char*>(subPath.data()), subPath.size()}};
    return sendAll(fd, pieces);
}

// One control frame: its head, then the input.
bool sendControl(int fd, std::uint32_t code, std::span<const std::uint8_t> input,
                 std::size_t outputCapacity) {
    std::array<std::uint8_t, 20> head;
    le::putU32(head.data(), static_cast<std::uint32_t>(16 + input.size()));
    le::putU32(head.data() + 4, kOpControl);
    le::putU32(head.data() + 8, code);
    le::putU32(head.data() + 12, static_cast<std::uint32_t>(outputCapacity));
    le::putU32(head.data() + 16, static_cast<std::uint32_t>(input.size()));
    std::array<iovec, 2> pieces{iovec{head.data(), head.size()},
                                iovec{const_cast<std::uint8_t*>(input.data()), input.size()}};
    return sendAll(fd, pieces);
}

bool sendRead(int fd, std::size_t capacity) {
    std::array<std::uint8_t, 12> request;
    le::putU32(request.data(), 8);
    le::putU32(request.data() + 4, kOpRead);
    le::putU32(request.data() + 8, static_cast<std::uint32_t>(capacity));
    std::array<iovec, 1> pieces{iovec{request.data(), request.size()}};
    return sendAll(fd, pieces);
}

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

bool receiveOpenReply(int fd, Clock::time_point deadline) {
    std::array<std::uint8_t, 4> word;
    const auto wordIs = [&](std::uint32_t expected) {
        return receiveExact(fd, word.data(), word.size(), deadline) == Received::Whole &&
               le::getU32(word.data()) == expected;
    };
    return wordIs(4) && wordIs(0);
}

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

std::optional<std::size_t> receiveDataReply(int fd, std::span<std::uint8_t> buffer,
                                            Clock::time_point deadline) {
    const Reply reply = receiveReply(fd, buffer, deadline);
    if (reply.received != Received::Whole || reply.head.status != 0) return std::nullopt;
    return reply.head.count;
}

void breakConnection(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace kestrun::driver::wire
