/*
 * Converts a forwarding rule to and from its fixed-size byte record and numbers new rules. Both
 * directions use the same offsets and widths, so a field changed in one must change in the other;
 * the numbers come from one counter shared by the whole process.
 */
#include "rules/forwarding_rule.h"

#include "common/le_bytes.h"

namespace kestrun::rules {

namespace {
std::uint32_t gNextRuleId = 1;
}  // namespace

void encodeRule(const ForwardingRule& rule, std::span<std::uint8_t, rule_layout::kSize> out) {
    using namespace rule_layout;
    std::uint8_t* p = out.data();
    le::putU32(p + kRuleId, rule.ruleId);
    le::putU8(p + kEnabled, rule.enabled);
    le::putU8(p + kIsTcp, rule.isTcp);
    le::putU16(p + kFirstPort, rule.firstPort);
    le::putU16(p + kLastPort, rule.lastPort);
    le::putU16(p + kTranslateFirstPort, rule.translateFirstPort);
    le::putU8(p + kSinglePort, rule.singlePort);
    le::putU8(p + kOutgoing, rule.outgoing);
    le::putU8(p + kReflection, rule.reflection);
    le::putU8(p + kReserved, rule.reserved);
}

// Values are taken as stored, with no check: a first port above the last port comes out that way.
ForwardingRule decodeRule(std::span<const std::uint8_t, rule_layout::kSize> in) {
    using namespace rule_layout;
    const std::uint8_t* p = in.data();
    ForwardingRule rule;
    rule.ruleId = le::getU32(p + kRuleId);
    rule.enabled = le::getU8(p + kEnabled);
    rule.isTcp = le::getU8(p + kIsTcp);
    rule.firstPort = le::getU16(p + kFirstPort);
    rule.lastPort = le::getU16(p + kLastPort);
    rule.translateFirstPort = le::getU16(p + kTranslateFirstPort);
    rule.singlePort = le::getU8(p + kSinglePort);
    rule.outgoing = le::getU8(p + kOutgoing);
    rule.reflection = le::getU8(p + kReflection);
    rule.reserved = le::getU8(p + kReserved);
    return rule;
}

std::uint32_t nextRuleId() { return gNextRuleId; }

// A value at or below a number in use lets makeNewRule() give that number out again.
void setNextRuleId(std::uint32_t value) { gNextRuleId = value; }

ForwardingRule makeNewRule() {
    ForwardingRule rule;
    // With the counter at 5, this rule gets 5 and nextRuleId() then returns 6.
    rule.ruleId = gNextRuleId++;
    rule.isTcp = 1;
    rule.singlePort = 1;
    rule.outgoing = 1;
    return rule;
}

}  // namespace kestrun::rules
