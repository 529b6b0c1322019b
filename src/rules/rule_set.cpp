#include "rules/rule_set.h"

#include <algorithm>
#include <iterator>
#include <vector>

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

bool RuleSet::removeAt(std::size_t position) {
    if (position >= rules_.size()) return false;
    rules_.erase(rules_.begin() + static_cast<std::ptrdiff_t>(position));
    return true;
}

bool RuleSet::replaceAt(std::size_t position, const ForwardingRule& rule) {
    if (position >= rules_.size()) return false;
    rules_[position] = rule;
    return true;
}

bool RuleSet::toggleEnabledAt(std::size_t position) {
    if (position >= rules_.size()) return false;
    ForwardingRule& r = rules_[position];
    r.enabled = r.isEnabled() ? 0 : 1;
    return true;
}

std::uint32_t RuleSet::firstFreeId(std::uint32_t from) const {
    const std::uint32_t start = from == 0 ? 1 : from;
    // Almost always the id asked for is free; the ids in use are sorted only
    // when it is not.
    if (!findById(start)) return start;
    std::vector<std::uint32_t> used;
    used.reserve(rules_.size());
    for (const ForwardingRule& r : rules_) used.push_back(r.ruleId);
    std::sort(used.begin(), used.end());
    // A set holds far fewer rules than there are ids, so a free one is found
    // within one round.
    std::uint32_t id = start;
    auto next = std::lower_bound(used.begin(), used.end(), id);
    for (;;) {
        while (next != used.end() && *next < id) ++next;
        if (id != 0 && (next == used.end() || *next != id)) return id;
        ++id;
        if (id == 0) next = used.begin();
    }
}

ForwardingRule makeNewRule(const RuleSet& existing) {
    ForwardingRule rule = makeNewRule();
    rule.ruleId = existing.firstFreeId(rule.ruleId);
    setNextRuleId(rule.ruleId + 1);
    return rule;
}

}  // namespace kestrun::rules
