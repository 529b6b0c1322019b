#include "halvorn/kernel/nft_rules.h"

#include <bitset>
#include <cstddef>

#include "halvorn/kernel/nft_option_plan.h"

namespace halvorn {
namespace {

constexpr std::size_t kPorts = 65536;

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
//
// With a choice, the match actions end the run as it says; a taken check
// guards a report or a link into a run of reports (what Kestrun puts behind
// one), which moves nothing, so it and the action it guards are passed over
// (unplannedAction() in nft_option_plan.h refuses a program that puts
// anything else there).
RunEffect runEffect(const Program& program, const Node& node,
                    const std::vector<RunEffect>* linkedRuns, const MatchChoice* choice) {
    RunEffect effect;
    for (std::uint32_t i = 0; i < node.actionCount; ++i) {
        const Action& action = program.actions[node.firstAction + i];
        if (action.type == ActionType::SourceMatch) {
            std::vector<SourceNetwork> row;
            for (; i < node.actionCount; ++i) {
                const Action& match = program.actions[node.firstAction + i];
                if (match.type != ActionType::SourceMatch) break;
                row.push_back(match.source);
            }
            if (choice == nullptr || !choice->meets(row)) break;
            --i;
        } else if (action.type == ActionType::InterfaceMatch) {
            if (choice == nullptr || choice->interfaceName != action.interfaceName.view()) break;
        } else if (action.type == ActionType::TakenCheck) {
            ++i;
        } else if (isTranslate(action.type) && action.translateActive &&
                   effect.translation == nullptr) {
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
    Mover(const Program& program, Direction direction, const MatchChoice* choice)
        : direction_(direction) {
        std::vector<RunEffect> linked;
        linked.reserve(program.nodes.size());
        for (const Node& node : program.nodes)
            linked.push_back(runEffect(program, node, nullptr, choice));
        const bool incoming = direction == Direction::Incoming;
        for (const Node& node : program.nodes) {
            if (!node.entryNode || node.incoming != incoming) continue;
            if (node.type != NodeType::PortRange && node.type != NodeType::Reflection) continue;
            auto& pass = node.type == NodeType::PortRange ? pass1_ : pass2_;
            pass.push_back(
                {node.firstPort, node.lastPort, runEffect(program, node, &linked, choice)});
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
            effect.translation->type == ActionType::TranslateAddress) {
            outcome.target = effect.translation->target;
            outcome.keepsClientAddress = effect.translation->keepClientAddress;
        }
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
    if (!spans.empty() && spans.back().target == span.target &&
        spans.back().keepsClientAddress == span.keepsClientAddress) {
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
        appendForward(plan.forward, {span, landing.target, landing.keepsClientAddress});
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

}  // namespace

DirectionPlan planDirection(const Program& program, Direction direction, const MatchChoice* choice,
                            std::uint16_t from, std::uint16_t to) {
    DirectionPlan plan;
    const Mover mover(program, direction, choice);
    const auto landingAt = [&](std::uint16_t port) { return mover.landing(port); };
    const std::vector<std::uint32_t> starts = spanStarts(program, direction == Direction::Incoming);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto lo = static_cast<std::uint16_t>(starts[i]);
        const auto hi =
            static_cast<std::uint16_t>((i + 1 < starts.size() ? starts[i + 1] : kPorts) - 1);
        if (hi < from || lo > to) continue;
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

namespace {

const PortSpan* spanOf(const std::vector<PortSpan>& spans, std::uint16_t port) {
    for (const PortSpan& span : spans) {
        if (span.first <= port && port <= span.last) return &span;
    }
    return nullptr;
}

}  // namespace

std::vector<std::uint32_t> planSpanStarts(const Program& program, Direction direction) {
    return spanStarts(program, direction == Direction::Incoming);
}

TablePlan planTable(Table table, const Program* program) {
    TablePlan plan;
    plan.table = table;
    if (program == nullptr) return plan;
    if (hasRuleOptions(*program)) {
        plan.outgoingOptions = optionRules(*program, Direction::Outgoing);
        plan.incomingOptions = optionRules(*program, Direction::Incoming);
        return plan;
    }
    plan.outgoing = planDirection(*program, Direction::Outgoing, nullptr);
    plan.incoming = planDirection(*program, Direction::Incoming, nullptr);
    return plan;
}

std::optional<Landing> landingOf(const Outcome& outcome, Direction direction, std::uint16_t port) {
    if (outcome.target)
        return Landing{Landing::Kind::Forward, outcome.destinationPort, *outcome.target,
                       outcome.keepsClientAddress};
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
            return Landing{Landing::Kind::Forward, forward.ports.target(port), forward.target,
                           forward.keepsClientAddress};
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

}  // namespace halvorn
