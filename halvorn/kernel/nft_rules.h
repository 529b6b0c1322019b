// What a program does to real connections, as nftables rules.
//
// planTable() works out, for every destination port of each direction, what
// the program does to a connection (docs/driver.md, "What a program does"):
// redirect (the destination becomes the local host, with the translated port
// or the same one), dnat to a new port (the remote address kept), or forward
// (dnat to another computer's address and a port, for a translate-to-address
// action). Ports the
// program leaves as they are get nothing, so identity rules and unmatched
// ports add no rule. It evaluates the program a span of ports at a time, the
// spans cut wherever a node's range begins or ends, with the report actions
// left out, so its cost is bounded by the program's size and never by the
// records its links can multiply; the tests hold it to the interpreter on
// every port, which is what makes the nft and sim backends agree.
//
// tableText() turns a plan into one nft buffer that replaces the table's sets,
// maps and chains; run through nft_run_cmd_from_buffer it is one transaction.
// Everything here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/program/interpreter.h"
#include "halvorn/program/program.h"

namespace halvorn {

inline constexpr std::string_view kNftTable = "halvorn";  // table inet halvorn
// NAT chains run before conntrack confirms and after the raw/mangle chains.
inline constexpr int kNatPriority = -100;

// A run of destination ports [first, last] that all go to the same place:
// the fixed port `to`, or, when shifted, first->to, first+1->to+1, ...
struct PortSpan {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    std::uint16_t to = 0;
    bool shifted = false;

    std::uint16_t target(std::uint16_t port) const {
        return shifted ? static_cast<std::uint16_t>(to + (port - first)) : to;
    }
    bool operator==(const PortSpan&) const = default;
};

// Ports sent to another computer (translate-to-address actions).
struct ForwardSpan {
    PortSpan ports;
    TargetAddress target;
    bool operator==(const ForwardSpan&) const = default;
};

struct DirectionPlan {
    std::vector<PortSpan> redirectSame;  // redirect, port kept (shifted by 0)
    std::vector<PortSpan> redirect;      // redirect to the span's target port
    std::vector<PortSpan> dnat;          // remote address kept, port changed
    std::vector<ForwardSpan> forward;    // dnat to another computer and port
    bool empty() const {
        return redirectSame.empty() && redirect.empty() && dnat.empty() && forward.empty();
    }
};

struct TablePlan {
    Table table = Table::Tcp;
    DirectionPlan outgoing;  // output hook
    DirectionPlan incoming;  // prerouting hook; redirects and forwards
};

// `program` may be null: the table then matches nothing.
TablePlan planTable(Table table, const Program* program);

// Where a plan sends one connection: nothing, or redirect/dnat to a port, or
// (Forward) dnat to another computer's address and a port. A rule that leaves
// the connection where it was counts as nothing; one that sends it to another
// computer never does, whatever its port.
struct Landing {
    enum class Kind { Redirect, Dnat, Forward };
    Kind kind = Kind::Redirect;
    std::uint16_t port = 0;
    TargetAddress target{};  // Forward only
    bool operator==(const Landing&) const = default;
};
std::optional<Landing> landingOf(const TablePlan& plan, Direction direction, std::uint16_t port);

// Where the interpreter's outcome puts the connection, in the same terms.
std::optional<Landing> landingOf(const Outcome& outcome, Direction direction, std::uint16_t port);

// What the kernel is sent for a plan. A span with one target for all its
// ports is an interval element of a map (`8443-8444 : 443`); a shifted span is
// one element per port of a plain map (`5000 : 6000`, `5001 : 6001`, ...).
// nft lists both as they are, and reads its listing back to the same rules.
//
// The rules that send connections to another computer carry their address
// and ports themselves, and where the kernel takes it a shifted span is a few
// of them in the NAT's offset mode (NF_NAT_RANGE_PROTO_OFFSET): the kernel
// puts a connection for port p, of a range [min, max], at
// min + p % (max - min + 1) (the base port an nft expression gives is always
// 0), so one rule covers a span whenever the span lies within one multiple of
// the range's size: any shift up is one rule, a shift down one rule for each
// doubling of the port.
struct FixedElement {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    std::uint16_t to = 0;
    bool operator==(const FixedElement&) const = default;
};

struct ShiftElement {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    std::uint16_t min = 0;  // the range the kernel's NAT picks from
    std::uint16_t max = 0;

    // The port the kernel's offset mode gives `port`.
    std::uint16_t target(std::uint16_t port) const {
        return static_cast<std::uint16_t>(min + port % (max - min + 1u));
    }
    bool operator==(const ShiftElement&) const = default;
};

struct PortElement {
    std::uint16_t port = 0;
    std::uint16_t to = 0;
    bool operator==(const PortElement&) const = default;
};

// The elements of one kind of translation (redirect or dnat to a port).
struct KernelMap {
    std::vector<FixedElement> fixed;  // interval map, data one port
    std::vector<PortElement> ports;   // plain map, one element per port of shifted spans
    bool empty() const { return fixed.empty() && ports.empty(); }
    bool operator==(const KernelMap&) const = default;
};

// One rule that sends a run of ports to another computer: dnat to the
// address and the port `min` (a fixed target: min = max, offset false), or in
// offset mode to the range [min, max] (offset true), as a ShiftElement does.
struct ForwardElement {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    TargetAddress target;
    std::uint16_t min = 0;
    std::uint16_t max = 0;
    bool offset = false;

    std::uint16_t port(std::uint16_t p) const {
        return offset ? ShiftElement{first, last, min, max}.target(p) : min;
    }
    bool operator==(const ForwardElement&) const = default;
};

struct KernelTable {
    Table table = Table::Tcp;
    std::vector<FixedElement> outSame;  // redirect, port kept (`to` unused)
    KernelMap outRedirect;
    KernelMap outDnat;
    KernelMap inRedirect;
    // Rules, not map elements: each carries its own address. In port order.
    std::vector<ForwardElement> outForward;
    std::vector<ForwardElement> inForward;
    bool operator==(const KernelTable&) const = default;
};

// Which kinds of translation the kernel takes in offset mode. Only the rules
// that send connections to another computer (dnat) are given it: nft lists a
// map rule in offset mode as a bare `meta l4proto tcp`, and loads such a
// listing back as a rule that moves nothing, so the maps hold shifted ports
// one a port whatever the kernel takes, and `redirect` changes nothing.
struct OffsetSupport {
    bool dnat = false;
    bool redirect = false;
};

// The pieces of a shifted span in offset mode (in order, covering it): the
// rules of a shifted forward.
std::vector<ShiftElement> shiftElements(const PortSpan& span);

KernelTable kernelTable(const TablePlan& plan, OffsetSupport offsets);

// Where the kernel, given these elements, sends one connection.
std::optional<Landing> landingOf(const KernelTable& table, Direction direction, std::uint16_t port);

// The nft protocol keyword of a table: "tcp" or "udp".
std::string_view protocolOf(Table table);

// Commands that create the table and the table's chains, sets and maps when
// they are missing and leave them as they are otherwise.
std::string declareText(Table table);

// One buffer that creates the table and the table's chains, sets and maps when
// missing, empties them and fills them from the plan.
std::string tableText(const TablePlan& plan);

// The buffer that removes halvornd's whole nft table.
std::string deleteText();

}  // namespace halvorn
