#include "halvorn/kernel/nft_listing.h"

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
