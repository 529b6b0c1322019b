#include "halvorn/kernel/ruleset_advice.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "halvorn/kernel/watch_rules.h"

namespace halvorn {
namespace {

constexpr std::uint8_t kFamilyInet = 1;
constexpr std::uint8_t kFamilyIpv4 = 2;
constexpr std::uint8_t kFamilyIpv6 = 10;
// How deep jumps are followed.
constexpr int kJumpDepth = 8;

using Ranges = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

std::optional<std::uint8_t> familyOf(const std::string& word) {
    if (word == "ip") return kFamilyIpv4;
    if (word == "ip6") return kFamilyIpv6;
    if (word == "inet") return kFamilyInet;
    return std::nullopt;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// A rule without its comment and counters, which match nothing.
std::vector<std::string> ruleWords(std::string rule) {
    if (const std::size_t at = rule.find(" comment \""); at != std::string::npos) rule.erase(at);
    if (rule.rfind("comment \"", 0) == 0) rule.clear();
    std::vector<std::string> all = words(rule);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == "counter") {
            // `counter packets N bytes M`
            if (i + 4 < all.size() && all[i + 1] == "packets") i += 4;
            continue;
        }
        kept.push_back(all[i]);
    }
    return kept;
}

std::optional<std::uint16_t> portOf(const std::string& word) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "80", "80-90": one range.
std::optional<std::pair<std::uint16_t, std::uint16_t>> rangeOf(std::string word) {
    if (!word.empty() && word.back() == ',') word.pop_back();
    const std::size_t dash = word.find('-');
    if (dash == std::string::npos) {
        const auto port = portOf(word);
        if (!port) return std::nullopt;
        return std::pair{*port, *port};
    }
    const auto first = portOf(word.substr(0, dash));
    const auto last = portOf(word.substr(dash + 1));
    if (!first || !last || *first > *last) return std::nullopt;
    return std::pair{*first, *last};
}

// A port match at words[i] (after "tcp dport"): a range or `{ a, b-c }`.
// Advances i past it; nothing when it is not one of those.
std::optional<Ranges> portsAt(const std::vector<std::string>& w, std::size_t& i) {
    if (i >= w.size()) return std::nullopt;
    Ranges ranges;
    if (w[i] != "{") {
        const auto range = rangeOf(w[i]);
        if (!range) return std::nullopt;
        ++i;
        return Ranges{*range};
    }
    for (++i; i < w.size() && w[i] != "}"; ++i) {
        const auto range = rangeOf(w[i]);
        if (!range) return std::nullopt;
        ranges.push_back(*range);
    }
    if (i >= w.size()) return std::nullopt;
    ++i;
    return ranges;
}

// Skips an anonymous set or one word at w[i]; the words it covered.
std::vector<std::string> valueAt(const std::vector<std::string>& w, std::size_t& i) {
    std::vector<std::string> value;
    if (i >= w.size()) return value;
    if (w[i] != "{") {
        value.push_back(w[i++]);
        return value;
    }
    for (++i; i < w.size() && w[i] != "}"; ++i) {
        std::string word = w[i];
        if (!word.empty() && word.back() == ',') word.pop_back();
        value.push_back(word);
    }
    if (i < w.size()) ++i;
    return value;
}

struct Matches {
    bool understood = true;            // every match is one of those below
    bool translated = false;           // ct status dnat
    bool newOnesToo = true;            // no ct state, or one that holds new
    bool protocols[2] = {true, true};  // [tcp, udp]
    std::optional<Ranges> ports[2];
    bool loopbackIn = false;   // iif "lo", iifname "lo"
    bool loopbackOut = false;  // oif "lo", oifname "lo"

    // Nothing is asked but the interface.
    bool onlyInterface() const {
        return !translated && protocols[0] && protocols[1] && !ports[0] && !ports[1];
    }
};

bool isLoopback(std::string name) {
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    return name == "lo";
}

Matches matchesOf(const std::vector<std::string>& w, std::size_t end) {
    Matches m;
    for (std::size_t i = 0; i < end && m.understood;) {
        const std::string& a = w[i];
        const std::string b = i + 1 < end ? w[i + 1] : "";
        if (a == "ct" && b == "status") {
            i += 2;
            const std::vector<std::string> value = valueAt(w, i);
            m.translated = std::find(value.begin(), value.end(), "dnat") != value.end();
            m.understood = m.translated;
        } else if (a == "ct" && b == "state") {
            i += 2;
            const std::vector<std::string> value = valueAt(w, i);
            bool hasNew = false;
            for (const std::string& v : value) {
                std::istringstream parts(v);
                for (std::string part; std::getline(parts, part, ',');) hasNew |= part == "new";
            }
            m.newOnesToo = hasNew;
        } else if ((a == "meta" && b == "l4proto") || (a == "ip" && b == "protocol") ||
                   (a == "ip6" && b == "nexthdr")) {
            i += 2;
            const std::vector<std::string> value = valueAt(w, i);
            m.protocols[0] = std::find(value.begin(), value.end(), "tcp") != value.end();
            m.protocols[1] = std::find(value.begin(), value.end(), "udp") != value.end();
        } else if (a == "meta" && b == "nfproto") {
            i += 2;
            valueAt(w, i);
        } else if ((a == "iif" || a == "iifname" || a == "oif" || a == "oifname") && b != "!=") {
            // Only the loopback interface is understood: a rule for another
            // one may or may not take the connections.
            i += 1;
            const std::vector<std::string> value = valueAt(w, i);
            const bool loopback = std::any_of(value.begin(), value.end(), isLoopback);
            (a[0] == 'i' ? m.loopbackIn : m.loopbackOut) = loopback;
            m.understood = loopback;
        } else if ((a == "tcp" || a == "udp" || a == "th") && b == "dport") {
            i += 2;
            std::optional<Ranges> ports = portsAt(w, i);
            if (!ports) {
                m.understood = false;
                break;
            }
            for (const int p : {0, 1}) {
                if (a == "th" || (a == "tcp") == (p == 0))
                    m.ports[p] = ports;
                else
                    m.protocols[p] = false;
            }
        } else {
            m.understood = false;
        }
    }
    return m;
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

// Where each port of a table and direction lands after translation.
struct PortLanding {
    enum class Kind : std::uint8_t {
        None,
        ThisComputer,  // incoming, sent to this computer
        Loopback,      // outgoing, sent to this computer
        OtherIpv4,     // sent to another computer's address
        OtherIpv6,
        OtherKept,  // outgoing, to the address it was made to, of either family
    };
    Kind kind = Kind::None;
    std::uint16_t port = 0;
};

using Landings = std::vector<PortLanding>;  // one a port

void land(Landings& out, const KernelMap& map, PortLanding::Kind kind) {
    for (const FixedElement& e : map.fixed) {
        for (std::uint32_t p = e.first; p <= e.last; ++p) out[p] = {kind, e.to};
    }
    for (const PortElement& e : map.ports) out[e.port] = {kind, e.to};
}

void land(Landings& out, const std::vector<ForwardElement>& forwards) {
    for (const ForwardElement& e : forwards) {
        for (std::uint32_t p = e.first; p <= e.last; ++p) {
            out[p] = {e.target.ipv6 ? PortLanding::Kind::OtherIpv6 : PortLanding::Kind::OtherIpv4,
                      e.port(static_cast<std::uint16_t>(p))};
        }
    }
}

// [incoming, outgoing].
std::array<Landings, 2> landings(const KernelTable& table) {
    using Kind = PortLanding::Kind;
    std::array<Landings, 2> out{Landings(65536), Landings(65536)};
    land(out[0], table.inRedirect, Kind::ThisComputer);
    land(out[0], table.inForward);
    for (const FixedElement& e : table.outSame) {
        for (std::uint32_t p = e.first; p <= e.last; ++p)
            out[1][p] = {Kind::Loopback, static_cast<std::uint16_t>(p)};
    }
    land(out[1], table.outRedirect, Kind::Loopback);
    land(out[1], table.outDnat, Kind::OtherKept);
    land(out[1], table.outForward);
    return out;
}

// Whether a connection that landed so passes a chain on its hook.
bool passes(const ChainVerdict& chain, const PortLanding& landing, bool outgoing) {
    using Kind = PortLanding::Kind;
    if (landing.kind == Kind::None) return false;
    const bool toOther = landing.kind == Kind::OtherIpv4 || landing.kind == Kind::OtherIpv6 ||
                         landing.kind == Kind::OtherKept;
    if ((landing.kind == Kind::OtherIpv4 && chain.family == kFamilyIpv6) ||
        (landing.kind == Kind::OtherIpv6 && chain.family == kFamilyIpv4)) {
        return false;
    }
    switch (chain.hook) {
        case kHookInput:
            return landing.kind == Kind::ThisComputer || landing.kind == Kind::Loopback;
        case kHookForward:
            // Only an incoming connection is sent on by this computer.
            return toOther && !outgoing;
        case kHookOutput:
            return outgoing;
        case kHookPostrouting:
            return toOther || landing.kind == Kind::Loopback;
        default:
            return false;
    }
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

std::vector<Blocker> findBlockers(const std::vector<ChainVerdict>& chains,
                                  const std::vector<KernelTable>& tables,
                                  const std::vector<std::string>& legacyTables) {
    std::vector<Blocker> blockers;
    const bool anyDrops = std::any_of(chains.begin(), chains.end(),
                                      [](const ChainVerdict& c) { return !c.drops.empty(); });
    if (!anyDrops && legacyTables.empty()) return blockers;
    for (const KernelTable& table : tables) {
        const std::array<Landings, 2> landed = landings(table);
        for (const bool outgoing : {false, true}) {
            const Landings& ports = landed[outgoing ? 1 : 0];
            const auto portsWhere = [&](auto&& blocked) {
                Ranges ranges;
                for (std::uint32_t p = 0; p < ports.size(); ++p) {
                    if (!blocked(ports[p])) continue;
                    if (!ranges.empty() && ranges.back().second + 1u == p)
                        ranges.back().second = static_cast<std::uint16_t>(p);
                    else
                        ranges.emplace_back(static_cast<std::uint16_t>(p),
                                            static_cast<std::uint16_t>(p));
                }
                return ranges;
            };
            for (const ChainVerdict& chain : chains) {
                if (chain.drops.empty()) continue;
                Ranges dropped = portsWhere([&](const PortLanding& landing) {
                    const bool loopback = landing.kind == PortLanding::Kind::Loopback;
                    return passes(chain, landing, outgoing) &&
                           !chain.accepts(table.table, landing.port, loopback);
                });
                if (dropped.empty()) continue;
                blockers.push_back({chain.family, chain.hook, table.table, chain.table, chain.chain,
                                    chain.drops, std::move(dropped), outgoing});
            }
            if (!legacyTables.empty()) {
                Ranges all = portsWhere([](const PortLanding& landing) {
                    return landing.kind != PortLanding::Kind::None;
                });
                if (all.empty()) continue;
                std::string names;
                for (const std::string& name : legacyTables)
                    names += (names.empty() ? "" : ", ") + name;
                blockers.push_back(
                    {0, 0, table.table, names, "", "legacy ruleset", std::move(all), outgoing});
            }
        }
    }
    return blockers;
}

std::vector<std::string> legacyIptablesTables(const std::string& procNet) {
    std::vector<std::string> names;
    for (const char* file : {"ip_tables_names", "ip6_tables_names"}) {
        std::ifstream in(procNet + "/" + file);
        for (std::string name; std::getline(in, name);) {
            if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
    }
    return names;
}

}  // namespace halvorn
