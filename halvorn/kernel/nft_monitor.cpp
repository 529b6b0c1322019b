#include "halvorn/kernel/nft_monitor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/errno_text.h"
#include "halvorn/kernel/nft_notifications.h"
#include "halvorn/kernel/nft_ruleset_dump.h"

namespace halvorn {
namespace {

using Clock = std::chrono::steady_clock;

// A change is handed on once the kernel has said nothing for this long, and
// at the latest this long after it came, however busy the ruleset is.
constexpr auto kQuiet = std::chrono::milliseconds(100);
constexpr auto kAtMost = std::chrono::milliseconds(500);
constexpr auto kIdleEvery = std::chrono::milliseconds(250);
// What the socket may hold while the thread is busy: an install of many
// elements is told element by element.
constexpr int kReceiveBuffer = 16 * 1024 * 1024;
// Generations missed beyond this many are not looked at one by one.
constexpr std::uint32_t kMissedMax = 4096;

}  // namespace

Result<std::unique_ptr<NftMonitor>> NftMonitor::open() {
    Result<mnl_socket*> socket = openNetfilterSocket();
    if (!socket.ok()) return socket.status();
    Result<mnl_socket*> query = openNetfilterSocket();
    if (!query.ok()) {
        mnl_socket_close(socket.value());
        return query.status();
    }
    const auto fail = [&](const char* what) -> Status {
        const int error = errno;
        mnl_socket_close(socket.value());
        mnl_socket_close(query.value());
        return Status::Refused(kestrun::withErrno(what, error));
    };
    int group = NFNLGRP_NFTABLES;
    if (mnl_socket_setsockopt(socket.value(), NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0)
        return fail("cannot join the nftables notification group");
    const int fd = mnl_socket_get_fd(socket.value());
    const int size = kReceiveBuffer;
    // Past the system's limit when the daemon may; within it otherwise.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        return fail("cannot size a netfilter socket");
    return std::unique_ptr<NftMonitor>(new NftMonitor(socket.value(), query.value()));
}

NftMonitor::NftMonitor(mnl_socket* socket, mnl_socket* query) : socket_(socket), query_(query) {
    wake_.open();  // start() tells when it could not
}

NftMonitor::~NftMonitor() {
    stop();
    mnl_socket_close(socket_);
    mnl_socket_close(query_);
}

Status NftMonitor::start(OnIncident onIncident, OnIdle onIdle, IsOwnGeneration isOwn) {
    if (wake_.readFd() < 0) return Status::IoError("cannot make the monitor's wake-up descriptor");
    onIncident_ = std::move(onIncident);
    onIdle_ = std::move(onIdle);
    isOwn_ = std::move(isOwn);
    try {
        running_ = true;
        thread_ = std::thread([this]() { run(); });
    } catch (const std::system_error& error) {
        running_ = false;
        return Status::IoError(std::string("cannot start the ruleset watch: ") + error.what());
    }
    return Status::OK();
}

void NftMonitor::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    running_ = false;
    wake_.stop();
    thread_.join();
}

std::set<std::uint32_t> NftMonitor::ownPorts() {
    std::set<std::uint32_t> ports;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return ports;
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
        int domain = 0;
        int protocol = 0;
        socklen_t size = sizeof domain;
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 ||
            domain != AF_NETLINK)
            continue;
        size = sizeof protocol;
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 ||
            protocol != NETLINK_NETFILTER)
            continue;
        sockaddr_nl address{};
        socklen_t length = sizeof address;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) ==
            0)
            ports.insert(address.nl_pid);
    }
    ::closedir(fds);
    return ports;
}

bool NftMonitor::isOwnPort(std::uint32_t port) {
    if (ownPorts_.count(port) != 0) return true;
    ownPorts_ = ownPorts();  // a socket opened since
    return ownPorts_.count(port) != 0;
}

std::optional<std::uint32_t> NftMonitor::currentGeneration() { return askGeneration(query_); }

bool NftMonitor::caughtUp(std::uint32_t generation, std::chrono::milliseconds wait) {
    if (!running_) return false;
    const auto deadline = Clock::now() + wait;
    kestrun::MutexLock lock(&mutex_);
    while (pending_ || !lastGeneration_ ||
           static_cast<std::int32_t>(*lastGeneration_ - generation) < 0) {
        if (!progress_.waitUntil(&mutex_, deadline)) {
            return !pending_ && lastGeneration_ &&
                   static_cast<std::int32_t>(*lastGeneration_ - generation) >= 0;
        }
    }
    return true;
}

void NftMonitor::forgetPending(std::optional<std::uint32_t> putBackAt) {
    kestrun::MutexLock lock(&mutex_);
    if (putBackAt && pendingGeneration_ &&
        static_cast<std::int32_t>(*putBackAt - *pendingGeneration_) < 0)
        return;
    if (putBackAt && !pendingGeneration_ && pending_) return;
    pending_ = false;
    pendingGeneration_.reset();
    progress_.signalAll();
}

bool NftMonitor::allOwn(std::optional<std::uint32_t> before,
                        std::optional<std::uint32_t> after) const {
    if (!before || !after || *after - *before > kMissedMax) return false;
    for (std::uint32_t g = *before + 1; g != *after + 1; ++g) {
        if (!isOwn_ || !isOwn_(g)) return false;
    }
    return true;
}

Status NftMonitor::unheard(const std::function<Status()>& work,
                           const std::function<std::optional<std::uint32_t>()>& generation) {
    const std::optional<std::uint32_t> before = generation();
    int group = NFNLGRP_NFTABLES;
    const bool left =
        mnl_socket_setsockopt(socket_, NETLINK_DROP_MEMBERSHIP, &group, sizeof group) == 0;
    const Status done = work();
    if (!left) return done;
    if (mnl_socket_setsockopt(socket_, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        unheardLoss_ = true;  // deaf from now on: each install goes whole
        return done;
    }
    const std::optional<std::uint32_t> after = generation();
    // Before the thread runs, its start takes the generation as it finds it.
    if (!running_) return done;
    const bool accounted = allOwn(before, after);
    kestrun::MutexLock lock(&mutex_);
    if (!accounted) {
        unheardLoss_ = true;
        pending_ = true;
        pendingGeneration_ = after;
    } else if (!lastGeneration_ || static_cast<std::int32_t>(*after - *lastGeneration_) > 0) {
        lastGeneration_ = after;
    }
    progress_.signalAll();
    return done;
}

void NftMonitor::run() {
    // The generation the monitor starts from: everything before it is the
    // keeper's to have checked at start.
    if (const std::optional<std::uint32_t> now = currentGeneration()) {
        kestrun::MutexLock lock(&mutex_);
        lastGeneration_ = now;
    }
    std::vector<char> buffer(256 * 1024);
    const int fd = mnl_socket_get_fd(socket_);
    Clock::time_point lastIdle = Clock::now();
    while (!stopping_) {
        const bool waiting = !pendingWhat_.empty() || overrun_ || lostUnheard_;
        pollfd waits[2] = {{fd, POLLIN, 0}, {wake_.readFd(), POLLIN, 0}};
        ::poll(waits, 2, waiting ? 20 : static_cast<int>(kIdleEvery.count()));
        if (stopping_) break;
        if (waits[0].revents != 0) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && errno == ENOBUFS) {
                if (!overrun_) {
                    // What was lost came before the kernel's generation now.
                    const std::optional<std::uint32_t> now = currentGeneration();
                    kestrun::MutexLock lock(&mutex_);
                    lastGenerationBeforeOverrun_ = lastGeneration_;
                    pending_ = true;
                    pendingGeneration_ = now;
                    firstPending_ = Clock::now();
                }
                overrun_ = true;
                lastMessage_ = Clock::now();
                continue;
            }
            if (n > 0) {
                handle(buffer.data(), static_cast<std::size_t>(n));
                lastMessage_ = Clock::now();
            }
        }
        if (unheardLoss_.exchange(false)) {
            if (pendingWhat_.empty() && !overrun_) firstPending_ = Clock::now();
            lostUnheard_ = true;
        }
        const Clock::time_point now = Clock::now();
        if (!pendingWhat_.empty() || overrun_ || lostUnheard_) {
            if (now - lastMessage_ >= kQuiet || now - firstPending_ >= kAtMost) deliver();
        } else if (now - lastIdle >= kIdleEvery) {
            lastIdle = now;
            if (onIdle_) onIdle_();
        }
    }
}

void NftMonitor::handle(const char* data, std::size_t length) {
    int left = static_cast<int>(length);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(data); mnl_nlmsg_ok(header, left);
         header = mnl_nlmsg_next(header, &left)) {
        if ((header->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) continue;
        const int type = header->nlmsg_type & 0xff;
        if (type == NFT_MSG_NEWGEN) {
            const Generation generation = generationOf(header);
            finishTransaction(header->nlmsg_pid, generation.hasId ? generation.id : 0,
                              generation.process);
            if (generation.hasId) {
                kestrun::MutexLock lock(&mutex_);
                if (!lastGeneration_ ||
                    static_cast<std::int32_t>(generation.id - *lastGeneration_) > 0)
                    lastGeneration_ = generation.id;
            }
            progress_.signalAll();
            continue;
        }
        const auto* message = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(header));
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg)) ||
            message->nfgen_family != NFPROTO_INET)
            continue;
        const std::string table = tableOf(header);
        if (!isHalvornTable(table)) continue;
        openPort_ = header->nlmsg_pid;
        TableChanges& changes = open_[table];
        switch (type) {
            case NFT_MSG_NEWTABLE:
                changes.tableAdded();
                break;
            case NFT_MSG_DELTABLE:
                changes.tableDeleted();
                break;
            case NFT_MSG_NEWCHAIN:
                changes.note(true, "chain");
                break;
            case NFT_MSG_DELCHAIN:
                changes.note(false, "chain");
                break;
            case NFT_MSG_NEWRULE:
                changes.note(true, "rule");
                break;
            case NFT_MSG_DELRULE:
                changes.note(false, "rule");
                break;
            case NFT_MSG_NEWSET:
                changes.note(true, "set");
                break;
            case NFT_MSG_DELSET:
                changes.note(false, "set");
                break;
            case NFT_MSG_NEWSETELEM:
                changes.note(true, "element");
                break;
            case NFT_MSG_DELSETELEM:
                changes.note(false, "element");
                break;
            default:
                changes.note(true, "other object");
                break;
        }
    }
}

void NftMonitor::finishTransaction(std::uint32_t port, std::uint32_t generation,
                                   const std::string& process) {
    if (open_.empty()) return;
    if (!isOwnPort(port != 0 ? port : openPort_)) {
        for (const auto& [table, changes] : open_) {
            if (!changes.any()) continue;
            if (!pendingWhat_.empty()) pendingWhat_ += "; ";
            pendingWhat_ += changes.describe(table);
        }
        if (!process.empty()) pendingBy_.insert(process);
        kestrun::MutexLock lock(&mutex_);
        if (!pending_) firstPending_ = Clock::now();
        pending_ = true;
        if (generation != 0) pendingGeneration_ = generation;
    }
    open_.clear();
}

void NftMonitor::deliver() {
    Incident incident;
    incident.what = std::move(pendingWhat_);
    pendingWhat_.clear();
    for (const std::string& by : pendingBy_) {
        if (!incident.by.empty()) incident.by += ", ";
        incident.by += by;
    }
    pendingBy_.clear();
    if (overrun_) {
        overrun_ = false;
        // Every transaction the lost messages could have told of must be one
        // of this process's own.
        const std::optional<std::uint32_t> now = currentGeneration();
        std::optional<std::uint32_t> before;
        {
            kestrun::MutexLock lock(&mutex_);
            before = lastGenerationBeforeOverrun_;
            if (now) lastGeneration_ = now;
        }
        incident.lostTrack = !allOwn(before, now);
    }
    incident.lostTrack = incident.lostTrack || lostUnheard_;
    lostUnheard_ = false;
    {
        kestrun::MutexLock lock(&mutex_);
        incident.generation = pendingGeneration_;
    }
    if (incident.what.empty() && !incident.lostTrack) {
        kestrun::MutexLock lock(&mutex_);
        if (!unheardLoss_) {
            pending_ = false;
            pendingGeneration_.reset();
        }
        progress_.signalAll();
        return;
    }
    if (onIncident_) onIncident_(incident);
    kestrun::MutexLock lock(&mutex_);
    // The keeper forgot what it put back; what came in the meantime stays.
    if (pendingWhat_.empty() && !overrun_ && !unheardLoss_) {
        pending_ = false;
        pendingGeneration_.reset();
    }
    progress_.signalAll();
}

}  // namespace halvorn
