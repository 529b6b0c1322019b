#include "rules/rule_text.h"

namespace kestrun::rules {

namespace {
std::string rangeText(std::uint32_t first, std::uint32_t last) {
    return std::to_string(first) + " - " + std::to_string(last);
}
}  // namespace

std::string ruleColumnText(const ForwardingRule& rule, RuleColumn column) {
    switch (column) {
        case RuleColumn::Enabled:
        case RuleColumn::Delete:
            return {};
        case RuleColumn::Id:
            return std::to_string(rule.ruleId);
        case RuleColumn::ApplyToTraffic:
            return rule.isOutgoing() ? "Outgoing" : "Incoming";
        case RuleColumn::Protocol:
            return rule.isTcpRule() ? "TCP" : "UDP";
        case RuleColumn::DstPortRange:
            return rangeText(rule.firstPort, rule.lastPort);
        case RuleColumn::TranslateTo:
            // A single port collapses to one number here, whereas DstPortRange keeps both ends for
            // every rule.
            if (rule.isSinglePort()) return std::to_string(rule.translateFirstPort);
            return rangeText(rule.translateFirstPort, rule.translateLastPort());
        case RuleColumn::Reflection:
            return rule.isReflecting() ? "Yes" : "No";
    }
    return {};
}

std::string shownAddressText(const TargetAddress& address) {
    const std::string text = targetAddressText(address);
    // The brackets keep the colons inside an IPv6 address apart from the " : " that precedes the
    // port.
    return address.ipv6 ? "[" + text + "]" : text;
}

std::string ruleColumnText(const ForwardingRule& rule, const std::optional<TargetAddress>& address,
                           RuleColumn column) {
    std::string text = ruleColumnText(rule, column);
    if (column != RuleColumn::TranslateTo || !address) return text;
    return shownAddressText(*address) + " : " + text;
}

std::string sourcesText(const std::vector<SourceNetwork>& sources) {
    std::string text;
    for (const SourceNetwork& source : sources) {
        text += text.empty() ? "from " : ", ";
        text += sourceNetworkText(source);
    }
    return text;
}

std::string interfaceText(std::string_view interfaceName) {
    if (interfaceName.empty()) return {};
    return "on " + std::string(interfaceName);
}

std::string keepClientAddressText(bool keepClientAddress) {
    return keepClientAddress ? "keeps the client's address" : "";
}

std::string ruleOptionsText(const RuleOptions& options) {
    std::string text;
    for (const std::string& part :
         {sourcesText(options.sources), interfaceText(options.interfaceName),
          keepClientAddressText(options.keepClientAddress)}) {
        if (part.empty()) continue;
        if (!text.empty()) text += "; ";
        text += part;
    }
    return text;
}

}  // namespace kestrun::rules
