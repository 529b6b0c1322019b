/*
 * Turns the kernel's new-flow events into Connection values and hands them to a callback on a
 * thread of its own. open() prepares the socket and leaves the event group, start() launches the
 * poll loop, and listen() joins or leaves the group while the loop runs. An event passes through
 * onEvent and handle to connectionOf, which sets the direction by asking which end is an address
 * of this host. producesRecords works on programs alone and tells whether one can reach a report
 * action. stop() wakes the loop through a pipe and joins it.
 */
#include "halvorn/conntrack_watcher.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace halvorn {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
// Shortest time between two reads of the host's addresses. Traffic between foreign hosts misses
// the list on every event and would otherwise force a read each time; the price is that a newly
// added address may go unrecognised for up to 100 ms.
constexpr auto kRefreshGap = std::chrono::milliseconds(100);

bool isLoopback(bool ipv6, const std::array<std::uint8_t, 16>& a) {
    if (!ipv6) return a[0] == 127;
    static constexpr std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
    return a == kOne;
}

std::array<std::uint8_t, 17> keyOf(bool ipv6, const std::array<std::uint8_t, 16>& a) {
    std::array<std::uint8_t, 17> key{};
    key[0] = ipv6 ? 6 : 4;
    std::copy_n(a.begin(), ipv6 ? 16 : 4, key.begin() + 1);
    return key;
}

// The peer as the event records carry it.
std::uint32_t peerOf(bool ipv6, const std::array<std::uint8_t, 16>& a) {
    std::size_t at = 0;
    if (ipv6) {
        static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        // Only an IPv4-mapped IPv6 address fits in 32 bits; other IPv6 peers are recorded as 0.
        if (!std::equal(std::begin(kMapped), std::end(kMapped), a.begin())) return 0;
        at = 12;
    }
    return std::uint32_t{a[at]} << 24 | std::uint32_t{a[at + 1]} << 16 |
           std::uint32_t{a[at + 2]} << 8 | a[at + 3];
}

// Reads the original direction of the flow, so the source is the side that opened it. Skipped
// events also return NFCT_CB_CONTINUE, because a stop would end nfct_catch with events still
// queued.
int onEvent(enum nf_conntrack_msg_type, struct nf_conntrack* ct, void* data) {
    ConntrackTuple tuple;
    const std::uint8_t l3 = nfct_get_attr_u8(ct, ATTR_ORIG_L3PROTO);
    if (l3 != AF_INET && l3 != AF_INET6) return NFCT_CB_CONTINUE;
    tuple.ipv6 = l3 == AF_INET6;
    const std::size_t size = tuple.ipv6 ? 16 : 4;
    const void* source = nfct_get_attr(ct, tuple.ipv6 ? ATTR_ORIG_IPV6_SRC : ATTR_ORIG_IPV4_SRC);
    const void* destination =
        nfct_get_attr(ct, tuple.ipv6 ? ATTR_ORIG_IPV6_DST : ATTR_ORIG_IPV4_DST);
    if (source == nullptr || destination == nullptr) return NFCT_CB_CONTINUE;
    std::memcpy(tuple.source.data(), source, size);
    std::memcpy(tuple.destination.data(), destination, size);
    tuple.l4proto = nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO);
    // The attribute is in network byte order. Protocols other than TCP and UDP are dropped later,
    // by connectionOf, so their port is never used.
    tuple.destinationPort = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST));
    static_cast<ConntrackWatcher*>(data)->handle(tuple);
    return NFCT_CB_CONTINUE;
}

}  // namespace

std::optional<Connection> connectionOf(const ConntrackTuple& tuple, const IsLocal& isLocal) {
    if (tuple.l4proto != kTcp && tuple.l4proto != kUdp) return std::nullopt;
    Connection connection;
    connection.protocol = tuple.l4proto == kTcp ? Protocol::Tcp : Protocol::Udp;
    connection.port = tuple.destinationPort;
    // The source is tested first, so a flow between two of this host's own addresses, such as over
    // loopback, counts as outgoing. A flow with neither end here is merely forwarded and gives
    // nothing.
    if (isLocal(tuple.ipv6, tuple.source)) {
        connection.direction = Direction::Outgoing;
        connection.peer = peerOf(tuple.ipv6, tuple.destination);
    } else if (isLocal(tuple.ipv6, tuple.destination)) {
        connection.direction = Direction::Incoming;
        connection.peer = peerOf(tuple.ipv6, tuple.source);
    } else {
        return std::nullopt;
    }
    return connection;
}

bool LocalAddresses::contains(bool ipv6, const std::array<std::uint8_t, 16>& address) {
    if (isLoopback(ipv6, address)) return true;
    const auto key = keyOf(ipv6, address);
    const auto known = [&] { return std::find(known_.begin(), known_.end(), key) != known_.end(); };
    if (known()) return true;
    // A miss re-reads the list unless it was read within the gap; read_ lets the first miss
    // through, when readAt_ means nothing yet.
    if (read_ && std::chrono::steady_clock::now() - readAt_ < kRefreshGap) return false;
    refresh();
    return known();
}

void LocalAddresses::refresh() {
    // Marked before the attempt, so failed reads are spaced out by the gap as well.
    read_ = true;
    readAt_ = std::chrono::steady_clock::now();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        // Logs once per run of failures; the next success clears failing_ and arms the warning
        // again.
        if (!failing_ && log_) {
            log_(std::string("warning: cannot read this host's addresses, keeping the ones read "
                             "before: ") +
                 std::strerror(errno));
        }
        failing_ = true;
        return;
    }
    failing_ = false;
    // Emptied only after a successful read, so a failure leaves the earlier addresses in use.
    known_.clear();
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface can be listed without an address.
        if (entry->ifa_addr == nullptr) continue;
        std::array<std::uint8_t, 16> address{};
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            std::memcpy(address.data(), &in->sin_addr, 4);
            known_.push_back(keyOf(false, address));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            std::memcpy(address.data(), &in6->sin6_addr, 16);
            known_.push_back(keyOf(true, address));
        }
    }
    ::freeifaddrs(list);
}

Result<std::unique_ptr<ConntrackWatcher>> ConntrackWatcher::open(LogSink log) {
    nfct_handle* handle = nfct_open(CONNTRACK, NF_NETLINK_CONNTRACK_NEW);
    if (handle == nullptr) {
        return Status::Refused(std::string("the kernel refused conntrack events: ") +
                               std::strerror(errno));
    }
    // From here the watcher owns the handle, so the error returns below close it through the
    // destructor.
    auto watcher = std::unique_ptr<ConntrackWatcher>(new ConntrackWatcher(handle, std::move(log)));
    // Non-blocking, so nfct_catch returns once the socket is drained and the
    // thread can look at its stop pipe.
    const int fd = nfct_fd(handle);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::pipe2(watcher->stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        return Status::IoError(std::string("cannot set up the conntrack socket: ") +
                               std::strerror(errno));
    }
    // The library keeps this raw pointer. The watcher lives on the heap, so its address stays the
    // same when the unique_ptr is handed to the caller.
    if (nfct_callback_register(handle, NFCT_T_NEW, onEvent, watcher.get()) != 0) {
        return Status::Refused("cannot register for conntrack events");
    }
    // nfct_open subscribed to new flows; leaving the group keeps events away until listen(true).
    if (!watcher->listen(false)) {
        return Status::Refused(std::string("cannot leave the conntrack event group: ") +
                               std::strerror(errno));
    }
    return watcher;
}

ConntrackWatcher::~ConntrackWatcher() {
    // The thread polls both the handle and the pipe, so it must be joined before either is closed.
    stop();
    nfct_close(handle_);
    for (int fd : stopPipe_) {
        if (fd >= 0) ::close(fd);
    }
}

Status ConntrackWatcher::start(OnConnection onConnection) {
    // Stored before the thread exists, since the thread reads it without a lock.
    onConnection_ = std::move(onConnection);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        return Status::IoError(std::string("cannot start the conntrack thread: ") + e.what());
    }
    return Status::OK();
}

void ConntrackWatcher::stop() {
    // Does nothing when the thread was not started or is already joined, so the destructor may
    // follow an explicit stop. It must not be called from the callback: the thread would be
    // joining itself.
    if (!thread_.joinable()) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopPipe_[1], &byte, 1);
    thread_.join();
}

bool ConntrackWatcher::listen(bool on) {
    // The lock makes the test, the socket option and the new state one step. A failed change
    // leaves listening_ as it was, so the next call tries again.
    kestrun::MutexLock lock(&listenMutex_);
    if (on == listening_) return true;
    // Membership options take the group's number, not the bit mask that nfct_open takes.
    const int group = NFNLGRP_CONNTRACK_NEW;
    if (::setsockopt(nfct_fd(handle_), SOL_NETLINK,
                     on ? NETLINK_ADD_MEMBERSHIP : NETLINK_DROP_MEMBERSHIP, &group,
                     sizeof group) != 0)
        return false;
    listening_ = on;
    return true;
}

namespace {

// Whether a node's run meets a report action; a linked run follows no link,
// a node's run looks into the linked runs it starts (`linked`, per node).
bool runReports(const Program& program, const Node& node, const std::vector<char>* linked) {
    for (std::uint32_t i = 0; i < node.actionCount; ++i) {
        const Action& action = program.actions[node.firstAction + i];
        if (action.type == ActionType::LongReport || action.type == ActionType::ShortReport)
            return true;
        if (action.type != ActionType::Link) continue;
        // A link without the flag ends the run, so a report behind it is not reached.
        if (!action.linkFlag) break;
        if (linked != nullptr && (*linked)[action.targetNode] != 0) return true;
    }
    return false;
}

}  // namespace

// Works in two passes: first whether each node reports when run as a link's target, then whether
// an entry node reports by itself or through such a target. If an entry node holds only a flagged
// link to node 5, and node 5 holds a ShortReport, the answer is true. Links are followed one level
// deep, so a cycle cannot loop. Action and target indexes are used unchecked and must be in range.
bool producesRecords(const Program* program) {
    if (program == nullptr) return false;
    std::vector<char> linked;
    linked.reserve(program->nodes.size());
    for (const Node& node : program->nodes)
        linked.push_back(runReports(*program, node, nullptr) ? 1 : 0);
    return std::any_of(program->nodes.begin(), program->nodes.end(), [&](const Node& node) {
        return node.entryNode &&
               (node.type == NodeType::PortRange || node.type == NodeType::Reflection) &&
               runReports(*program, node, &linked);
    });
}

void ConntrackWatcher::run() {
    while (true) {
        pollfd fds[2] = {{nfct_fd(handle_), POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log_(std::string("conntrack events stopped: ") + std::strerror(errno));
            return;
        }
        // The pipe is looked at before the events, so a stop is not held back by events already
        // waiting.
        if ((fds[1].revents & POLLIN) != 0) return;
        // An overflow shows as POLLERR and is cleared by reading; skipping it would make poll
        // return at once, over and over.
        if ((fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
        // A drained non-blocking socket also ends the catch with an error, which is normal and
        // ignored. Only the first overflow is logged.
        if (nfct_catch(handle_) < 0 && errno == ENOBUFS && !overflowLogged_) {
            // The kernel dropped events while we were behind; their alerts are lost.
            overflowLogged_ = true;
            log_("conntrack events came faster than they were read; some alerts were lost");
        }
    }
}

void ConntrackWatcher::handle(const ConntrackTuple& tuple) {
    const auto connection = connectionOf(
        tuple, [this](bool ipv6, const auto& address) { return local_.contains(ipv6, address); });
    // Runs on the watcher's thread between reads of the socket, so a slow callback lets the
    // kernel's queue fill up and events get dropped.
    if (connection) onConnection_(*connection);
}

}  // namespace halvorn
