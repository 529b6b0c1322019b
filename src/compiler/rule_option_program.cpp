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

bool narrowsConnections(const rules::RuleSet& rules, Table table) {
    if (!rules.hasOptions()) return false;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!qualifiesForTable(rules[i], table)) continue;
        const rules::RuleOptions options = enforcedOptions(rules, i);
        if (!options.sources.empty() || !options.interfaceName.empty()) return true;
    }
    return false;
}

void addMatchActions(Builder& b, const rules::RuleOptions& options) {
    for (const rules::SourceNetwork& source : options.sources) {
        b.action([&source](ActionRecord action, IdSource ids) {
            initSourceMatchAction(action, ids, source.ipv6 ? kTargetFamilyIpv6 : kTargetFamilyIpv4,
                                  source.prefixLength, source.bytes);
        });
    }
    if (!options.interfaceName.empty()) {
        b.action([&options](ActionRecord action, IdSource ids) {
            initInterfaceMatchAction(action, ids, options.interfaceName);
        });
    }
}

}  // namespace kestrun::compiler
