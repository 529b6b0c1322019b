/*
 * Replays the expressions of one nftables rule on a small model of the registers to learn what the
 * rule asks of a packet. A meta, ct or payload load notes what a register now holds; a later cmp,
 * range, lookup or bitwise finds that note and turns its constant into a field of RuleMatches. The
 * expressions must therefore be read in rule order. The first one that cannot be followed clears
 * `understood` for the whole rule, and later ones are no longer interpreted. adviceRuleOf drives
 * this and picks out the verdict on the way.
 */
#include "halvorn/kernel/ruleset_rules.h"

#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_tables.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>

namespace halvorn {
namespace {

using Verdict = AdviceRule::Verdict;

// This is a bit of the ct state mask, not the enum value: IP_CT_NEW is 2, and its bit is 1 << 3,
// or 8.
constexpr std::uint32_t kStateNew = NF_CT_STATE_BIT(IP_CT_NEW);

// What a register was loaded with.
enum class Load : std::uint8_t {
    L4proto,  // meta l4proto, ip protocol, ip6 nexthdr
    Nfproto,  // meta nfproto
    Iif,      // meta iif, oif (by index)
    Oif,
    Iifname,  // meta iifname, oifname
    Oifname,
    CtState,
    CtStatus,
    Dport,  // the transport header's destination port
};

// What one register holds, and where. `mask` and `lower` carry the progress of a match that takes
// several expressions.
struct Register {
    std::uint32_t first = 0;  // in 32-bit words
    std::uint32_t words = 1;
    Load load = Load::L4proto;
    std::optional<std::uint32_t> mask;   // a bitwise's, host order
    std::optional<std::uint16_t> lower;  // a cmp gte's, waiting for its lte
};

// NFT_REG_1..4 hold 16 bytes, NFT_REG32_00.. 4 each; the same space.
std::optional<std::uint32_t> wordOf(std::uint32_t reg) {
    // NFT_REG_2 starts at word 4, the same place as NFT_REG32_04, so either name finds the same
    // load. The verdict register is in neither range and gives nothing.
    if (reg >= NFT_REG_1 && reg <= NFT_REG_4) return (reg - NFT_REG_1) * 4;
    if (reg >= NFT_REG32_00 && reg <= NFT_REG32_15) return reg - NFT_REG32_00;
    return std::nullopt;
}

// For values the kernel keeps in host byte order. Data shorter than four bytes leaves the rest
// zero; longer data is cut.
std::uint32_t hostU32(const std::vector<std::uint8_t>& data) {
    std::uint32_t value = 0;
    std::memcpy(&value, data.data(), std::min<std::size_t>(data.size(), sizeof value));
    return value;
}

// Ports are in network byte order: the bytes 0x1f 0x90 give 8080.
std::optional<std::uint16_t> portOf(const std::vector<std::uint8_t>& data) {
    if (data.size() != 2) return std::nullopt;
    return static_cast<std::uint16_t>(data[0] << 8 | data[1]);
}

// Also true for empty data, so bitwise() takes an absent xor value as no change.
bool allZero(const std::vector<std::uint8_t>& data) {
    return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
}

// "lo" and its terminating zero: the name itself, not a wildcard.
bool isLoopbackName(const std::vector<std::uint8_t>& data) {
    return data.size() >= 3 && data[0] == 'l' && data[1] == 'o' &&
           allZero(std::vector<std::uint8_t>(data.begin() + 2, data.end()));
}

// The port ranges of a set of ports; nothing when a key is not a port.
std::optional<PortRanges> portsOf(const RulesetSet& set) {
    PortRanges ranges;
    if ((set.flags & NFT_SET_INTERVAL) == 0) {
        for (const RulesetElement& e : set.elements) {
            const auto first = portOf(e.key);
            const auto last = e.keyEnd.empty() ? first : portOf(e.keyEnd);
            if (!first || !last || *first > *last) return std::nullopt;
            ranges.emplace_back(*first, *last);
        }
        return ranges;
    }
    // [port, ends]: an end sorts before a start at the same port.
    std::vector<std::pair<std::uint32_t, const RulesetElement*>> sorted;
    for (const RulesetElement& e : set.elements) {
        const auto port = portOf(e.key);
        if (!port) return std::nullopt;
        const bool end = (e.flags & NFT_SET_ELEM_INTERVAL_END) != 0;
        // Doubling the port frees the low bit to put ends before starts. With 80-89 followed by
        // 90-99, the end at 90 sorts as 180 and the start at 90 as 181, so the first range closes
        // before the second opens.
        sorted.emplace_back(static_cast<std::uint32_t>(*port) * 2 + (end ? 0 : 1), &e);
    }
    std::sort(sorted.begin(), sorted.end());
    bool open = false;
    std::uint16_t start = 0;
    for (const auto& [order, e] : sorted) {
        const auto port = static_cast<std::uint16_t>(order / 2);
        if ((order & 1) == 0) {  // the port after a range
            // An end element names the first port outside the range: start 80 and end 90 give
            // 80-89. An end with no open range adds nothing.
            if (open && port > start) ranges.emplace_back(start, port - 1);
            open = false;
        } else if (!e->keyEnd.empty()) {
            const auto last = portOf(e->keyEnd);
            if (!last || *last < port) return std::nullopt;
            ranges.emplace_back(port, *last);
        } else {
            open = true;
            start = port;
        }
    }
    // A range up to the last port has no end element, as 65536 is not a port, so it is closed
    // here.
    if (open) ranges.emplace_back(start, 65535);
    return ranges;
}

// State for a single rule. adviceRuleOf makes a new one each time, because neither registers nor
// matches carry over from rule to rule.
struct RuleReader {
    const Ruleset& ruleset;
    std::uint8_t family;
    const std::string& table;
    std::uint32_t loopbackIndex;

    std::vector<Register> registers;
    RuleMatches m;
    // Set by a `meta nfproto` match; an inet table needs it to tell which network header a payload
    // load reads.
    std::optional<std::uint8_t> nfproto;

    // Finds a load only by its first word; null makes the callers give up on the rule. The pointer
    // holds until the next load(), which changes the vector.
    Register* find(const std::optional<std::uint32_t>& reg) {
        const auto word = reg ? wordOf(*reg) : std::nullopt;
        if (!word) return nullptr;
        for (Register& r : registers) {
            if (r.first == *word) return &r;
        }
        return nullptr;
    }

    bool load(const std::optional<std::uint32_t>& reg, Load what, std::uint32_t bytes) {
        const auto word = reg ? wordOf(*reg) : std::nullopt;
        if (!word) return false;
        const std::uint32_t words = std::max<std::uint32_t>(1, (bytes + 3) / 4);
        // A load overwrites what was there, so each older entry sharing a word with it must go. An
        // interface name takes 16 bytes: loaded at word 0, it forgets words 0 to 3.
        std::erase_if(registers, [&](const Register& r) {
            return r.first < *word + words && *word < r.first + r.words;
        });
        registers.push_back({*word, words, what, std::nullopt, std::nullopt});
        return true;
    }

    // Narrows instead of setting: tcp and then udp leaves both false, and so does any other
    // protocol. The walk then records nothing for the rule.
    void protocolIs(std::uint8_t protocol) {
        m.protocols[0] = m.protocols[0] && protocol == IPPROTO_TCP;
        m.protocols[1] = m.protocols[1] && protocol == IPPROTO_UDP;
    }

    void loopback(const Register& r) {
        (r.load == Load::Iif || r.load == Load::Iifname ? m.loopbackIn : m.loopbackOut) = true;
    }

    // A port match does not say which protocol it is for, so both get the ranges; the walk skips
    // the one that m.protocols rules out.
    void portsAre(const PortRanges& ranges) {
        for (auto& ports : m.ports) ports = ranges;
    }

    // Returns false for a load the advice has no use for. The check on sreg keeps out expressions
    // that write a value, such as `meta mark set`.
    bool loadOf(const RulesetExpr& x) {
        if (x.name == "meta" && x.dreg && !x.sreg) {
            switch (x.key) {
                case NFT_META_L4PROTO:
                    return load(x.dreg, Load::L4proto, 1);
                case NFT_META_NFPROTO:
                    return load(x.dreg, Load::Nfproto, 1);
                case NFT_META_IIF:
                    return load(x.dreg, Load::Iif, 4);
                case NFT_META_OIF:
                    return load(x.dreg, Load::Oif, 4);
                case NFT_META_IIFNAME:
                    return load(x.dreg, Load::Iifname, IFNAMSIZ);
                case NFT_META_OIFNAME:
                    return load(x.dreg, Load::Oifname, IFNAMSIZ);
                default:
                    return false;
            }
        }
        if (x.name == "ct" && x.dreg && !x.sreg && x.flags == 0) {
            if (x.key == NFT_CT_STATE) return load(x.dreg, Load::CtState, 4);
            if (x.key == NFT_CT_STATUS) return load(x.dreg, Load::CtStatus, 4);
            return false;
        }
        if (x.name == "payload" && x.dreg && !x.sreg) {
            // Bytes 2 and 3 are the destination port in TCP and UDP headers alike.
            if (x.base == NFT_PAYLOAD_TRANSPORT_HEADER && x.offset == 2 && x.length == 2)
                return load(x.dreg, Load::Dport, 2);
            // The protocol is byte 9 of an IPv4 header but byte 6 of an IPv6 one, so the family
            // must be known before the offset means anything.
            const bool ipv4 = family == NFPROTO_IPV4 || nfproto == NFPROTO_IPV4;
            const bool ipv6 = family == NFPROTO_IPV6 || nfproto == NFPROTO_IPV6;
            if (x.base == NFT_PAYLOAD_NETWORK_HEADER && x.length == 1 &&
                ((ipv4 && x.offset == 9) || (ipv6 && x.offset == 6)))
                return load(x.dreg, Load::L4proto, 1);
            return false;
        }
        return false;
    }

    // Takes only a single mask, applied in place to a ct value, and keeps it for cmp() to
    // interpret. An xor or a second mask is turned down.
    bool bitwise(const RulesetExpr& x) {
        Register* r = find(x.sreg);
        if (r == nullptr || x.sreg != x.dreg || r->mask || x.op != NFT_BITWISE_BOOL ||
            x.data.size() != 4 || !allZero(x.dataTo) ||
            (r->load != Load::CtState && r->load != Load::CtStatus))
            return false;
        r->mask = hostU32(x.data);
        return true;
    }

    bool cmp(const RulesetExpr& x) {
        Register* r = find(x.sreg);
        if (r == nullptr || x.data.empty()) return false;
        const bool eq = x.op == NFT_CMP_EQ;
        switch (r->load) {
            case Load::L4proto:
                if (r->mask || !eq) return false;
                protocolIs(x.data[0]);
                return true;
            case Load::Nfproto:
                if (!eq) return false;
                nfproto = x.data[0];
                return true;
            case Load::Iif:
            case Load::Oif:
                // A match on any interface but lo is not understood, which makes the walk pass
                // over an accept that depends on it.
                if (!eq || x.data.size() != 4 || hostU32(x.data) != loopbackIndex) return false;
                loopback(*r);
                return true;
            case Load::Iifname:
            case Load::Oifname:
                if (!eq || !isLoopbackName(x.data)) return false;
                loopback(*r);
                return true;
            case Load::CtState:
                // A mask followed by `!= 0` holds when any masked state does. For established and
                // related the mask is 2 | 4 = 6, and 6 & 8 is 0, so new connections are left out.
                if (r->mask && x.op == NFT_CMP_NEQ && allZero(x.data)) {
                    m.newOnesToo = (*r->mask & kStateNew) != 0;
                    return true;
                }
                if (r->mask || !eq) return false;
                m.newOnesToo = (hostU32(x.data) & kStateNew) != 0;
                return true;
            case Load::CtStatus:
                // The mask must be the dnat bit alone, since a wider one could also match
                // connections whose destination was not translated.
                if (r->mask != IPS_DST_NAT || x.op != NFT_CMP_NEQ || !allZero(x.data)) return false;
                m.translated = true;
                return true;
            case Load::Dport: {
                const auto port = portOf(x.data);
                if (!port) return false;
                if (eq && !r->lower) {
                    portsAre({{*port, *port}});
                    return true;
                }
                // A range may come as two compares: `>= 8000` waits in `lower` until `<= 8010`
                // makes it 8000-8010. An upper bound without a lower one is turned down.
                if (x.op == NFT_CMP_GTE && !r->lower) {
                    r->lower = *port;
                    return true;
                }
                if (x.op != NFT_CMP_LTE || !r->lower || *r->lower > *port) return false;
                portsAre({{*r->lower, *port}});
                r->lower.reset();
                return true;
            }
        }
        return false;
    }

    bool range(const RulesetExpr& x) {
        Register* r = find(x.sreg);
        // NFT_RANGE_NEQ, which matches outside the range, is turned down, as is a register still
        // waiting for its upper bound.
        if (r == nullptr || r->load != Load::Dport || r->lower || x.op != NFT_RANGE_EQ)
            return false;
        const auto first = portOf(x.data);
        const auto last = portOf(x.dataTo);
        if (!first || !last || *first > *last) return false;
        portsAre({{*first, *last}});
        return true;
    }

    bool lookup(const RulesetExpr& x) {
        Register* r = find(x.sreg);
        // Only a set written in the rule itself, as in `{ 80, 443 }`, is followed. A named set can
        // change without the rule changing; maps, concatenations, inverted lookups and sets whose
        // elements were not read are turned down too.
        const RulesetSet* set = ruleset.findSet(family, table, x.set);
        if (r == nullptr || r->mask || r->lower || x.dreg || (x.flags & NFT_LOOKUP_F_INV) != 0 ||
            set == nullptr || !set->elementsRead || (set->flags & NFT_SET_ANONYMOUS) == 0 ||
            (set->flags & (NFT_SET_MAP | NFT_SET_CONCAT | NFT_SET_OBJECT)) != 0)
            return false;
        // Leaves out interval ends, whose key lies just past the range, and empty keys, so that
        // `holds` may read k[0].
        const auto any = [&](auto holds) {
            return std::any_of(
                set->elements.begin(), set->elements.end(), [&](const RulesetElement& e) {
                    return !e.key.empty() && (e.flags & NFT_SET_ELEM_INTERVAL_END) == 0 &&
                           holds(e.key);
                });
        };
        switch (r->load) {
            case Load::L4proto: {
                const bool tcp = any([](const auto& k) { return k[0] == IPPROTO_TCP; });
                const bool udp = any([](const auto& k) { return k[0] == IPPROTO_UDP; });
                m.protocols[0] = m.protocols[0] && tcp;
                m.protocols[1] = m.protocols[1] && udp;
                // In an interval set a protocol can lie inside a range without being a key, so
                // looking for its key settles nothing.
                return (set->flags & NFT_SET_INTERVAL) == 0;
            }
            case Load::Nfproto:
                return true;
            case Load::Iif:
            case Load::Oif:
                // One member is enough: `{ "lo", "eth0" }` lets loopback traffic through as well.
                if (!any([&](const auto& k) {
                        return k.size() == 4 && hostU32(k) == loopbackIndex;
                    }))
                    return false;
                loopback(*r);
                return true;
            case Load::Iifname:
            case Load::Oifname:
                if (!any([](const auto& k) { return isLoopbackName(k); })) return false;
                loopback(*r);
                return true;
            case Load::CtState:
                m.newOnesToo = any([](const auto& k) { return (hostU32(k) & kStateNew) != 0; });
                return true;
            case Load::CtStatus:
                if (!any([](const auto& k) { return hostU32(k) == IPS_DST_NAT; })) return false;
                m.translated = true;
                return true;
            case Load::Dport: {
                const std::optional<PortRanges> ports = portsOf(*set);
                if (!ports) return false;
                portsAre(*ports);
                return true;
            }
        }
        return false;
    }

    // Whatever is not named here is tried as a load, so an unknown expression such as limit ends
    // as false.
    bool understands(const RulesetExpr& x) {
        if (x.name == "cmp") return cmp(x);
        if (x.name == "range") return range(x);
        if (x.name == "lookup") return lookup(x);
        if (x.name == "bitwise") return bitwise(x);
        return loadOf(x);
    }
};

}  // namespace

// Counters are passed over, an immediate to the verdict register or a reject sets the verdict, and
// the rest count as matches. `tcp dport 80 accept` gives Accept with tcp and 80-80, not
// unconditional; a bare `drop` gives Drop, unconditional.
AdviceRule adviceRuleOf(const RulesetRule& rule, const Ruleset& ruleset, std::uint8_t family,
                        const std::string& table, std::uint32_t loopbackIndex) {
    AdviceRule advice;
    RuleReader reader{ruleset, family, table, loopbackIndex, {}, {}, std::nullopt};
    bool matches = false;
    for (const RulesetExpr& x : rule.exprs) {
        if (x.name == "counter") continue;
        if (x.name == "immediate" && x.dreg == NFT_REG_VERDICT && x.verdict) {
            switch (*x.verdict) {
                case NF_ACCEPT:
                    advice.verdict = Verdict::Accept;
                    break;
                case NF_DROP:
                    advice.verdict = Verdict::Drop;
                    break;
                case NFT_RETURN:
                    advice.verdict = Verdict::Return;
                    break;
                case NFT_JUMP:
                    advice.verdict = Verdict::Jump;
                    break;
                case NFT_GOTO:
                    advice.verdict = Verdict::Goto;
                    break;
                // Other verdicts, such as continue or queue, are taken as going on to the next
                // rule.
                default:
                    advice.verdict = Verdict::None;
                    break;
            }
            advice.target = x.chain;
            continue;
        }
        if (x.name == "reject") {
            advice.verdict = Verdict::Reject;
            continue;
        }
        // Set before the expression is interpreted, so one that is not understood still makes the
        // rule conditional.
        matches = true;
        if (reader.m.understood && !reader.understands(x)) reader.m.understood = false;
    }
    for (const Register& r : reader.registers) {
        if (r.lower) reader.m.understood = false;  // a gte without its lte
    }
    advice.unconditional = !matches;
    advice.matches = reader.m;
    return advice;
}

}  // namespace halvorn
