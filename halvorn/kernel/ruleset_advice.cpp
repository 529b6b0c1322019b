/*
 * Walks the chains of other tables rule by rule and sums up what each filter base chain accepts on
 * the way and how it ends. verdictsOf indexes the chains by family, table and name, then runs one
 * Walk from each chain with a hook. The walk adds accepts to the ChainVerdict it refers to and
 * returns only the ending. ChainVerdict::accepts later answers for single ports from that summary.
 * The index points into the caller's vector, which must not change during the call.
 */
#include "halvorn/kernel/ruleset_advice.h"

#include <algorithm>
#include <map>

#include "halvorn/kernel/watch_rules.h"

namespace halvorn {
namespace {

// How deep jumps are followed.
constexpr int kJumpDepth = 8;

using Verdict = AdviceRule::Verdict;
using ChainsByName = std::map<std::pair<std::string, std::string>, const AdviceChain*>;

// Joins table and family so that a jump finds only chains of its own table: table "t" of family 1
// gives "t\n1".
std::pair<std::string, std::string> keyOf(const AdviceChain& chain, const std::string& name) {
    return {chain.table + "\n" + std::to_string(chain.family), name};
}

// What a walk through a chain's rules came to.
enum class End { Nothing, Accepted, Dropped, Rejected };

struct Walk {
    const ChainsByName& chains;
    ChainVerdict& verdict;

    End run(const AdviceChain& chain, int depth) {
        for (const AdviceRule& rule : chain.rules) {
            if (rule.verdict == Verdict::None) continue;  // it goes on to the next rule
            if (rule.unconditional) {
                if (rule.verdict == Verdict::Accept) return End::Accepted;
                if (rule.verdict == Verdict::Drop) return End::Dropped;
                if (rule.verdict == Verdict::Reject) return End::Rejected;
                if (rule.verdict == Verdict::Return) return End::Nothing;
                const auto target = chains.find(keyOf(chain, rule.target));
                // A target that is missing or lies too deep is passed over as if the rule were
                // absent. The depth limit also ends the walk when chains jump in a circle.
                if (target == chains.end() || depth >= kJumpDepth) continue;
                const End inner = run(*target->second, depth + 1);
                // A goto does not come back, so an inner End::Nothing ends this chain too; after a
                // jump the walk resumes at the next rule.
                if (inner != End::Nothing || rule.verdict == Verdict::Goto) return inner;
                continue;
            }
            if (rule.verdict != Verdict::Accept) continue;
            const RuleMatches& m = rule.matches;
            // An accept that holds only for established connections does not let the first packet
            // through, so it is not counted.
            if (!m.understood || !m.newOnesToo) continue;
            if (m.loopbackIn || m.loopbackOut) {
                // iif on input, oif on postrouting. Not on output: the
                // device there is the one the connection was routed to
                // before the NAT sent it to this computer.
                const bool fits = verdict.hook == kHookInput ? m.loopbackIn && !m.loopbackOut
                                  : verdict.hook == kHookPostrouting
                                      ? m.loopbackOut && !m.loopbackIn
                                      : false;
                if (fits && m.onlyInterface()) verdict.acceptsLoopback = true;
                continue;
            }
            if (m.translated) {
                if (m.protocols[0] && m.protocols[1]) verdict.acceptsTranslated = true;
                continue;
            }
            for (const int p : {0, 1}) {
                // A protocol without a port, as in `meta l4proto tcp accept`, adds nothing.
                if (!m.protocols[p] || !m.ports[p]) continue;
                auto& accepted = verdict.acceptedPorts[static_cast<std::size_t>(p)];
                accepted.insert(accepted.end(), m.ports[p]->begin(), m.ports[p]->end());
            }
        }
        return End::Nothing;
    }
};

// Joins ranges that overlap or touch: 80-90, 85-100 and 101-101 become 80-101. After a range
// ending at 65535 the sum is 65536, so whatever follows still joins it.
PortRanges merged(PortRanges ranges) {
    std::sort(ranges.begin(), ranges.end());
    PortRanges out;
    for (const auto& range : ranges) {
        if (!out.empty() && range.first <= static_cast<unsigned>(out.back().second) + 1) {
            out.back().second = std::max(out.back().second, range.second);
        } else {
            out.push_back(range);
        }
    }
    return out;
}

}  // namespace

bool ChainVerdict::accepts(Table t, std::uint16_t port, bool loopback) const {
    if (acceptsTranslated || (loopback && acceptsLoopback)) return true;
    for (const auto& [first, last] : acceptedPorts[t == Table::Tcp ? 0 : 1]) {
        if (port >= first && port <= last) return true;
    }
    return false;
}

bool ownTable(std::uint8_t family, std::string_view table) {
    return family == kFamilyInet &&
           (table == kNftTable || table == kWatchTable || table == "halvorn_counts");
}

std::vector<ChainVerdict> verdictsOf(const std::vector<AdviceChain>& chains) {
    ChainsByName byName;
    // Chains without a hook go in as well, since jumps lead to them.
    for (const AdviceChain& chain : chains) byName[keyOf(chain, chain.name)] = &chain;
    std::vector<ChainVerdict> verdicts;
    for (const AdviceChain& chain : chains) {
        if (ownTable(chain.family, chain.table) || chain.filterHook == 0) continue;
        ChainVerdict verdict{chain.family, chain.table, chain.name, chain.filterHook,
                             {},           false,       false,      {}};
        const End end = Walk{byName, verdict}.run(chain, 0);
        // The policy counts only when the walk reached the end without a final verdict; an
        // unconditional accept overrides a drop policy.
        verdict.drops = end == End::Dropped                       ? "a final drop"
                        : end == End::Rejected                    ? "a final reject"
                        : end == End::Nothing && chain.policyDrop ? "policy drop"
                                                                  : "";
        for (auto& ports : verdict.acceptedPorts) ports = merged(std::move(ports));
        verdicts.push_back(std::move(verdict));
    }
    return verdicts;
}

}  // namespace halvorn
