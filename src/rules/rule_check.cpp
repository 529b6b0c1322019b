/*
 * Tests one rule for the first of three problems and maps each problem to wording: messageFor
 * covers reflection, reasonFor the two port range problems, so no problem yields text from both.
 */
#include "rules/rule_check.h"

namespace kestrun::rules {

namespace {
constexpr std::uint32_t kLastPort = 0xFFFF;
}  // namespace

RuleCheck checkRule(const ForwardingRule& rule) {
    if (rule.lastPort < rule.firstPort) {
        return {RuleProblem::LastPortBelowFirst, RuleField::LastPort};
    }
    // Relies on the test above: with lastPort at or above firstPort the subtraction in
    // translateLastPort cannot go below zero. Ports 100 to 200 sent to 65500 onwards end at 65500
    // + 200 - 100 = 65600, which is refused.
    if (!rule.isSinglePort() && rule.translateLastPort() > kLastPort) {
        return {RuleProblem::TranslatedRangePastLastPort, RuleField::SinglePort};
    }
    if (rule.isReflecting() && !rule.isOutgoing()) {
        return {RuleProblem::ReflectionOfIncomingTraffic, RuleField::Reflection};
    }
    return {};
}

std::optional<Message> messageFor(RuleProblem problem) {
    switch (problem) {
        case RuleProblem::ReflectionOfIncomingTraffic:
            return messages::kReflectionIncomingUnsupported;
        case RuleProblem::None:
        case RuleProblem::LastPortBelowFirst:
        case RuleProblem::TranslatedRangePastLastPort:
            break;
    }
    return std::nullopt;
}

std::string_view reasonFor(RuleProblem problem) {
    switch (problem) {
        case RuleProblem::LastPortBelowFirst:
            return "The last port is below the first port.";
        case RuleProblem::TranslatedRangePastLastPort:
            return "The translated range goes past port 65535.";
        case RuleProblem::None:
        case RuleProblem::ReflectionOfIncomingTraffic:
            break;
    }
    return {};
}

}  // namespace kestrun::rules
