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

}  // namespace kestrun::testing
