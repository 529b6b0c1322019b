// How a rule reads in the rule list and in kestrunctl: the eight columns of the
// list, their titles and each row's texts, and the words for a rule's options.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/forwarding_rule.h"
#include "rules/rule_options.h"
#include "rules/target_address.h"

namespace kestrun::rules {

enum class RuleColumn {
    Enabled = 0,         // ticked or empty box, no text
    Id = 1,              // "%u"
    ApplyToTraffic = 2,  // "Outgoing" / "Incoming"
    Protocol = 3,        // "TCP" / "UDP"
    DstPortRange = 4,    // "%u - %u"
    TranslateTo = 5,     // "%u", or "%u - %u" for a range; with a target
                         // address before it: "192.168.1.5 : 80",
                         // "[2001:db8::5] : 80 - 89"
    Reflection = 6,      // "Yes" / "No"
    Delete = 7,          // red cross, no text
};

inline constexpr int kRuleColumnCount = 8;

inline constexpr std::array<std::string_view, kRuleColumnCount> kRuleColumnTitles = {
    "Enabled",    " # ", "Apply to Traffic", "Protocol", "Dst Port Range", "Translate to Port(s)",
    "Reflection", ""};

// The text a row shows in column; empty for the two image columns.
std::string ruleColumnText(const ForwardingRule& rule, RuleColumn column);

// The same for a rule that may have a target address: only TranslateTo
// differs, and only when there is one.
std::string ruleColumnText(const ForwardingRule& rule, const std::optional<TargetAddress>& address,
                           RuleColumn column);

// An address as the list shows it before the port: IPv4 as it is, IPv6 in
// brackets ("[2001:db8::5]").
std::string shownAddressText(const TargetAddress& address);

// The words for a rule's options, each empty for a field that is empty:
// "from 198.18.0.2/32, 2001:db8::/32" (sourceNetworkText, in the rule's order),
// "on eth0", "keeps the client's address".
std::string sourcesText(const std::vector<SourceNetwork>& sources);
std::string interfaceText(std::string_view interfaceName);
std::string keepClientAddressText(bool keepClientAddress);

// Those of options that are not empty, joined by "; " in that order: "from
// 198.18.0.0/15; on eth0; keeps the client's address". The name is not among
// them: it names the rule and says nothing of what it does.
std::string ruleOptionsText(const RuleOptions& options);

}  // namespace kestrun::rules
