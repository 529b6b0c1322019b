#include "support/nft_listing_text.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace halvorn::listing {
namespace {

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

bool isLoopback(std::string name) {
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    return name == "lo";
}

}  // namespace

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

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

}  // namespace halvorn::listing

namespace halvorn {
namespace {

using listing::matchesOf;
using listing::ruleWords;
using listing::words;
using Verdict = AdviceRule::Verdict;

std::optional<std::uint8_t> familyOf(const std::string& word) {
    if (word == "ip") return kFamilyIpv4;
    if (word == "ip6") return kFamilyIpv6;
    if (word == "inet") return kFamilyInet;
    return std::nullopt;
}

// A listed rule: its verdict is its last word (or the two of a jump or
// goto), or a reject among its words.
AdviceRule ruleOf(const std::string& text) {
    AdviceRule rule;
    const std::vector<std::string> w = ruleWords(text);
    if (w.empty()) return rule;
    std::size_t verdictAt = w.size();
    if (w.back() == "accept" || w.back() == "drop" || w.back() == "return") {
        verdictAt = w.size() - 1;
        rule.verdict = w.back() == "accept" ? Verdict::Accept
                       : w.back() == "drop" ? Verdict::Drop
                                            : Verdict::Return;
    } else if (w.size() >= 2 && (w[w.size() - 2] == "jump" || w[w.size() - 2] == "goto")) {
        verdictAt = w.size() - 2;
        rule.verdict = w[w.size() - 2] == "jump" ? Verdict::Jump : Verdict::Goto;
        rule.target = w.back();
    } else if (const auto at = std::find(w.begin(), w.end(), "reject"); at != w.end()) {
        verdictAt = static_cast<std::size_t>(at - w.begin());
        rule.verdict = Verdict::Reject;
    } else {
        return rule;
    }
    rule.unconditional = verdictAt == 0;
    if (!rule.unconditional) rule.matches = matchesOf(w, verdictAt);
    return rule;
}

std::uint8_t hookOf(const std::string& type, const std::string& hook) {
    if (type != "filter") return 0;
    return hook == "input"         ? kHookInput
           : hook == "forward"     ? kHookForward
           : hook == "output"      ? kHookOutput
           : hook == "postrouting" ? kHookPostrouting
                                   : 0;
}

}  // namespace

std::vector<ChainVerdict> readChains(const std::string& listing) {
    std::vector<AdviceChain> chains;
    std::istringstream lines(listing);
    std::uint8_t family = 0;  // 0: not in a table of a family that filters IP
    std::string table;
    bool inChain = false;
    bool typed = false;  // the chain's type line was read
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
            if (inChain) chains.push_back({family, table, w[1], 0, false, {}});
            typed = false;
            continue;
        }
        if (!inChain || tabs != 2) continue;
        AdviceChain& chain = chains.back();
        if (w[0] == "type" && chain.rules.empty() && !typed) {
            std::string type;
            std::string hook;
            for (std::size_t i = 0; i + 1 < w.size(); ++i) {
                if (w[i] == "type") type = w[i + 1];
                if (w[i] == "hook") hook = w[i + 1];
                if (w[i] == "policy") chain.policyDrop = w[i + 1].rfind("drop", 0) == 0;
            }
            chain.filterHook = hookOf(type, hook);
            typed = !hook.empty();
            continue;
        }
        chain.rules.push_back(ruleOf(text));
    }
    return verdictsOf(chains);
}

}  // namespace halvorn
