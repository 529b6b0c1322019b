// The alert watch: which connections halvornd hears of, and the nft table
// that tells it of them.
//
// A connection is watched when its run through the program in force produces
// event records; only those are logged to halvornd (nflog_watcher.h), so the
// kernel does no work for the host's other connections. The watch is its own
// table, `table inet halvorn_watch`, with one nat-type chain on each of the
// prerouting (incoming) and output (outgoing) hooks at priority -101, just
// before halvorn's NAT chains at -100: it sees a connection's first packet
// with the destination port still as the peer sent it. Each rule matches the
// watched ports of one program table and direction and logs the packet to
// the log group (`log group N`); incoming rules also hold to connections for
// this host (`fib daddr type local`), as the NAT rules do.
//
// WatchTable keeps the watched ports of both program tables and puts the
// watch table in force after each install: the whole table in one netlink
// transaction (watch_transaction.h), or no table at all while no program can
// produce records. Like the backend, it is used under the daemon's program
// lock only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/program/interpreter.h"
#include "halvorn/program/program.h"
#include "halvorn/program/status.h"

namespace halvorn {

class NftNetlink;

inline constexpr std::string_view kWatchTable = "halvorn_watch";  // table inet halvorn_watch

// An inclusive range of destination ports.
struct WatchSpan {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    bool operator==(const WatchSpan&) const = default;
};

// The ports, before any translation, whose connections in this direction
// produce event records when run through `program`, as ascending spans that
// neither touch nor overlap. Ports are cut wherever a node's range begins or
// ends, as seen from before each shift a translation can make, so every port
// of a span runs the same nodes; one run per span decides it.
std::vector<WatchSpan> watchedPorts(const Program* program, Direction direction);

// Whether connections run through the program can produce event records:
// some entry node's run reaches a report action (Kestrun's programs keep
// report actions for alerts that are off, out of every run's reach).
bool producesRecords(const Program* program);

// The watched ports of both program tables, each direction.
struct WatchPlan {
    std::vector<WatchSpan> tcp[2];  // [Outgoing], [Incoming]
    std::vector<WatchSpan> udp[2];
    bool empty() const;
    bool operator==(const WatchPlan&) const = default;
};

WatchPlan planWatch(const Program* tcp, const Program* udp);

class WatchTable {
  public:
    // Puts the watch in force through `netlink`, its own socket.
    WatchTable(std::unique_ptr<NftNetlink> netlink, std::uint16_t logGroup);
    ~WatchTable();
    WatchTable(const WatchTable&) = delete;
    WatchTable& operator=(const WatchTable&) = delete;

    // The table now holds `program` (null: none); the watch table follows.
    // Refused, with the kernel's reason, when it does not take it: the
    // previous watch stays in force.
    Status installed(Table table, const std::shared_ptr<const Program>& program);
    // Puts the watch last put in force back whole (another program changed it).
    Status reassert();
    // Removes the watch table (with the main table, at --flush-on-exit).
    Status remove();

  private:
    std::unique_ptr<NftNetlink> netlink_;
    std::uint16_t logGroup_;
    std::shared_ptr<const Program> programs_[2];  // of table 1 and table 2
    std::optional<WatchPlan> inForce_;            // the plan last put in force
};

}  // namespace halvorn
