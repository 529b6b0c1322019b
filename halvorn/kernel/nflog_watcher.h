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
// gaps in the numbers, counted exactly when the next message comes. So that
// the end of a burst need not wait for another connection, the watcher
// answers each overflow (ENOBUFS) with a marker of its own once it has read
// the socket empty: a UDP datagram to 127.0.0.1 port 9 with the socket mark
// kMarkerMark, which the watch table logs with the prefix kMarkerPrefix and
// drops (watch_rules.h). The marker's number closes the gap of everything
// logged before it; markers are no connections, and LossCount takes them
// out of the gaps again. A logged packet whose ports cannot be read is a
// missed connection as well. The count goes to the gap callback after each
// read of the socket, and to the missed callback (the log) at most once
// every kMissedInterval, with the connections missed since the last call.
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
#include <string_view>
#include <thread>

#include "halvorn/device/log.h"
#include "halvorn/program/interpreter.h"
#include "halvorn/program/status.h"

struct mnl_socket;

namespace halvorn {

// What the kernel copies of a logged packet: an IPv4 header with options
// (at most 60 bytes), or the IPv6 header (40) and extension headers of up to
// 468 bytes, and the 4 bytes of the ports. A first packet shorter than this
// (a SYN is 60 to 80 bytes) is copied whole as before.
inline constexpr std::uint32_t kSnapLength = 512;
inline constexpr auto kMissedInterval = std::chrono::seconds(5);
// The receive buffer asked for (the kernel doubles it): room for a burst.
inline constexpr int kReceiveBuffer = 4 << 20;
// The overflow marker: its socket mark, and the prefix the watch table logs
// it with.
inline constexpr std::uint32_t kMarkerMark = 0x6876726e;  // "hvrn"
inline constexpr std::string_view kMarkerPrefix = "halvorn marker";
inline constexpr std::uint16_t kMarkerPort = 9;  // to 127.0.0.1

// One logged packet as the message carries it.
struct LoggedPacket {
    std::uint8_t family = 0;              // AF_INET or AF_INET6
    std::uint8_t hook = 0;                // NF_INET_PRE_ROUTING or NF_INET_LOCAL_OUT
    std::span<const std::uint8_t> bytes;  // from the network header on, at most the snap length
    bool marker = false;                  // logged with kMarkerPrefix
};

enum class PacketKind {
    Connection,  // its ports were read
    // Logged on a watched hook, but its ports cannot be read: cut short by
    // the snap length, behind more extension headers than are followed, a
    // later fragment, or not the IP version of its family. A missed
    // connection.
    Unreadable,
    NotWatched,  // another hook or family, or neither TCP nor UDP: none of the watch's
};

struct PacketReading {
    PacketKind kind = PacketKind::NotWatched;
    Connection connection;  // for PacketKind::Connection
};

PacketReading readPacket(const LoggedPacket& packet);

// The connection the interpreter runs for the packet, or nothing when it is
// not PacketKind::Connection.
std::optional<Connection> connectionOfPacket(const LoggedPacket& packet);

// The messages missed before each one, from its sequence number (the first
// is numbered 0; numbers wrap at 2^32).
class SequenceGaps {
  public:
    std::uint32_t missedBefore(std::uint32_t sequence);

  private:
    std::uint32_t expected_ = 0;
};

// The connections missed, from the gaps in the numbers, the packets whose
// ports could not be read and the markers: every marker that was logged has
// a number, so it was either read or lies in a gap, and the gaps less the
// markers not read are connections. A marker logged but not read yet is
// taken out at once, so the count is never too high; it grows again when
// the marker comes.
class LossCount {
  public:
    void gap(std::uint32_t messages) { gaps_ += messages; }
    void unreadable() { ++unreadable_; }
    void markerLogged() { ++markersLogged_; }
    void markerRead() { ++markersRead_; }
    // The connections known missed since the last take().
    std::uint64_t take();

  private:
    std::uint64_t gaps_ = 0;
    std::uint64_t unreadable_ = 0;
    std::uint64_t markersLogged_ = 0;
    std::uint64_t markersRead_ = 0;
    std::uint64_t taken_ = 0;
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
    // `receiveBuffer` is asked of the kernel for the socket (which doubles it).
    static Result<std::unique_ptr<NflogWatcher>> open(std::uint16_t group, LogSink log,
                                                      int receiveBuffer = kReceiveBuffer);
    NflogWatcher(const NflogWatcher&) = delete;
    NflogWatcher& operator=(const NflogWatcher&) = delete;
    ~NflogWatcher();

    // IoError when the thread cannot start. onMissed is the rate-limited
    // count, for the log; onGap, when given, hears of the connections missed
    // after each read of the socket, so that the alert of their window can
    // say how many connections it missed.
    Status start(OnConnection onConnection, OnMissed onMissed, OnMissed onGap = {});
    void stop();

    // One message from the socket, a logged packet or not; on the watcher's
    // thread only.
    void handle(const LoggedPacket& packet, std::optional<std::uint32_t> sequence);

  private:
    NflogWatcher(mnl_socket* socket, LogSink log) : socket_(socket), log_(std::move(log)) {}
    void run();
    bool readAll();  // false when the socket failed for good
    void sendMarker();
    void reportLosses();  // to onGap, at once
    void reportMissed();  // to onMissed, at most once every kMissedInterval

    mnl_socket* socket_;
    LogSink log_;
    OnConnection onConnection_;
    OnMissed onMissed_;
    OnMissed onGap_;
    SequenceGaps gaps_;
    LossCount losses_;
    MissedReport missed_;
    bool overflowed_ = false;      // an ENOBUFS since the last marker
    bool markerRefused_ = false;   // told once in the log
    bool unreadableTold_ = false;  // likewise
    int markerSocket_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace halvorn
