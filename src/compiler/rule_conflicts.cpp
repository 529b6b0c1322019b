#include "compiler/rule_conflicts.h"

#include <algorithm>
#include <set>

#include "compiler/rule_compiler.h"
#include "compiler/rule_option_program.h"

namespace kestrun::compiler {

namespace {

using rules::ForwardingRule;
using rules::RuleSet;

Table tableOf(bool tcp) { return tcp ? Table::Tcp : Table::Udp; }

// Whether the rule takes part in the program of (tcp, outgoing) at all.
bool inGroup(const ForwardingRule& rule, bool tcp, bool outgoing) {
    // A reversed range holds no port and must stay out of the sweep: its end boundary could be
    // applied before its beginning, leaving the rule active for the rest of the ports.
    return qualifiesForTable(rule, tableOf(tcp)) && rule.isOutgoing() == outgoing &&
           rule.firstPort <= rule.lastPort;
}

bool holds(const ForwardingRule& rule, std::uint16_t port) {
    return rule.firstPort <= port && port <= rule.lastPort;
}

// Whether network `inner` lies within `outer`.
bool within(const rules::SourceNetwork& inner, const rules::SourceNetwork& outer) {
    if (inner.ipv6 != outer.ipv6 || outer.prefixLength > inner.prefixLength) return false;
    for (unsigned bit = 0; bit < outer.prefixLength; ++bit) {
        const unsigned shift = 7 - bit % 8;
        if ((inner.bytes[bit / 8] >> shift & 1) != (outer.bytes[bit / 8] >> shift & 1))
            return false;
    }
    return true;
}

// Whether the rule at `a` takes, by its options, every connection that the
// rule at `b` takes by its own: then `a`, where it comes first, leaves `b`
// none of a port's connections. Any rule covers a rule without options only
// when it has none itself; rules with disjoint sources or interfaces cover
// neither the other.
bool covers(const RuleSet& rules, std::size_t a, std::size_t b) {
    if (a == b || !rules.hasOptions()) return true;
    const rules::RuleOptions outer = enforcedOptions(rules, a);
    const rules::RuleOptions inner = enforcedOptions(rules, b);
    if (!outer.interfaceName.empty() && outer.interfaceName != inner.interfaceName) return false;
    if (outer.sources.empty()) return true;
    if (inner.sources.empty()) return false;
    return std::all_of(inner.sources.begin(), inner.sources.end(), [&](const auto& source) {
        return std::any_of(outer.sources.begin(), outer.sources.end(),
                           [&](const auto& network) { return within(source, network); });
    });
}

// Whether the rule at p takes a connection from origin by its options.
bool admits(const RuleSet& rules, std::size_t p, const ConnectionOrigin* origin) {
    if (origin == nullptr || !rules.hasOptions()) return true;
    const rules::RuleOptions options = enforcedOptions(rules, p);
    if (!options.interfaceName.empty() && origin->interfaceName &&
        options.interfaceName != *origin->interfaceName)
        return false;
    if (options.sources.empty()) return true;
    if (!origin->source) return false;
    return std::any_of(options.sources.begin(), options.sources.end(),
                       [&](const auto& network) { return within(*origin->source, network); });
}

// A rule's range begins or ends at a boundary; ends are one past the last port.
struct Boundary {
    // Wider than a port, because a range ending at 65535 has its end boundary at 65536.
    std::uint32_t port = 0;
    bool begins = false;
    std::size_t position = 0;
};

// The rules of one group that cover the ports between two boundaries.
class ActiveRules {
  public:
    explicit ActiveRules(const RuleSet& rules) : rules_(rules) {}

    void apply(const Boundary& b) {
        // The side is worked out again at the end boundary; the rule set does not change during a
        // sweep, so the erase looks in the set that received the insert.
        std::set<std::size_t>& side =
            movesConnections(rules_, b.position) ? translating_ : identity_;
        if (b.begins) {
            side.insert(b.position);
        } else {
            side.erase(b.position);
        }
    }

    bool empty() const { return translating_.empty() && identity_.empty(); }

    // Needs at least one active rule; sweepGroup skips empty spans before calling visit. A
    // translating rule at position 4 beats an identity rule at position 1.
    std::size_t owner() const {
        return translating_.empty() ? *identity_.begin() : *translating_.begin();
    }

    // The rule that takes every connection of the rule at p, in the order
    // connections are taken: p itself unless one before it covers it.
    std::size_t takerFor(std::size_t p) const {
        for (const std::size_t q : translating_) {
            if (covers(rules_, q, p)) return q;
        }
        for (const std::size_t q : identity_) {
            if (covers(rules_, q, p)) return q;
        }
        return p;
    }

    template <typename Visit>
    void forEach(Visit visit) const {
        for (const std::size_t p : translating_) visit(p);
        for (const std::size_t p : identity_) visit(p);
    }

  private:
    const RuleSet& rules_;
    std::set<std::size_t> translating_;
    std::set<std::size_t> identity_;
};

struct RuleState {
    bool inGroup = false;
    bool reached = false;  // some port of its range goes to it
    std::vector<TakenPorts> taken;

    // Spans must arrive in ascending port order. A third rule's boundary can split a stretch that
    // one taker holds: 5000 - 5004 and then 5005 - 5009 for the same taker become 5000 - 5009. The
    // sum is 32 bits wide so that 65535 + 1 does not wrap to 0.
    void take(std::uint16_t first, std::uint16_t last, std::size_t taker) {
        if (!taken.empty() && taken.back().taker == taker &&
            std::uint32_t{taken.back().lastPort} + 1 == first) {
            taken.back().lastPort = last;
            return;
        }
        taken.push_back({first, last, taker});
    }
};

// Sweeps the ports of one group from 0 up, span by span between boundaries:
// visit(first, last, active) for each span that some rule holds.
template <typename Visit>
void sweepGroup(const RuleSet& rules, bool tcp, bool outgoing, Visit visit) {
    std::vector<Boundary> boundaries;
    for (std::size_t p = 0; p < rules.size(); ++p) {
        if (!inGroup(rules[p], tcp, outgoing)) continue;
        boundaries.push_back({rules[p].firstPort, true, p});
        boundaries.push_back({std::uint32_t{rules[p].lastPort} + 1, false, p});
    }
    // Ties may come in any order, since boundaries at one port are all applied before a span is
    // visited. Ranges 5000 - 5010 and 5005 - 5020 give boundaries 5000, 5005, 5011 and 5021, hence
    // spans 5000 - 5004, 5005 - 5010 and 5011 - 5020.
    std::sort(boundaries.begin(), boundaries.end(),
              [](const Boundary& a, const Boundary& b) { return a.port < b.port; });

    ActiveRules active(rules);
    std::size_t i = 0;
    while (i < boundaries.size()) {
        const std::uint32_t first = boundaries[i].port;
        for (; i < boundaries.size() && boundaries[i].port == first; ++i)
            active.apply(boundaries[i]);
        // An empty set is a gap between ranges. The index check keeps the next line from reading
        // past the last boundary.
        if (active.empty() || i == boundaries.size()) continue;
        visit(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(boundaries[i].port - 1),
              active);
    }
}

void findInGroup(const RuleSet& rules, bool tcp, bool outgoing, std::vector<RuleState>& states) {
    for (std::size_t p = 0; p < rules.size(); ++p) {
        if (inGroup(rules[p], tcp, outgoing)) states[p].inGroup = true;
    }
    sweepGroup(rules, tcp, outgoing,
               [&](std::uint16_t first, std::uint16_t last, const ActiveRules& active) {
                   active.forEach([&](std::size_t p) {
                       const std::size_t taker = active.takerFor(p);
                       if (taker == p) {
                           states[p].reached = true;
                       } else {
                           states[p].take(first, last, taker);
                       }
                   });
               });
}

// The first run of ports of the rule at position, at or after from, that no
// rule before `end` of its group for which blocks(p) holds has in its range.
// One look at each of those rules finds it, unless a blocking range holds the
// run's first port: then the run starts after it, and the rules are looked
// at again.
template <typename Blocks>
std::optional<PortSpan> nextUnblocked(const RuleSet& rules, std::size_t position,
                                      std::uint32_t from, std::size_t end, Blocks blocks) {
    const ForwardingRule& rule = rules[position];
    const bool tcp = rule.isTcpRule();
    const bool outgoing = rule.isOutgoing();
    if (!inGroup(rule, tcp, outgoing)) return std::nullopt;
    std::uint32_t first = std::max<std::uint32_t>(from, rule.firstPort);
    for (bool moved = true; moved;) {
        if (first > rule.lastPort) return std::nullopt;
        moved = false;
        std::uint32_t last = rule.lastPort;
        for (std::size_t p = 0; p < end; ++p) {
            const ForwardingRule& other = rules[p];
            // Ranges apart from [first, last] first: the cheap test, and most rules.
            if (other.lastPort < first || other.firstPort > last) continue;
            if (p == position || !inGroup(other, tcp, outgoing) || !blocks(p)) continue;
            if (other.firstPort <= first) {
                first = std::uint32_t{other.lastPort} + 1;
                moved = true;
                if (first > rule.lastPort) return std::nullopt;
            } else {
                last = std::uint32_t{other.firstPort} - 1;
            }
        }
        if (!moved)
            return PortSpan{static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
    }
    return std::nullopt;
}

// ruleForConnection, for a connection from origin, or one that every rule
// takes by its options when there is none.
std::optional<std::size_t> takerOf(const RuleSet& rules, bool tcp, bool outgoing,
                                   std::uint16_t port, const ConnectionOrigin* origin) {
    std::optional<std::size_t> firstIdentity;
    for (std::size_t p = 0; p < rules.size(); ++p) {
        const ForwardingRule& rule = rules[p];
        if (!inGroup(rule, tcp, outgoing) || !holds(rule, port)) continue;
        if (!admits(rules, p, origin)) continue;
        if (movesConnections(rules, p)) return p;
        if (!firstIdentity) firstIdentity = p;
    }
    return firstIdentity;
}

void appendPorts(std::string& text, const TakenPorts& ports) {
    text += std::to_string(ports.firstPort);
    if (ports.lastPort != ports.firstPort) text += " - " + std::to_string(ports.lastPort);
}

}  // namespace

std::optional<std::size_t> ruleForConnection(const RuleSet& rules, bool tcp, bool outgoing,
                                             std::uint16_t port) {
    return takerOf(rules, tcp, outgoing, port, nullptr);
}

std::optional<std::size_t> ruleForConnection(const RuleSet& rules, bool tcp, bool outgoing,
                                             std::uint16_t port, const ConnectionOrigin& origin) {
    return takerOf(rules, tcp, outgoing, port, &origin);
}

std::optional<PortSpan> nextTakenPorts(const RuleSet& rules, std::size_t position,
                                       std::uint32_t from) {
    if (position >= rules.size()) return std::nullopt;
    // A translating rule gives way to the earlier translating ones; an
    // identity rule to every translating one and to the earlier identity ones.
    const bool translating = movesConnections(rules, position);
    if (translating) {
        return nextUnblocked(rules, position, from, position, [&](std::size_t p) {
            return movesConnections(rules, p) && covers(rules, p, position);
        });
    }
    return nextUnblocked(rules, position, from, rules.size(), [&](std::size_t p) {
        return (movesConnections(rules, p) || p < position) && covers(rules, p, position);
    });
}

std::optional<PortSpan> nextReflectedPorts(const RuleSet& rules, std::size_t position,
                                           std::uint32_t from) {
    if (position >= rules.size() || !rules[position].isReflecting()) return std::nullopt;
    return nextUnblocked(rules, position, from, position, [&](std::size_t p) {
        return rules[p].isReflecting() && covers(rules, p, position);
    });
}

std::vector<Shadowing> findShadowedRules(const RuleSet& rules) {
    std::vector<RuleState> states(rules.size());
    for (const bool tcp : {true, false}) {
        for (const bool outgoing : {true, false}) findInGroup(rules, tcp, outgoing, states);
    }
    std::vector<Shadowing> shadowed;
    for (std::size_t p = 0; p < rules.size(); ++p) {
        RuleState& state = states[p];
        if (!state.inGroup || state.taken.empty()) continue;
        // With some ports taken, a rule that was never an owner has lost its whole range.
        shadowed.push_back({p, !state.reached, std::move(state.taken)});
    }
    return shadowed;
}

RuleLookup::RuleLookup(const RuleSet& rules, bool tcp) : tcp_(tcp) {
    if (narrowsConnections(rules, tableOf(tcp))) narrowed_ = std::make_shared<RuleSet>(rules);
    for (const bool outgoing : {true, false}) {
        std::vector<std::uint32_t>& byPort = byPort_[outgoing ? 0 : 1];
        byPort.assign(std::size_t{65536}, 0);
        sweepGroup(rules, tcp, outgoing,
                   [&](std::uint16_t first, std::uint16_t last, const ActiveRules& active) {
                       const std::size_t owner = active.owner();
                       ids_.push_back(rules[owner].ruleId);
                       targets_.push_back(rules[owner].isReflecting() ? std::nullopt
                                                                      : rules.addressAt(owner));
                       const auto entry = static_cast<std::uint32_t>(ids_.size());
                       std::fill(byPort.begin() + first, byPort.begin() + last + 1, entry);
                   });
    }
}

std::optional<std::uint32_t> RuleLookup::ruleNumber(bool outgoing, std::uint16_t port) const {
    const std::vector<std::uint32_t>& byPort = byPort_[outgoing ? 0 : 1];
    // The table is empty in a default-constructed lookup, so this test must come before the
    // indexing.
    if (byPort.empty() || byPort[port] == 0) return std::nullopt;
    return ids_[byPort[port] - 1];
}

std::optional<std::uint32_t> RuleLookup::ruleNumber(bool outgoing, std::uint16_t port,
                                                    const ConnectionOrigin& origin) const {
    if (!narrowed_) return ruleNumber(outgoing, port);
    const std::optional<std::size_t> taker =
        ruleForConnection(*narrowed_, tcp_, outgoing, port, origin);
    if (!taker) return std::nullopt;
    return (*narrowed_)[*taker].ruleId;
}

std::optional<rules::TargetAddress> RuleLookup::targetAddress(
    bool outgoing, std::uint16_t port, const ConnectionOrigin& origin) const {
    if (!narrowed_) return targetAddress(outgoing, port);
    const std::optional<std::size_t> taker =
        ruleForConnection(*narrowed_, tcp_, outgoing, port, origin);
    if (!taker || (*narrowed_)[*taker].isReflecting()) return std::nullopt;
    return narrowed_->addressAt(*taker);
}

std::optional<rules::TargetAddress> RuleLookup::targetAddress(bool outgoing,
                                                              std::uint16_t port) const {
    const std::vector<std::uint32_t>& byPort = byPort_[outgoing ? 0 : 1];
    if (byPort.empty() || byPort[port] == 0) return std::nullopt;
    return targets_[byPort[port] - 1];
}

std::string takenPortsText(const RuleSet& rules, const Shadowing& shadowing) {
    // The takers in the order their first ports come, each with all its ports.
    std::vector<std::size_t> takers;
    for (const TakenPorts& ports : shadowing.taken) {
        if (std::find(takers.begin(), takers.end(), ports.taker) == takers.end())
            takers.push_back(ports.taker);
    }
    std::string text;
    for (const std::size_t taker : takers) {
        if (!text.empty()) text += "; ";
        // One taker's ports need not be adjacent in the list, as another taker's may lie between
        // them, so they are gathered here.
        std::vector<TakenPorts> pieces;
        for (const TakenPorts& ports : shadowing.taken) {
            if (ports.taker == taker) pieces.push_back(ports);
        }
        const bool onePort = pieces.size() == 1 && pieces[0].firstPort == pieces[0].lastPort;
        text += "rule " + std::to_string(rules[taker].ruleId) +
                (onePort ? " takes port " : " takes ports ");
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            if (k > 0) text += ", ";
            appendPorts(text, pieces[k]);
        }
    }
    return text;
}

}  // namespace kestrun::compiler
