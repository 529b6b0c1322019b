// The words of an nft listing (`nft list ruleset`), as the advice on other
// firewalls reads them (ruleset_advice.h).
//
// The families as the listing names them, a rule's words without what
// matches nothing (its comment and counters), and what the matches before a
// rule's verdict ask of a packet, as far as the advice understands them.
// Pure functions of the text they are given; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvorn::listing {

constexpr std::uint8_t kFamilyInet = 1;
constexpr std::uint8_t kFamilyIpv4 = 2;
constexpr std::uint8_t kFamilyIpv6 = 10;

using Ranges = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

// The words of a line, as the spaces part them.
std::vector<std::string> words(const std::string& text);

// A rule without its comment and counters, which match nothing.
std::vector<std::string> ruleWords(std::string rule);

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

// What the words w[0, end) (the matches before a rule's verdict) ask.
Matches matchesOf(const std::vector<std::string>& w, std::size_t end);

}  // namespace halvorn::listing
