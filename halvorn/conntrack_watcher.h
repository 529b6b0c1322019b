// New connections as conntrack reports them, turned into the connections the
// interpreter runs.
//
// ConntrackWatcher listens to conntrack's NEW events (libnetfilter_conntrack,
// NF_NETLINK_CONNTRACK_NEW) on a thread of its own and hands every TCP or UDP
// connection that starts on or arrives at this host to the callback, with its
// direction, its original destination port and the peer's IPv4 address. A
// connection started here (its original source is a local address) is
// outgoing and its peer is the original destination; one that arrives (the
// original destination is local) is incoming and its peer is the source;
// connections this host only routes are not reported. An IPv6 peer is
// reported as its IPv4 address when it is one mapped (::ffff:a.b.c.d), else
// as 0.0.0.0.
//
// Events cost the kernel work on every new connection while anyone listens,
// so the watcher subscribes only while listen(true) says records can come of
// them (some program in force has a report action); it starts unsubscribed.
//
// open() is for the controlling thread; start() once; stop() (also run by the
// destructor) wakes the thread and joins it, so the callback is never called
// after stop() returns. listen() may be called from any thread. The callback
// runs on the watcher's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "halvorn/interpreter.h"
#include "halvorn/log.h"
#include "halvorn/status.h"

struct nfct_handle;

namespace halvorn {

// The original tuple of a new connection: addresses as in the packet.
struct ConntrackTuple {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> source{};       // IPv4 in the first 4 bytes
    std::array<std::uint8_t, 16> destination{};  // likewise
    std::uint8_t l4proto = 0;                    // 6 TCP, 17 UDP
    std::uint16_t destinationPort = 0;           // host order
};

// Which of this host's addresses a tuple holds; see LocalAddresses.
using IsLocal = std::function<bool(bool ipv6, const std::array<std::uint8_t, 16>& address)>;

// The connection the interpreter runs for the tuple, or nothing when it is
// neither TCP nor UDP or neither end is local.
std::optional<Connection> connectionOf(const ConntrackTuple& tuple, const IsLocal& isLocal);

// This host's addresses (the network namespace's), read with getifaddrs and
// read again, at most every 100 ms, when an address is not among them.
// Loopback addresses are always local. When the addresses cannot be read,
// the ones read last are kept, and `log` is told once, until a read works
// again. Used from the watcher's thread only.
class LocalAddresses {
  public:
    explicit LocalAddresses(LogSink log = {}) : log_(std::move(log)) {}
    bool contains(bool ipv6, const std::array<std::uint8_t, 16>& address);

  private:
    void refresh();
    LogSink log_;
    std::vector<std::array<std::uint8_t, 17>> known_;  // family byte, then the address
    std::chrono::steady_clock::time_point readAt_{};
    bool read_ = false;
    bool failing_ = false;  // the last read failed, and was logged
};

class ConntrackWatcher {
  public:
    using OnConnection = std::function<void(const Connection&)>;

    // Subscribes to NEW events. Refused or IoError, with why, when the kernel
    // refuses conntrack netlink.
    static Result<std::unique_ptr<ConntrackWatcher>> open(LogSink log);
    ConntrackWatcher(const ConntrackWatcher&) = delete;
    ConntrackWatcher& operator=(const ConntrackWatcher&) = delete;
    ~ConntrackWatcher();

    // IoError when the thread cannot start.
    Status start(OnConnection onConnection);
    void stop();

    // Subscribes to NEW events, or leaves them. False when the kernel refuses.
    bool listen(bool on) EXCLUDES(listenMutex_);

    // One NEW event's tuple; on the watcher's thread only.
    void handle(const ConntrackTuple& tuple);

  private:
    ConntrackWatcher(nfct_handle* handle, LogSink log)
        : handle_(handle), log_(std::move(log)), local_(log_) {}
    void run();

    nfct_handle* handle_;
    LogSink log_;
    OnConnection onConnection_;
    LocalAddresses local_;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
    bool overflowLogged_ = false;
    kestrun::Mutex listenMutex_;
    bool listening_ GUARDED_BY(listenMutex_) = true;
};

// Whether connections run through the program can produce event records:
// some entry node's run reaches a report action (Kestrun's programs keep
// report actions for alerts that are off, out of every run's reach).
bool producesRecords(const Program* program);

}  // namespace halvorn
