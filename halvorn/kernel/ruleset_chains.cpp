// The chains of a ruleset read over netlink, for the advice (ruleset_rules.h).

#include <linux/netfilter.h>
#include <net/if.h>

#include "halvorn/kernel/ruleset_advice.h"
#include "halvorn/kernel/ruleset_rules.h"

namespace halvorn {

// Turns the netlink form of the chains into the one verdictsOf walks. Families other than ip, ip6
// and inet are left out, but a chain without a filter hook stays, with filterHook 0, since a jump
// may lead to it.
std::vector<AdviceChain> adviceChainsOf(const Ruleset& ruleset, std::uint32_t loopbackIndex) {
    std::vector<AdviceChain> chains;
    for (const RulesetChain& c : ruleset.chains) {
        if (c.family != kFamilyIpv4 && c.family != kFamilyIpv6 && c.family != kFamilyInet) continue;
        AdviceChain chain{c.family, c.table, c.name, 0, false, {}};
        if (c.hook && c.type == "filter" &&
            (*c.hook == NF_INET_LOCAL_IN || *c.hook == NF_INET_FORWARD ||
             *c.hook == NF_INET_LOCAL_OUT || *c.hook == NF_INET_POST_ROUTING))
            chain.filterHook = static_cast<std::uint8_t>(*c.hook);
        chain.policyDrop = c.policy == static_cast<std::uint32_t>(NF_DROP);
        for (const RulesetRule& rule : c.rules)
            chain.rules.push_back(adviceRuleOf(rule, ruleset, c.family, c.table, loopbackIndex));
        chains.push_back(std::move(chain));
    }
    return chains;
}

// A failed read comes back as its status, so a caller can tell it from an empty list.
Result<std::vector<ChainVerdict>> readOtherChains() {
    Result<Ruleset> read = readRuleset([](std::uint8_t family, const std::string& table) {
        return (family == kFamilyIpv4 || family == kFamilyIpv6 || family == kFamilyInet) &&
               !ownTable(family, table);
    });
    if (!read.ok()) return read.status();
    // An `iif` match carries an interface index, not a name, so the index of lo is looked up here.
    return verdictsOf(adviceChainsOf(read.value(), if_nametoindex("lo")));
}

}  // namespace halvorn
