// Rule sets for the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rules/rule_set.h"

namespace kestrun::bench {

// One rule: incoming TCP 8080 to 80, switched on (examples/web-server.Kestrun).
inline rules::RuleSet webServerRule() {
    rules::ForwardingRule rule;
    rule.ruleId = 1;
    rule.enabled = 1;
    rule.isTcp = 1;
    rule.firstPort = 8080;
    rule.lastPort = 8080;
    rule.translateFirstPort = 80;
    rule.singlePort = 1;
    rules::RuleSet set;
    set.append(rule);
    return set;
}

// count switched-on rules of one protocol, alternating direction, with every
// third one a reflecting range (incoming reflecting rules are left out by the
// compilers, so those are made outgoing).
inline rules::RuleSet largestRuleSet(std::size_t count, bool tcp) {
    rules::RuleSet set;
    for (std::size_t i = 0; i < count; ++i) {
        rules::ForwardingRule rule;
        rule.ruleId = static_cast<std::uint32_t>(i + 1);
        rule.enabled = 1;
        rule.isTcp = tcp ? 1 : 0;
        rule.firstPort = static_cast<std::uint16_t>(10000 + 20 * i);
        const bool range = i % 3 == 0;
        rule.lastPort = static_cast<std::uint16_t>(rule.firstPort + (range ? 9 : 0));
        rule.translateFirstPort = static_cast<std::uint16_t>(40000 + 20 * i);
        rule.singlePort = range ? 0 : 1;
        rule.reflection = range ? 1 : 0;
        rule.outgoing = (range || i % 2 == 0) ? 1 : 0;
        set.append(rule);
    }
    return set;
}

}  // namespace kestrun::bench
