// What the kernel is given for a plan (nft_rules.h): the elements of each
// set and map of a program table, and the rules that send connections to
// another computer, in the form the transaction (nft_transaction.h) writes
// them. kernelTable() makes it from a plan; landingOf() says where the kernel
// sends a connection given it, which the tests hold to the plan's own answer.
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
// Where a plan sends one connection: nothing, or redirect/dnat to a port, or
// (Forward) dnat to another computer's address and a port. A rule that leaves
// the connection where it was counts as nothing; one that sends it to another
// computer never does, whatever its port.
struct Landing {
    enum class Kind { Redirect, Dnat, Forward };
    Kind kind = Kind::Redirect;
    std::uint16_t port = 0;
    TargetAddress target{};           // Forward only
    bool keepsClientAddress = false;  // Forward only: not masqueraded
    bool operator==(const Landing&) const = default;
};

// One explicit rule of a program with rule options: a connection of the
// family (4 or 6) that meets every condition and whose port lies in
// [first, last] lands as `landing` says, a Redirect to port 0 keeping its
// port. The rules of one direction never overlap.
struct OptionRule {
    std::uint8_t family = 4;
    std::string interfaceName;               // on it; empty: on any
    std::vector<std::string> notInterfaces;  // on none of them
    std::vector<SourceNetwork> sourceIn;     // from within each
    std::vector<SourceNetwork> sourceNotIn;  // from within none
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    Landing landing;
    bool operator==(const OptionRule&) const = default;
};

// The plan's parts this form is made from (nft_rules.h).
struct PortSpan;
struct TablePlan;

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
    // A program with rule options: its explicit rules, and no elements.
    std::vector<OptionRule> outOptions;
    std::vector<OptionRule> inOptions;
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

}  // namespace halvorn
