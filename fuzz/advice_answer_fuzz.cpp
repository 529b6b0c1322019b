// Fuzz target: the client's decoder of the advice query's answer (bytes the
// driver sends), and the warnings made of what it decodes.
//
// Checked: the decoder ends on any bytes; whatever it takes has ordered
// ranges, and the warning and status lines are made of it without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "driver/firewall_advice.h"
#include "rules/rule_set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto advice = kestrun::driver::decodeAdvice(std::span<const std::uint8_t>(data, size));
    if (!advice) return 0;
    for (const kestrun::driver::FirewallAdvice& a : *advice) {
        for (const kestrun::driver::PortRange& r : a.ports) {
            if (r.first > r.last) std::abort();
        }
    }
    kestrun::rules::RuleSet rules;
    kestrun::rules::ForwardingRule rule;
    rule.enabled = 1;
    rule.isTcp = 1;
    rule.firstPort = 1;
    rule.lastPort = 65000;
    rule.translateFirstPort = 2;
    rule.singlePort = 0;
    rules.append(rule);
    (void)kestrun::driver::firewallWarning(*advice, rules);
    (void)kestrun::driver::firewallPortLines(*advice);
    return 0;
}
