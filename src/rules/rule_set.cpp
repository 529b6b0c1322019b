#include "rules/rule_set.h"

#include <algorithm>
#include <iterator>

namespace kestrun::rules {

void RuleSet::clear() {
    rules_.clear();
    rules_.shrink_to_fit();
}

void RuleSet::reserve(std::size_t count) { rules_.reserve(count); }

void RuleSet::append(const ForwardingRule& rule) { rules_.push_back(rule); }

std::optional<std::size_t> RuleSet::findById(std::uint32_t id) const {
    auto it = std::find_if(rules_.begin(), rules_.end(),
                           [id](const ForwardingRule& r) { return r.ruleId == id; });
    if (it == rules_.end()) return std::nullopt;
    return static_cast<std::size_t>(std::distance(rules_.begin(), it));
}

bool RuleSet::removeById(std::uint32_t id) {
    auto position = findById(id);
    if (!position) return false;
    rules_.erase(rules_.begin() + static_cast<std::ptrdiff_t>(*position));
    return true;
}

bool RuleSet::replaceById(std::uint32_t id, const ForwardingRule& rule) {
    bool replaced = false;
    for (ForwardingRule& r : rules_) {
        if (r.ruleId == id) {
            r = rule;
            replaced = true;
        }
    }
    return replaced;
}

bool RuleSet::toggleEnabled(std::uint32_t id) {
    auto position = findById(id);
    if (!position) return false;
    ForwardingRule& r = rules_[*position];
    r.enabled = r.isEnabled() ? 0 : 1;
    return true;
}

}  // namespace kestrun::rules
