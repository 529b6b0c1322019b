// New connections as the alert watch logs them, turned into the connections
// the interpreter runs.
//
// The watch table (watch_rules.h) logs the first packet of every connection
// that an alerting rule translates or reflects to one nfnetlink_log group;
// NflogWatcher holds that group (NFULNL_CFG_CMD_BIND: one holder a group, so a
// group already held is refused), has the kernel copy only the packet's
// first kSnapLength bytes (NFULNL_COPY_PACKET) and number its messages
// (NFULNL_CFG_F_SEQ), reads them on a thread of its own and hands each
// connection to the callback. The hook tells the direction: prerouting is
// incoming (the peer is the source), output is outgoing (the peer is the
// destination); the port is the destination port as logged, before
// halvorn's NAT chains change it. An IPv6 peer is reported as its IPv4
// address when it is one mapped (::ffff:a.b.c.d), else as its IPv6 address
// (Connection::peer6, with the IPv4 peer 0.0.0.0).
//
// Messages the kernel could not deliver (the socket's buffer was full) leave
// gaps in the numbers; they are counted exactly once the next message comes,
// and the count is handed to the missed callback at most once every
// kMissedInterval, with the connections missed since the last call.
//
// open() is for the controlling thread; start() once; stop() (also run by the
// destructor) wakes the thread and joins it, so no callback is called after
// stop() returns. Both callbacks run on the watcher's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "halvorn/interpreter.h"
#include "halvorn/log.h"
#include "halvorn/status.h"

struct mnl_socket;

namespace halvorn {

inline constexpr std::uint32_t kSnapLength = 128;  // an IP header with options, and the ports
inline constexpr auto kMissedInterval = std::chrono::seconds(5);

// One logged packet as the message carries it.
struct LoggedPacket {
    std::uint8_t family = 0;              // AF_INET or AF_INET6
    std::uint8_t hook = 0;                // NF_INET_PRE_ROUTING or NF_INET_LOCAL_OUT
    std::span<const std::uint8_t> bytes;  // from the network header on, at most the snap length
};

// The connection the interpreter runs for the packet, or nothing when it is
// neither TCP nor UDP, a later fragment, cut short before its ports, or from
// another hook.
std::optional<Connection> connectionOfPacket(const LoggedPacket& packet);

// The messages missed before each one, from its sequence number (the first
// is numbered 0; numbers wrap at 2^32).
class SequenceGaps {
  public:
    std::uint32_t missedBefore(std::uint32_t sequence);

  private:
    std::uint32_t expected_ = 0;
};

// Counts of missed connections, let out at most once every `interval`.
class MissedReport {
  public:
    using Clock = std::chrono::steady_clock;
    explicit MissedReport(Clock::duration interval = kMissedInterval) : interval_(interval) {}
    void add(std::uint64_t connections) { pending_ += connections; }
    // The connections missed since the last count let out, when there are
    // some and the interval since it has passed.
    std::optional<std::uint64_t> take(Clock::time_point now);
    // When take() can next let a count out; nothing while none is pending.
    std::optional<Clock::time_point> due() const;

  private:
    Clock::duration interval_;
    std::uint64_t pending_ = 0;
    std::optional<Clock::time_point> lastAt_;
};

class NflogWatcher {
  public:
    using OnConnection = std::function<void(const Connection&)>;
    using OnMissed = std::function<void(std::uint64_t connections)>;

    // Holds the log group. Refused, with why, when the kernel refuses it (a
    // group held by another program among the reasons); IoError when the
    // socket cannot be set up. `log` hears of a socket that fails for good.
    static Result<std::unique_ptr<NflogWatcher>> open(std::uint16_t group, LogSink log);
    NflogWatcher(const NflogWatcher&) = delete;
    NflogWatcher& operator=(const NflogWatcher&) = delete;
    ~NflogWatcher();

    // IoError when the thread cannot start. onMissed is the rate-limited
    // count, for the log; onGap, when given, hears of each gap at once, so
    // that the next alert can say how many connections it missed.
    Status start(OnConnection onConnection, OnMissed onMissed, OnMissed onGap = {});
    void stop();

    // One message from the socket, a logged packet or not; on the watcher's
    // thread only.
    void handle(const LoggedPacket& packet, std::optional<std::uint32_t> sequence);

  private:
    NflogWatcher(mnl_socket* socket, LogSink log) : socket_(socket), log_(std::move(log)) {}
    void run();
    bool readAll();  // false when the socket failed for good
    void reportMissed();

    mnl_socket* socket_;
    LogSink log_;
    OnConnection onConnection_;
    OnMissed onMissed_;
    OnMissed onGap_;
    SequenceGaps gaps_;
    MissedReport missed_;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace halvorn
