// The nft backend's connection counts: `table inet halvorn_counts`.
//
// Two filter chains, just after the NAT (priority -99, on prerouting and
// output), count the connections a NAT translated by the port they were
// made to (`ct original proto-dst`), in sets with a counter on each element:
//
//   p_in_new, p_out_new            the first packet of each translated
//                                  connection, incoming or outgoing
//   p_in_answered, p_out_answered  the first packet the other end sent back
//
// A set of the last few seconds' first packets, by source address and port
// (p_in_new_tries4, ...), keeps a first packet that a firewall drops and the
// peer sends again from counting twice. Three bits of the connection's mark
// keep each connection counted once:
// kCountedMark once counted (a SYN sent again is the same connection),
// kOutgoingMark for one this computer made, kAnsweredMark once its answer
// was counted; the rest of the mark is kept. Every connection a NAT
// translated is counted, whoever translated it: the backend reports only the
// ports its own rules translate (NftBackend::counts).
//
// The table goes to the kernel as netlink transactions (counts_transaction.h),
// and the counts come back as a dump of each counting set's elements with
// their counters (NftNetlink::countedElements).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "halvorn/device/port_counts.h"
#include "halvorn/program/program.h"
#include "halvorn/program/status.h"

namespace halvorn {

class NftNetlink;

inline constexpr std::string_view kCountsTable = "halvorn_counts";  // table inet halvorn_counts
inline constexpr std::uint32_t kCountedMark = 0x10000000;
inline constexpr std::uint32_t kOutgoingMark = 0x08000000;
inline constexpr std::uint32_t kAnsweredMark = 0x04000000;

class CountsTable {
  public:
    // Puts the table in force and reads it through `netlink`, its own socket.
    explicit CountsTable(std::unique_ptr<NftNetlink> netlink);
    ~CountsTable();
    CountsTable(const CountsTable&) = delete;
    CountsTable& operator=(const CountsTable&) = delete;

    // Puts the table in force anew, every count at 0.
    Status replace();
    // A program table's counts start again.
    Status reset(Table table);
    // Each counted port's connections and answers, by protocol, direction
    // and port.
    Result<std::vector<PortCount>> read();
    // Removes the table, whether or not it exists.
    Status remove();

  private:
    std::unique_ptr<NftNetlink> netlink_;
};

}  // namespace halvorn
