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
// kernelTable() (nft_kernel_table.h) turns a plan into what the kernel is
// given: the elements of the table's sets and maps and the rules that carry
// their own address; the transaction (nft_netlink.h) sends them.
// Everything here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/kernel/nft_kernel_table.h"
#include "halvorn/program/interpreter.h"
#include "halvorn/program/program.h"

namespace halvorn {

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
    bool keepsClientAddress = false;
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

// What a connection meets of a program's match actions, as the plan of a
// program with rule options asks (nft_option_plan.h): whether a row of
// source matches (its networks, in pool order) takes it, and the interface
// it is on (empty: none that a match names).
struct MatchChoice {
    std::vector<std::vector<SourceNetwork>> rowsMet;
    std::string interfaceName;
    bool meets(const std::vector<SourceNetwork>& row) const;
};

struct TablePlan {
    Table table = Table::Tcp;
    DirectionPlan outgoing;  // output hook
    DirectionPlan incoming;  // prerouting hook; redirects and forwards
    // A program with rule options is planned as explicit rules instead, one
    // for each way a connection can meet its matches (nft_option_plan.h);
    // its maps above are then empty.
    std::vector<OptionRule> outgoingOptions;
    std::vector<OptionRule> incomingOptions;
};

// `program` may be null: the table then matches nothing.
TablePlan planTable(Table table, const Program* program);

// One direction of a program for connections that meet its matches as
// `choice` says; null: a program with no match actions. Only the spans that
// reach into [from, to] are planned.
DirectionPlan planDirection(const Program& program, Direction direction, const MatchChoice* choice,
                            std::uint16_t from = 0, std::uint16_t to = 65535);

// Where the spans planDirection() plans begin, ascending from 0: every port
// of one span runs the same nodes.
std::vector<std::uint32_t> planSpanStarts(const Program& program, Direction direction);

// Where the maps and forwarding rules of a plan send one connection.
std::optional<Landing> landingOf(const TablePlan& plan, Direction direction, std::uint16_t port);

// Where the interpreter's outcome puts the connection, in the same terms.
std::optional<Landing> landingOf(const Outcome& outcome, Direction direction, std::uint16_t port);

}  // namespace halvorn
