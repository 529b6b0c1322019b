#include "halvorn/kernel/nft_kernel_table.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "halvorn/kernel/nft_rules.h"

namespace halvorn {
namespace {

constexpr std::size_t kPorts = 65536;

// One piece of a shifted span that starts at `from`: the longest run the
// kernel's offset arithmetic (min + port % size) keeps shifted alike.
ShiftElement shiftPiece(const PortSpan& span, std::uint32_t from) {
    const std::uint32_t to = span.target(static_cast<std::uint16_t>(from));
    // Where the targets would pass 65535 (and wrap) a new piece begins.
    std::uint32_t last = std::min<std::uint32_t>(span.last, from + (kPorts - 1 - to));
    std::uint32_t min = 0;
    std::uint32_t size = 0;
    if (to >= from) {
        // Up (or by 0): ports below `size` are their own remainder.
        size = last + 1;
        min = to - from;
    } else {
        // Down: ports in [size, 2 size) leave the remainder port - size.
        const std::uint32_t down = from - to;
        size = std::min<std::uint32_t>(from, (kPorts + down) / 2);  // keeps max within 65535
        last = std::min<std::uint32_t>(last, 2 * size - 1);
        min = size - down;
    }
    return {static_cast<std::uint16_t>(from), static_cast<std::uint16_t>(last),
            static_cast<std::uint16_t>(min), static_cast<std::uint16_t>(min + size - 1)};
}

std::vector<ForwardElement> forwardElements(const std::vector<ForwardSpan>& spans, bool offsets) {
    std::vector<ForwardElement> out;
    for (const ForwardSpan& span : spans) {
        const PortSpan& ports = span.ports;
        if (!ports.shifted || ports.first == ports.last) {
            const std::uint16_t to = ports.target(ports.first);
            out.push_back({ports.first, ports.last, span.target, to, to, false});
        } else if (offsets) {
            for (const ShiftElement& piece : shiftElements(ports))
                out.push_back({piece.first, piece.last, span.target, piece.min, piece.max, true});
        } else {
            for (std::uint32_t port = ports.first; port <= ports.last; ++port) {
                const auto p = static_cast<std::uint16_t>(port);
                out.push_back({p, p, span.target, ports.target(p), ports.target(p), false});
            }
        }
    }
    return out;
}

// A map rule takes no offsets (nft could not list it): a shifted span is one
// plain element a port.
KernelMap kernelMap(const std::vector<PortSpan>& spans) {
    KernelMap map;
    for (const PortSpan& span : spans) {
        if (!span.shifted || span.first == span.last) {
            map.fixed.push_back({span.first, span.last, span.target(span.first)});
        } else {
            for (std::uint32_t port = span.first; port <= span.last; ++port) {
                const auto p = static_cast<std::uint16_t>(port);
                map.ports.push_back({p, span.target(p)});
            }
        }
    }
    return map;
}

template <typename Element>
const Element* elementOf(const std::vector<Element>& elements, std::uint16_t port) {
    const auto after =
        std::upper_bound(elements.begin(), elements.end(), port,
                         [](std::uint16_t p, const Element& element) { return p < element.first; });
    if (after == elements.begin()) return nullptr;
    const Element& element = *std::prev(after);
    return port <= element.last ? &element : nullptr;
}

std::optional<std::uint16_t> targetOf(const KernelMap& map, std::uint16_t port) {
    if (const FixedElement* fixed = elementOf(map.fixed, port)) return fixed->to;
    const auto found = std::lower_bound(
        map.ports.begin(), map.ports.end(), port,
        [](const PortElement& element, std::uint16_t p) { return element.port < p; });
    if (found != map.ports.end() && found->port == port) return found->to;
    return std::nullopt;
}

}  // namespace

std::vector<ShiftElement> shiftElements(const PortSpan& span) {
    std::vector<ShiftElement> pieces;
    for (std::uint32_t from = span.first; from <= span.last;) {
        pieces.push_back(shiftPiece(span, from));
        from = pieces.back().last + 1u;
    }
    return pieces;
}

KernelTable kernelTable(const TablePlan& plan, OffsetSupport offsets) {
    KernelTable table;
    table.table = plan.table;
    for (const PortSpan& span : plan.outgoing.redirectSame)
        table.outSame.push_back({span.first, span.last, 0});
    table.outRedirect = kernelMap(plan.outgoing.redirect);
    table.outDnat = kernelMap(plan.outgoing.dnat);
    table.inRedirect = kernelMap(plan.incoming.redirect);
    table.outForward = forwardElements(plan.outgoing.forward, offsets.dnat);
    table.inForward = forwardElements(plan.incoming.forward, offsets.dnat);
    table.outOptions = plan.outgoingOptions;
    table.inOptions = plan.incomingOptions;
    return table;
}

std::optional<Landing> landingOf(const KernelTable& table, Direction direction,
                                 std::uint16_t port) {
    const auto& forwards = direction == Direction::Incoming ? table.inForward : table.outForward;
    if (const ForwardElement* forward = elementOf(forwards, port))
        return Landing{Landing::Kind::Forward, forward->port(port), forward->target};
    std::optional<Landing> landing;
    if (direction == Direction::Incoming) {
        if (const auto to = targetOf(table.inRedirect, port))
            landing = Landing{Landing::Kind::Redirect, *to};
    } else if (elementOf(table.outSame, port) != nullptr) {
        landing = Landing{Landing::Kind::Redirect, port};
    } else if (const auto to = targetOf(table.outRedirect, port)) {
        landing = Landing{Landing::Kind::Redirect, *to};
    } else if (const auto dnat = targetOf(table.outDnat, port)) {
        landing = Landing{Landing::Kind::Dnat, *dnat};
    }
    const bool stays = landing && landing->port == port &&
                       (landing->kind == Landing::Kind::Dnat || direction == Direction::Incoming);
    return stays ? std::nullopt : landing;
}

std::string_view protocolOf(Table table) { return table == Table::Tcp ? "tcp" : "udp"; }

}  // namespace halvorn
