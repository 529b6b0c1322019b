#include "halvorn/kernel/ruleset_advice.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "halvorn/kernel/nft_listing.h"
#include "halvorn/kernel/watch_rules.h"

namespace halvorn {
namespace {

using listing::kFamilyInet;
using listing::kFamilyIpv4;
using listing::kFamilyIpv6;
using listing::Matches;
using listing::matchesOf;
using listing::Ranges;
using listing::ruleWords;
using listing::words;

// How deep jumps are followed.
constexpr int kJumpDepth = 8;

std::optional<std::uint8_t> familyOf(const std::string& word) {
    if (word == "ip") return kFamilyIpv4;
    if (word == "ip6") return kFamilyIpv6;
    if (word == "inet") return kFamilyInet;
    return std::nullopt;
}

struct ParsedChain {
    std::uint8_t family = 0;
    std::string table;
    std::string name;
    std::string hook;  // empty for a regular chain
    std::string type;
    bool policyDrop = false;
    std::vector<std::string> rules;
};

// What a walk through a chain's rules came to.
enum class End { Nothing, Accepted, Dropped, Rejected };

struct Walk {
    const std::map<std::pair<std::string, std::string>, const ParsedChain*>& chains;
    ChainVerdict& verdict;

    End run(const ParsedChain& chain, int depth) {
        for (const std::string& rule : chain.rules) {
            const std::vector<std::string> w = ruleWords(rule);
            if (w.empty()) continue;
            std::size_t verdictAt = w.size();
            std::string kind;
            if (w.back() == "accept" || w.back() == "drop" || w.back() == "return") {
                verdictAt = w.size() - 1;
                kind = w.back();
            } else if (w.size() >= 2 && (w[w.size() - 2] == "jump" || w[w.size() - 2] == "goto")) {
                verdictAt = w.size() - 2;
                kind = w[w.size() - 2];
            } else if (const auto at = std::find(w.begin(), w.end(), "reject"); at != w.end()) {
                verdictAt = static_cast<std::size_t>(at - w.begin());
                kind = "reject";
            } else {
                continue;  // no verdict: it goes on to the next rule
            }
            const bool unconditional = verdictAt == 0;
            if (unconditional) {
                if (kind == "accept") return End::Accepted;
                if (kind == "drop") return End::Dropped;
                if (kind == "reject") return End::Rejected;
                if (kind == "return") return End::Nothing;
                const auto target =
                    chains.find({chain.table + "\n" + std::to_string(chain.family), w.back()});
                if (target == chains.end() || depth >= kJumpDepth) continue;
                const End inner = run(*target->second, depth + 1);
                if (inner != End::Nothing || kind == "goto") return inner;
                continue;
            }
            if (kind != "accept") continue;
            const Matches m = matchesOf(w, verdictAt);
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
                if (!m.protocols[p] || !m.ports[p]) continue;
                auto& accepted = verdict.acceptedPorts[static_cast<std::size_t>(p)];
                accepted.insert(accepted.end(), m.ports[p]->begin(), m.ports[p]->end());
            }
        }
        return End::Nothing;
    }
};

Ranges merged(Ranges ranges) {
    std::sort(ranges.begin(), ranges.end());
    Ranges out;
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

std::vector<ChainVerdict> readChains(const std::string& listing) {
    std::vector<ParsedChain> parsed;
    std::istringstream lines(listing);
    std::uint8_t family = 0;  // 0: not in a table of a family that filters IP
    std::string table;
    bool inChain = false;
    for (std::string line; std::getline(lines, line);) {
        std::size_t tabs = 0;
        while (tabs < line.size() && line[tabs] == '\t') ++tabs;
        const std::string text = line.substr(tabs);
        const std::vector<std::string> w = words(text);
        if (w.empty()) continue;  // nft puts an empty line between chains
        if (tabs == 0) {
            inChain = false;
            family = 0;
            if (w.size() == 4 && w[0] == "table" && w[3] == "{") {
                family = familyOf(w[1]).value_or(0);
                table = w[2];
            }
            continue;
        }
        if (family == 0) continue;
        if (tabs == 1) {
            inChain = w.size() == 3 && w[0] == "chain" && w[2] == "{";
            if (inChain) parsed.push_back({family, table, w[1], {}, {}, false, {}});
            continue;
        }
        if (!inChain || tabs != 2 || w.empty()) continue;
        ParsedChain& chain = parsed.back();
        if (w[0] == "type" && chain.rules.empty() && chain.hook.empty()) {
            for (std::size_t i = 0; i + 1 < w.size(); ++i) {
                if (w[i] == "type") chain.type = w[i + 1];
                if (w[i] == "hook") chain.hook = w[i + 1];
                if (w[i] == "policy") chain.policyDrop = w[i + 1].rfind("drop", 0) == 0;
            }
            continue;
        }
        chain.rules.push_back(text);
    }

    std::map<std::pair<std::string, std::string>, const ParsedChain*> byName;
    for (const ParsedChain& chain : parsed)
        byName[{chain.table + "\n" + std::to_string(chain.family), chain.name}] = &chain;
    std::vector<ChainVerdict> verdicts;
    for (const ParsedChain& chain : parsed) {
        const bool ours = chain.family == kFamilyInet &&
                          (chain.table == kNftTable || chain.table == kWatchTable ||
                           chain.table == "halvorn_counts");
        if (ours || chain.type != "filter") continue;
        const std::uint8_t hook = chain.hook == "input"         ? kHookInput
                                  : chain.hook == "forward"     ? kHookForward
                                  : chain.hook == "output"      ? kHookOutput
                                  : chain.hook == "postrouting" ? kHookPostrouting
                                                                : 0;
        if (hook == 0) continue;
        ChainVerdict verdict{chain.family, chain.table, chain.name, hook, {}, false, false, {}};
        const End end = Walk{byName, verdict}.run(chain, 0);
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
