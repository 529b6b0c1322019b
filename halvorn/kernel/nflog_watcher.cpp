#include "halvorn/kernel/nflog_watcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/errno_text.h"

namespace halvorn {
namespace {

constexpr std::size_t kReadBuffer = 1 << 16;  // more than any one message
// The kernel sends what it logged once this many packets wait (or its
// kBatchBytes buffer is full), or after kFlushTimeout hundredths of a second
// (its defaults: 100 packets, 1 s): under load one wake-up of the watcher per
// batch, not per connection, at the cost of at most 10 ms more before an
// alert's window opens.
constexpr std::uint32_t kQueueThreshold = 32;
constexpr std::uint32_t kFlushTimeout = 1;
constexpr std::uint32_t kBatchBytes = 1 << 15;  // within kReadBuffer

// Sends one configuration message for the group and waits for its answer.
// Logged packets met on the way (a watch left from an earlier run) are passed over.
bool configure(mnl_socket* socket, std::uint16_t group,
               const std::function<void(nlmsghdr*)>& addAttributes, std::uint32_t sequence) {
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
    message->nlmsg_type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
    message->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    message->nlmsg_seq = sequence;
    auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
    header->nfgen_family = AF_UNSPEC;
    header->version = NFNETLINK_V0;
    header->res_id = htons(group);
    addAttributes(message);
    if (mnl_socket_sendto(socket, message, message->nlmsg_len) < 0) return false;
    std::vector<char> answer(kReadBuffer);
    const unsigned portId = mnl_socket_get_portid(socket);
    while (true) {
        const ssize_t n = mnl_socket_recvfrom(socket, answer.data(), answer.size());
        if (n < 0) {
            if (errno == EINTR || errno == ENOBUFS) continue;
            return false;
        }
        const int run = mnl_cb_run(answer.data(), static_cast<std::size_t>(n), sequence, portId,
                                   nullptr, nullptr);
        if (run == MNL_CB_ERROR) return false;
        if (run == MNL_CB_STOP) return true;
    }
}

struct Attributes {
    const nlattr* table[NFULA_MAX + 1] = {};
};

int keepAttribute(const nlattr* attribute, void* data) {
    const int type = mnl_attr_get_type(attribute);
    if (mnl_attr_type_valid(attribute, NFULA_MAX) > 0)
        static_cast<Attributes*>(data)->table[type] = attribute;
    return MNL_CB_OK;
}

int onMessage(const nlmsghdr* message, void* data) {
    if (message->nlmsg_type != ((NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET)) return MNL_CB_OK;
    if (message->nlmsg_len < mnl_nlmsg_size(sizeof(nfgenmsg))) return MNL_CB_OK;
    Attributes attributes;
    if (mnl_attr_parse(message, sizeof(nfgenmsg), keepAttribute, &attributes) < 0) return MNL_CB_OK;
    const auto* header = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(message));
    LoggedPacket packet;
    packet.family = header->nfgen_family;
    std::optional<std::uint32_t> sequence;
    if (const nlattr* seq = attributes.table[NFULA_SEQ];
        seq != nullptr && mnl_attr_get_payload_len(seq) >= 4)
        sequence = ntohl(mnl_attr_get_u32(seq));
    if (const nlattr* prefix = attributes.table[NFULA_PREFIX]; prefix != nullptr) {
        const auto* text = static_cast<const char*>(mnl_attr_get_payload(prefix));
        const std::string_view given(text, strnlen(text, mnl_attr_get_payload_len(prefix)));
        packet.marker = given == kMarkerPrefix;
    }
    const nlattr* hook = attributes.table[NFULA_PACKET_HDR];
    const nlattr* payload = attributes.table[NFULA_PAYLOAD];
    if (hook != nullptr && mnl_attr_get_payload_len(hook) >= sizeof(nfulnl_msg_packet_hdr) &&
        payload != nullptr) {
        packet.hook = static_cast<const nfulnl_msg_packet_hdr*>(mnl_attr_get_payload(hook))->hook;
        const nlattr* device =
            attributes.table[packet.hook == NF_INET_PRE_ROUTING ? NFULA_IFINDEX_INDEV
                                                                : NFULA_IFINDEX_OUTDEV];
        if (device != nullptr && mnl_attr_get_payload_len(device) >= 4)
            packet.interfaceIndex = ntohl(mnl_attr_get_u32(device));
        packet.bytes = {static_cast<const std::uint8_t*>(mnl_attr_get_payload(payload)),
                        mnl_attr_get_payload_len(payload)};
    }
    static_cast<NflogWatcher*>(data)->handle(packet, sequence);
    return MNL_CB_OK;
}

std::string groupRefusal(std::uint16_t group, int error) {
    const std::string what = "the kernel refused log group " + std::to_string(group) + ": ";
    // The kernel answers a bind to a group another socket holds with EPERM;
    // halvornd has made sure of CAP_NET_ADMIN before, so that is what it means.
    if (error == EPERM || error == EBUSY)
        return what + "another program holds it (choose another with --log-group)";
    return what + kestrun::errnoText(error);
}

}  // namespace

Result<std::unique_ptr<NflogWatcher>> NflogWatcher::open(std::uint16_t group, LogSink log,
                                                         int receiveBuffer) {
    mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (socket == nullptr) return Status::Refused(groupRefusal(group, errno));
    auto watcher = std::unique_ptr<NflogWatcher>(new NflogWatcher(socket, std::move(log)));
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0)
        return Status::Refused(groupRefusal(group, errno));
    const int fd = mnl_socket_get_fd(socket);
    // Forced past rmem_max with CAP_NET_ADMIN; without it, as large as allowed.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
        return Status::Refused(kestrun::withErrno("cannot size a netfilter socket", errno));
    const bool bound = configure(
        socket, group,
        [](nlmsghdr* m) {
            nfulnl_msg_config_cmd command{NFULNL_CFG_CMD_BIND};
            mnl_attr_put(m, NFULA_CFG_CMD, sizeof command, &command);
        },
        1);
    if (!bound) return Status::Refused(groupRefusal(group, errno));
    const bool configured = configure(
        socket, group,
        [](nlmsghdr* m) {
            nfulnl_msg_config_mode mode{};
            mode.copy_range = htonl(kSnapLength);
            mode.copy_mode = NFULNL_COPY_PACKET;
            mnl_attr_put(m, NFULA_CFG_MODE, sizeof mode, &mode);
            mnl_attr_put_u16(m, NFULA_CFG_FLAGS, htons(NFULNL_CFG_F_SEQ));
            mnl_attr_put_u32(m, NFULA_CFG_QTHRESH, htonl(kQueueThreshold));
            mnl_attr_put_u32(m, NFULA_CFG_TIMEOUT, htonl(kFlushTimeout));
            mnl_attr_put_u32(m, NFULA_CFG_NLBUFSIZ, htonl(kBatchBytes));
        },
        2);
    if (!configured) return Status::Refused(groupRefusal(group, errno));
    // Non-blocking, so the thread reads until the socket is drained and can
    // then look at its stop pipe.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || !watcher->stopPipe_.open()) {
        return Status::IoError(kestrun::withErrno("cannot set up the log group's socket", errno));
    }
    // The marker's socket, made here so that it sends in this network
    // namespace; setting its mark takes CAP_NET_ADMIN, which is kept.
    watcher->markerSocket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!watcher->markerSocket_ || ::setsockopt(watcher->markerSocket_.get(), SOL_SOCKET, SO_MARK,
                                                &kMarkerMark, sizeof kMarkerMark) != 0) {
        return Status::IoError(
            kestrun::withErrno("cannot set up the alert watch's marker socket", errno));
    }
    return watcher;
}

NflogWatcher::~NflogWatcher() {
    stop();
    mnl_socket_close(socket_);  // gives the group up
}

Status NflogWatcher::start(OnConnection onConnection, OnMissed onMissed, OnMissed onGap) {
    onConnection_ = std::move(onConnection);
    onMissed_ = std::move(onMissed);
    onGap_ = std::move(onGap);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        return Status::IoError(std::string("cannot start the alert watch thread: ") + e.what());
    }
    return Status::OK();
}

void NflogWatcher::stop() {
    if (!thread_.joinable()) return;
    stopPipe_.stop();
    thread_.join();
}

void NflogWatcher::handle(const LoggedPacket& packet, std::optional<std::uint32_t> sequence) {
    if (sequence) losses_.gap(gaps_.missedBefore(*sequence));
    if (packet.marker) {
        losses_.markerRead();
        return;
    }
    PacketReading reading = readPacket(packet);
    if (reading.kind == PacketKind::Connection) {
        // Its interface, for the rules that take connections on one only.
        char name[IF_NAMESIZE] = {};
        if (packet.interfaceIndex != 0 && ::if_indextoname(packet.interfaceIndex, name) != nullptr)
            reading.connection.interfaceName = name;
        onConnection_(reading.connection);
    } else if (reading.kind == PacketKind::Unreadable) {
        losses_.unreadable();
        if (!unreadableTold_) {
            unreadableTold_ = true;
            log_(
                "warning: a logged packet's ports could not be read; its connection is counted "
                "as missed");
        }
    }
}

// A datagram the watch table logs and drops: the kernel numbers its message
// after everything logged before it, so its arrival closes every gap the
// overflow left, however quiet the rest of the burst is.
void NflogWatcher::sendMarker() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMarkerPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char byte = 0;
    const ssize_t sent = ::sendto(markerSocket_.get(), &byte, 1, 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // Dropped by the watch table's rule, which logged it: the kernel says
    // EPERM. Sent on, it met no such rule and was not logged.
    if (sent < 0 && errno == EPERM) {
        losses_.markerLogged();
        return;
    }
    if (!markerRefused_) {
        markerRefused_ = true;
        log_(
            "warning: the alert watch's overflow marker was not logged; connections missed "
            "at the end of a burst are counted when the next one comes");
    }
}

void NflogWatcher::reportLosses() {
    if (const std::uint64_t known = losses_.take(); known != 0) {
        missed_.add(known);
        if (onGap_) onGap_(known);
    }
}

void NflogWatcher::reportMissed() {
    if (const auto count = missed_.take(MissedReport::Clock::now()); count && onMissed_)
        onMissed_(*count);
}

bool NflogWatcher::readAll() {
    std::vector<char> buffer(kReadBuffer);
    while (true) {
        const ssize_t n = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Read empty: the marker now has room in the socket.
                if (std::exchange(overflowed_, false)) sendMarker();
                return true;
            }
            // The kernel dropped messages while the socket was full; the
            // numbers of the next one say how many.
            if (errno == ENOBUFS) {
                overflowed_ = true;
                continue;
            }
            if (errno == EINTR) continue;
            log_(kestrun::withErrno("alerts of real connections stopped", errno));
            return false;
        }
        mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), 0, 0, onMessage, this);
        // Each batch's losses at once, also while a flood keeps the socket full.
        reportLosses();
    }
}

void NflogWatcher::run() {
    while (true) {
        int timeout = -1;
        if (const auto due = missed_.due()) {
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(*due - MissedReport::Clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
        }
        pollfd fds[2] = {{mnl_socket_get_fd(socket_), POLLIN, 0}, {stopPipe_.readFd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log_(kestrun::withErrno("alerts of real connections stopped", errno));
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & (POLLIN | POLLERR)) != 0 && !readAll()) return;
        reportMissed();
    }
}

}  // namespace halvorn
