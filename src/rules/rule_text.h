// How a rule reads in the rule list and in kestrunctl: the eight columns of the
// list, their titles and each row's texts.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "rules/forwarding_rule.h"

namespace kestrun::rules {

enum class RuleColumn {
    Enabled = 0,         // ticked or empty box, no text
    Id = 1,              // "%u"
    ApplyToTraffic = 2,  // "Outgoing" / "Incoming"
    Protocol = 3,        // "TCP" / "UDP"
    DstPortRange = 4,    // "%u - %u"
    TranslateTo = 5,     // "%u", or "%u - %u" for a range
    Reflection = 6,      // "Yes" / "No"
    Delete = 7,          // red cross, no text
};

inline constexpr int kRuleColumnCount = 8;

inline constexpr std::array<std::string_view, kRuleColumnCount> kRuleColumnTitles = {
    "Enabled",    " # ", "Apply to Traffic", "Protocol", "Dst Port Range", "Translate to Port(s)",
    "Reflection", ""};

// The text a row shows in column; empty for the two image columns.
std::string ruleColumnText(const ForwardingRule& rule, RuleColumn column);

}  // namespace kestrun::rules
