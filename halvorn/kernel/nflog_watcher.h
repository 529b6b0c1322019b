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
#include <string_view>
#include <thread>

#include "common/stop_pipe.h"
#include "common/unique_fd.h"
#include "halvorn/device/log.h"
#include "halvorn/kernel/logged_packet.h"
#include "halvorn/kernel/loss_count.h"
#include "halvorn/program/interpreter.h"
#include "halvorn/program/status.h"

struct mnl_socket;

namespace halvorn {

// The receive buffer asked for (the kernel doubles it): room for a burst.
inline constexpr int kReceiveBuffer = 4 << 20;
// The overflow marker: its socket mark, and the prefix the watch table logs
// it with.
inline constexpr std::uint32_t kMarkerMark = 0x6876726e;  // "hvrn"
inline constexpr std::string_view kMarkerPrefix = "halvorn marker";
inline constexpr std::uint16_t kMarkerPort = 9;  // to 127.0.0.1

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
    kestrun::UniqueFd markerSocket_;
    kestrun::StopPipe stopPipe_;
    std::thread thread_;
};

}  // namespace halvorn
