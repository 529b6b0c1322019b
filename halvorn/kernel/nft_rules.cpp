#include "halvorn/kernel/nft_rules.h"

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace halvorn {
namespace {

constexpr std::size_t kPorts = 65536;

std::string portText(std::uint16_t first, std::uint16_t last) {
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "-" + std::to_string(last);
}

// Ports where what the program does may change: every pass-1 node's bounds,
// and every pass-2 node's bounds as seen from before each possible shift
// (pass 2 tests the translated port), with the port where that shift wraps.
std::vector<std::uint32_t> spanStarts(const Program& program, bool incoming) {
    std::bitset<kPorts + 1> starts;
    starts.set(0);
    std::vector<std::uint32_t> shifts{0};
    for (const Action& action : program.actions) {
        if (isTranslate(action.type) && !action.singlePort && action.translatePort != 0)
            shifts.push_back(action.translatePort);
    }
    for (const Node& node : program.nodes) {
        if (!node.entryNode || node.incoming != incoming) continue;
        if (node.type == NodeType::PortRange) {
            starts.set(node.firstPort);
            starts.set(node.lastPort + 1u);
        } else if (node.type == NodeType::Reflection) {
            for (const std::uint32_t shift : shifts) {
                starts.set((node.firstPort + kPorts - shift) % kPorts);
                starts.set((node.lastPort + 1u + kPorts - shift) % kPorts);
                if (shift != 0) starts.set(kPorts - shift);
            }
        }
    }
    std::vector<std::uint32_t> list;
    for (std::uint32_t port = 0; port < kPorts; ++port) {
        if (starts.test(port)) list.push_back(port);
    }
    return list;
}

// What one run of a node's actions does to the destination, whatever the
// port: the first translation it fires and whether it reflects.
struct RunEffect {
    const Action* translation = nullptr;
    bool reflects = false;

    void absorb(const RunEffect& later) {
        if (translation == nullptr) translation = later.translation;
        reflects = reflects || later.reflects;
    }
};

// A linked run follows no link (a flag-1 link met there is passed over); a
// flag-0 link ends either kind of run. Records do not move a connection, so
// the report actions are left out; that keeps the cost of a port linear in
// the program, however its links multiply the records.
RunEffect runEffect(const Program& program, const Node& node,
                    const std::vector<RunEffect>* linkedRuns) {
    RunEffect effect;
    for (std::uint32_t i = 0; i < node.actionCount; ++i) {
        const Action& action = program.actions[node.firstAction + i];
        if (isTranslate(action.type) && action.translateActive && effect.translation == nullptr) {
            effect.translation = &action;
        } else if ((action.type == ActionType::ReflectTcp ||
                    action.type == ActionType::ReflectUdp) &&
                   action.reflect) {
            effect.reflects = true;
        } else if (action.type == ActionType::Link) {
            if (!action.linkFlag) break;
            if (linkedRuns != nullptr) effect.absorb((*linkedRuns)[action.targetNode]);
        }
    }
    return effect;
}

// The program reduced to what moves connections, for one direction.
class Mover {
  public:
    Mover(const Program& program, Direction direction) : direction_(direction) {
        std::vector<RunEffect> linked;
        linked.reserve(program.nodes.size());
        for (const Node& node : program.nodes) linked.push_back(runEffect(program, node, nullptr));
        const bool incoming = direction == Direction::Incoming;
        for (const Node& node : program.nodes) {
            if (!node.entryNode || node.incoming != incoming) continue;
            if (node.type != NodeType::PortRange && node.type != NodeType::Reflection) continue;
            auto& pass = node.type == NodeType::PortRange ? pass1_ : pass2_;
            pass.push_back({node.firstPort, node.lastPort, runEffect(program, node, &linked)});
        }
    }

    std::optional<Landing> landing(std::uint16_t port) const {
        RunEffect effect;
        for (const Entry& entry : pass1_) {
            if (entry.first <= port && port <= entry.last) effect.absorb(entry.effect);
        }
        const std::optional<std::uint16_t> translated = translate(effect.translation, port);
        const std::uint16_t pass2Port = translated.value_or(port);
        for (const Entry& entry : pass2_) {
            if (entry.first <= pass2Port && pass2Port <= entry.last) effect.absorb(entry.effect);
        }
        Outcome outcome;
        outcome.translatedPort = translate(effect.translation, port);
        outcome.reflected = effect.reflects;
        if (effect.translation != nullptr && !effect.reflects &&
            effect.translation->type == ActionType::TranslateAddress)
            outcome.target = effect.translation->target;
        outcome.destinationPort = outcome.translatedPort.value_or(port);
        return landingOf(outcome, direction_, port);
    }

  private:
    struct Entry {
        std::uint16_t first;
        std::uint16_t last;
        RunEffect effect;
    };

    static std::optional<std::uint16_t> translate(const Action* action, std::uint16_t port) {
        if (action == nullptr) return std::nullopt;
        return action->singlePort ? action->translatePort
                                  : static_cast<std::uint16_t>(port + action->translatePort);
    }

    Direction direction_;
    std::vector<Entry> pass1_;
    std::vector<Entry> pass2_;
};

// Appends the span, joining it to the last one when it simply continues it.
void append(std::vector<PortSpan>& spans, PortSpan span) {
    if (!spans.empty()) {
        PortSpan& last = spans.back();
        const bool adjacent = last.last + 1u == span.first;
        const bool sameFixed = !last.shifted && !span.shifted && last.to == span.to;
        const bool sameShift = last.shifted && span.shifted &&
                               static_cast<std::uint16_t>(last.target(last.last) + 1) == span.to;
        if (adjacent && (sameFixed || sameShift)) {
            last.last = span.last;
            return;
        }
    }
    spans.push_back(span);
}

void appendForward(std::vector<ForwardSpan>& spans, const ForwardSpan& span) {
    if (!spans.empty() && spans.back().target == span.target) {
        std::vector<PortSpan> ports{spans.back().ports};
        append(ports, span.ports);
        if (ports.size() == 1) {
            spans.back().ports = ports.front();
            return;
        }
    }
    spans.push_back(span);
}

void place(DirectionPlan& plan, const Landing& landing, PortSpan span) {
    const Landing::Kind kind = landing.kind;
    if (kind == Landing::Kind::Forward) {
        appendForward(plan.forward, {span, landing.target});
    } else if (kind == Landing::Kind::Dnat) {
        append(plan.dnat, span);
    } else if (span.shifted && span.to == span.first) {
        span.to = 0;
        span.shifted = false;
        append(plan.redirectSame, span);
    } else {
        append(plan.redirect, span);
    }
}

DirectionPlan planDirection(const Program& program, Direction direction) {
    DirectionPlan plan;
    const Mover mover(program, direction);
    const auto landingAt = [&](std::uint16_t port) { return mover.landing(port); };
    const std::vector<std::uint32_t> starts = spanStarts(program, direction == Direction::Incoming);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto lo = static_cast<std::uint16_t>(starts[i]);
        const auto hi =
            static_cast<std::uint16_t>((i + 1 < starts.size() ? starts[i + 1] : kPorts) - 1);
        const std::optional<Landing> atLo = landingAt(lo);
        const std::optional<Landing> atHi = lo == hi ? atLo : landingAt(hi);
        if (!atLo && !atHi) continue;
        if (atLo && atHi && atLo->kind == atHi->kind && atLo->target == atHi->target) {
            if (atLo->port == atHi->port) {
                // One target for the whole span; a one-port span is a shift by
                // its own offset, which keeps "same port" redirects in the set.
                place(plan, *atLo, {lo, hi, atLo->port, lo == hi});
                continue;
            }
            if (atHi->port - atLo->port == hi - lo) {
                place(plan, *atLo, {lo, hi, atLo->port, true});
                continue;
            }
        }
        // Not one shape over the span: port by port, which is always right.
        for (std::uint32_t port = lo; port <= hi; ++port) {
            const auto p = static_cast<std::uint16_t>(port);
            if (const auto landing = landingAt(p))
                place(plan, *landing, {p, p, landing->port, true});
        }
    }
    return plan;
}

const PortSpan* spanOf(const std::vector<PortSpan>& spans, std::uint16_t port) {
    for (const PortSpan& span : spans) {
        if (span.first <= port && port <= span.last) return &span;
    }
    return nullptr;
}

// "a-b : c" for a fixed span, "a : a', a+1 : a'+1, ..." for a shifted one.
void elementsOf(const PortSpan& span, std::vector<std::string>& out) {
    if (!span.shifted) {
        out.push_back(portText(span.first, span.last) + " : " + std::to_string(span.to));
        return;
    }
    for (std::uint32_t port = span.first; port <= span.last; ++port) {
        const auto p = static_cast<std::uint16_t>(port);
        out.push_back(std::to_string(p) + " : " + std::to_string(span.target(p)));
    }
}

// Adds the elements in commands of a bounded length.
void addElements(std::string& text, const std::string& name,
                 const std::vector<std::string>& elements) {
    constexpr std::size_t kPerCommand = 256;
    for (std::size_t at = 0; at < elements.size(); at += kPerCommand) {
        text += "add element inet " + std::string(kNftTable) + " " + name + " { ";
        for (std::size_t i = at; i < elements.size() && i < at + kPerCommand; ++i) {
            if (i != at) text += ", ";
            text += elements[i];
        }
        text += " }\n";
    }
}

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

TablePlan planTable(Table table, const Program* program) {
    TablePlan plan;
    plan.table = table;
    if (program == nullptr) return plan;
    plan.outgoing = planDirection(*program, Direction::Outgoing);
    plan.incoming = planDirection(*program, Direction::Incoming);
    return plan;
}

std::optional<Landing> landingOf(const Outcome& outcome, Direction direction, std::uint16_t port) {
    if (outcome.target)
        return Landing{Landing::Kind::Forward, outcome.destinationPort, *outcome.target};
    const bool moved = outcome.translatedPort && *outcome.translatedPort != port;
    if (direction == Direction::Incoming) {
        // Incoming connections are for the local host already.
        if (moved) return Landing{Landing::Kind::Redirect, *outcome.translatedPort};
        return std::nullopt;
    }
    if (outcome.reflected) return Landing{Landing::Kind::Redirect, outcome.destinationPort};
    if (moved) return Landing{Landing::Kind::Dnat, *outcome.translatedPort};
    return std::nullopt;
}

std::optional<Landing> landingOf(const TablePlan& plan, Direction direction, std::uint16_t port) {
    const DirectionPlan& d = direction == Direction::Incoming ? plan.incoming : plan.outgoing;
    for (const ForwardSpan& forward : d.forward) {
        if (forward.ports.first <= port && port <= forward.ports.last)
            return Landing{Landing::Kind::Forward, forward.ports.target(port), forward.target};
    }
    std::optional<Landing> landing;
    if (spanOf(d.redirectSame, port) != nullptr) {
        landing = Landing{Landing::Kind::Redirect, port};
    } else if (const PortSpan* redirect = spanOf(d.redirect, port)) {
        landing = Landing{Landing::Kind::Redirect, redirect->target(port)};
    } else if (const PortSpan* dnat = spanOf(d.dnat, port)) {
        landing = Landing{Landing::Kind::Dnat, dnat->target(port)};
    }
    // A fixed span may hold its own target: to that port nothing changes
    // (an incoming connection is for the local host already).
    const bool stays = landing && landing->port == port &&
                       (landing->kind == Landing::Kind::Dnat || direction == Direction::Incoming);
    return stays ? std::nullopt : landing;
}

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

std::string declareText(Table table) {
    const std::string p(protocolOf(table));
    const std::string t = "inet " + std::string(kNftTable);
    const std::string priority = std::to_string(kNatPriority);
    const std::string portMap = "{ type inet_service : inet_service; flags interval; }\n";
    std::string text = "add table " + t + "\n";
    text += "add chain " + t + " " + p + "_output { type nat hook output priority " + priority +
            "; policy accept; }\n";
    text += "add chain " + t + " " + p + "_prerouting { type nat hook prerouting priority " +
            priority + "; policy accept; }\n";
    text += "add set " + t + " " + p + "_out_same { type inet_service; flags interval; }\n";
    for (const char* map : {"_out_redirect", "_out_dnat", "_in_redirect"})
        text += "add map " + t + " " + p + map + " " + portMap;
    return text;
}

std::string tableText(const TablePlan& plan) {
    const std::string p(protocolOf(plan.table));
    const std::string t = "inet " + std::string(kNftTable);
    const std::string output = p + "_output";
    const std::string prerouting = p + "_prerouting";
    const std::string outSame = p + "_out_same";
    const std::string outRedirect = p + "_out_redirect";
    const std::string outDnat = p + "_out_dnat";
    const std::string inRedirect = p + "_in_redirect";

    std::string text = declareText(plan.table);
    for (const std::string& chain : {output, prerouting})
        text += "flush chain " + t + " " + chain + "\n";
    text += "flush set " + t + " " + outSame + "\n";
    for (const std::string& map : {outRedirect, outDnat, inRedirect})
        text += "flush map " + t + " " + map + "\n";

    std::vector<std::string> elements;
    for (const PortSpan& span : plan.outgoing.redirectSame)
        elements.push_back(portText(span.first, span.last));
    addElements(text, outSame, elements);
    const auto fill = [&](const std::string& map, const std::vector<PortSpan>& spans) {
        std::vector<std::string> items;
        for (const PortSpan& span : spans) elementsOf(span, items);
        addElements(text, map, items);
    };
    fill(outRedirect, plan.outgoing.redirect);
    fill(outDnat, plan.outgoing.dnat);
    fill(inRedirect, plan.incoming.redirect);

    const std::string dport = p + " dport";
    const std::string l4 = "meta l4proto " + p;
    const auto rule = [&](std::initializer_list<std::string_view> parts) {
        text += "add rule ";
        text += t;
        for (const std::string_view part : parts) text += part;
        text += '\n';
    };
    if (!plan.outgoing.redirectSame.empty())
        rule({" ", output, " ", dport, " @", outSame, " redirect"});
    if (!plan.outgoing.redirect.empty())
        rule({" ", output, " ", l4, " redirect to : ", dport, " map @", outRedirect});
    if (!plan.outgoing.dnat.empty())
        rule({" ", output, " ", l4, " dnat to : ", dport, " map @", outDnat});
    // Only connections for this host: traffic it routes for others is not ours.
    if (!plan.incoming.redirect.empty())
        rule({" ", prerouting, " fib daddr type local ", l4, " redirect to : ", dport, " map @",
              inRedirect});
    return text;
}

std::string deleteText() { return "delete table inet " + std::string(kNftTable) + "\n"; }

}  // namespace halvorn
