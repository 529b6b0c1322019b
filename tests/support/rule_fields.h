// Rules for tests, written as the fields that matter:
//   rule({.outgoing = true, .first = 5000, .last = 5009, .to = 6000, .single = false})
#pragma once

#include <cstdint>

#include "rules/forwarding_rule.h"

namespace kestrun::testing {

struct RuleFields {
    bool tcp = true;
    bool outgoing = false;
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    std::uint16_t to = 0;
    bool single = true;
    bool reflection = false;
    bool enabled = true;
    std::uint32_t id = 1;
};

inline rules::ForwardingRule rule(RuleFields s) {
    rules::ForwardingRule r;
    r.ruleId = s.id;
    r.enabled = s.enabled ? 1 : 0;
    r.isTcp = s.tcp ? 1 : 0;
    r.firstPort = s.first;
    r.lastPort = s.last;
    r.translateFirstPort = s.to;
    r.singlePort = s.single ? 1 : 0;
    r.outgoing = s.outgoing ? 1 : 0;
    r.reflection = s.reflection ? 1 : 0;
    return r;
}

// A rule of ports first..last, incoming or outgoing, to `to`.
constexpr RuleFields in(std::uint16_t first, std::uint16_t last, std::uint16_t to) {
    return {.first = first, .last = last, .to = to, .single = first == last};
}

constexpr RuleFields out(std::uint16_t first, std::uint16_t last, std::uint16_t to) {
    return {.outgoing = true, .first = first, .last = last, .to = to, .single = first == last};
}

// The same rule on UDP, switched off, or with reflection.
constexpr RuleFields udp(RuleFields f) {
    f.tcp = false;
    return f;
}

constexpr RuleFields off(RuleFields f) {
    f.enabled = false;
    return f;
}

constexpr RuleFields reflecting(RuleFields f) {
    f.reflection = true;
    return f;
}

}  // namespace kestrun::testing
