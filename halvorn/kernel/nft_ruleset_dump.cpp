#include "halvorn/kernel/nft_ruleset_dump.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "common/errno_text.h"
#include "halvorn/kernel/nft_answers.h"

namespace halvorn {
namespace {

// The socket's receive buffer: a dump's answers come faster than they are
// read.
constexpr int kReceiveBuffer = 4 << 20;
// One datagram of a dump; the kernel fills at most this much.
constexpr std::size_t kDatagramSize = 64 * 1024;

}  // namespace

Result<mnl_socket*> openNetfilterSocket() {
    mnl_socket* socket = mnl_socket_open(NETLINK_NETFILTER);
    if (socket == nullptr)
        return Status::Refused(kestrun::withErrno("cannot open a netfilter socket", errno));
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        const int error = errno;
        mnl_socket_close(socket);
        return Status::Refused(kestrun::withErrno("cannot bind a netfilter socket", error));
    }
    return socket;
}

Result<std::unique_ptr<DumpSocket>> DumpSocket::open() {
    Result<mnl_socket*> opened = openNetfilterSocket();
    if (!opened.ok()) return opened.status();
    mnl_socket* socket = opened.value();
    const int fd = mnl_socket_get_fd(socket);
    const int size = kReceiveBuffer;
    // Past the system's limit when the daemon may; within it otherwise.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0) {
        const int error = errno;
        mnl_socket_close(socket);
        return Status::Refused(kestrun::withErrno("cannot size a netfilter socket", error));
    }
    return std::unique_ptr<DumpSocket>(new DumpSocket(socket));
}

DumpSocket::DumpSocket(mnl_socket* socket)
    : socket_(socket),
      portId_(mnl_socket_get_portid(socket)),
      sequence_(static_cast<std::uint32_t>(std::time(nullptr)) | 0x80000000u) {}

DumpSocket::~DumpSocket() { mnl_socket_close(socket_); }

DumpAnswers::DumpAnswers(std::uint32_t portId, std::uint32_t sequence)
    : portId_(portId), sequence_(sequence) {}

DumpAnswers::State DumpAnswers::read(std::span<const std::byte> datagram, const DumpEach& each) {
    State state = State::More;
    eachNetlinkMessage(datagram, [&](const nlmsghdr* header) {
        if (header->nlmsg_seq != sequence_ ||
            (header->nlmsg_pid != 0 && header->nlmsg_pid != portId_))
            return true;  // another request's
        if ((header->nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted_ = true;
        if (header->nlmsg_type == NLMSG_DONE) {
            state = interrupted_ ? State::Interrupted : State::Done;
            return false;
        }
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
                error_ = 0;
                state = State::Refused;
                return false;
            }
            const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(header));
            if (error->error == 0) return true;
            error_ = -error->error;
            state = State::Refused;
            return false;
        }
        if (header->nlmsg_type >= NLMSG_MIN_TYPE) each(header);  // not a noop or an overrun
        return true;
    });
    return state;
}

Status readDump(int fd, DumpAnswers& answers, const DumpEach& each, bool& again,
                DumpBounds bounds) {
    using Clock = std::chrono::steady_clock;
    using State = DumpAnswers::State;
    again = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(bounds.waitMs);
    std::vector<std::byte> buffer(kDatagramSize);
    for (int datagrams = 0; datagrams < bounds.datagrams; ++datagrams) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd wait{fd, POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0)
            return Status::Refused(kestrun::withErrno("cannot wait for the ruleset", errno));
        if (ready == 0) return Status::Refused("the kernel did not finish listing the ruleset");
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0 && errno == ENOBUFS) {
            again = true;
            return Status::Refused(kestrun::withErrno("answers of the ruleset were lost", ENOBUFS));
        }
        if (n < 0) return Status::Refused(kestrun::withErrno("cannot read the ruleset", errno));
        if (n == 0) return Status::Refused("the ruleset's socket was closed");
        if (static_cast<std::size_t>(n) > buffer.size())
            return Status::Refused("an answer of the ruleset is larger than its buffer");
        switch (answers.read(std::span(buffer.data(), static_cast<std::size_t>(n)), each)) {
            case State::More:
                break;
            case State::Done:
                return Status::OK();
            case State::Interrupted:
                again = true;
                return Status::Refused("the ruleset changed while it was read");
            case State::Refused:
                if (answers.error() == 0)
                    return Status::Refused("the kernel's answer for the ruleset is cut short");
                return Status::Refused(
                    kestrun::withErrno("the kernel refused to list the ruleset", answers.error()));
        }
    }
    return Status::Refused("the kernel's listing of the ruleset did not end");
}

Status DumpSocket::dump(const nlmsghdr* request, const DumpEach& each) {
    again_ = false;
    if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0)
        return Status::Refused(kestrun::withErrno("cannot ask the kernel for the ruleset", errno));
    DumpAnswers answers(portId_, request->nlmsg_seq);
    return readDump(mnl_socket_get_fd(socket_), answers, each, again_);
}

}  // namespace halvorn
