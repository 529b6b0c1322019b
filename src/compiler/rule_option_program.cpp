#include "compiler/rule_option_program.h"

#include "compiler/rule_compiler.h"

namespace kestrun::compiler {

rules::RuleOptions enforcedOptions(const rules::RuleSet& rules, std::size_t position) {
    if (position >= rules.size()) return {};
    const rules::ForwardingRule& rule = rules[position];
    if (!qualifiesForTable(rule, Table::Tcp) && !qualifiesForTable(rule, Table::Udp)) return {};
    rules::RuleOptions options = rules.optionsAt(position);
    options.name.clear();
    const bool sendsElsewhere = !rule.isReflecting() && rules.addressAt(position).has_value();
    if (!sendsElsewhere) options.keepClientAddress = false;
    return options;
}

std::optional<std::size_t> firstRuleWithEnforcedOptions(const rules::RuleSet& rules) {
    if (!rules.hasOptions()) return std::nullopt;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!enforcedOptions(rules, i).empty()) return i;
    }
    return std::nullopt;
}

}  // namespace kestrun::compiler
