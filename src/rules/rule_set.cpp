#include "rules/rule_set.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace kestrun::rules {

void RuleSet::clear() {
    rules_.clear();
    rules_.shrink_to_fit();
    addresses_.clear();
    addresses_.shrink_to_fit();
    options_.clear();
    options_.shrink_to_fit();
}

void RuleSet::reserve(std::size_t count) { rules_.reserve(count); }

void RuleSet::append(const ForwardingRule& rule, const std::optional<TargetAddress>& address) {
    rules_.push_back(rule);
    if (!addresses_.empty()) {
        addresses_.push_back(address);
    } else if (address) {
        setAddressAt(rules_.size() - 1, address);
    }
    if (!options_.empty()) options_.emplace_back();
}

bool RuleSet::append(const ForwardingRule& rule, const std::optional<TargetAddress>& address,
                     const RuleOptions& options) {
    if (!ruleOptionsRefusal(options).empty()) return false;
    append(rule, address);
    setOptionsAt(rules_.size() - 1, options);
    return true;
}

std::optional<TargetAddress> RuleSet::addressAt(std::size_t position) const {
    // One test covers both a position past the end and a set without an address list.
    if (position >= addresses_.size()) return std::nullopt;
    return addresses_[position];
}

bool RuleSet::setAddressAt(std::size_t position, const std::optional<TargetAddress>& address) {
    if (position >= rules_.size()) return false;
    if (addresses_.empty()) {
        // Clearing an address that was never set needs no list, so none is created.
        if (!address) return true;
        addresses_.resize(rules_.size());
    }
    addresses_[position] = address;
    return true;
}

bool RuleSet::hasAddresses() const {
    // The entries are searched because the list stays after its last address is cleared; its mere
    // presence would make encodeRuleFile choose version 9.
    return std::any_of(addresses_.begin(), addresses_.end(),
                       [](const std::optional<TargetAddress>& a) { return a.has_value(); });
}

void RuleSet::eraseAddressAt(std::size_t position) {
    if (position < addresses_.size()) {
        addresses_.erase(addresses_.begin() + static_cast<std::ptrdiff_t>(position));
    }
}

RuleOptions RuleSet::optionsAt(std::size_t position) const {
    if (position >= options_.size()) return {};
    return options_[position];
}

bool RuleSet::setOptionsAt(std::size_t position, const RuleOptions& options) {
    if (position >= rules_.size() || !ruleOptionsRefusal(options).empty()) return false;
    if (options_.empty()) {
        if (options.empty()) return true;
        options_.resize(rules_.size());
    }
    options_[position] = options;
    return true;
}

bool RuleSet::hasOptions() const {
    return std::any_of(options_.begin(), options_.end(),
                       [](const RuleOptions& o) { return !o.empty(); });
}

void RuleSet::eraseOptionsAt(std::size_t position) {
    if (position < options_.size()) {
        options_.erase(options_.begin() + static_cast<std::ptrdiff_t>(position));
    }
}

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
    eraseAddressAt(*position);
    eraseOptionsAt(*position);
    return true;
}

bool RuleSet::replaceById(std::uint32_t id, const ForwardingRule& rule) {
    bool replaced = false;
    for (ForwardingRule& r : rules_) {
        if (r.ruleId == id) {
            // The target address belongs to the position and stays as it was; the id becomes that
            // of the new rule.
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
    // Writes a clean 0 or 1 whatever was there: a flag of 7 counts as on and becomes 0.
    r.enabled = r.isEnabled() ? 0 : 1;
    return true;
}

bool RuleSet::removeAt(std::size_t position) {
    if (position >= rules_.size()) return false;
    rules_.erase(rules_.begin() + static_cast<std::ptrdiff_t>(position));
    eraseAddressAt(position);
    eraseOptionsAt(position);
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

// Searches upwards from the given id and never returns 0. With 5, 6 and 8 in use, a search from 5
// gives 7.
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
        // After 0xFFFFFFFF the id wraps to 0, so the walk through the sorted ids restarts as well;
        // 0 itself is passed over and the search goes on at 1.
        if (id == 0) next = used.begin();
    }
}

bool operator==(const RuleSet& a, const RuleSet& b) {
    if (a.rules_ != b.rules_) return false;
    for (std::size_t p = 0; p < a.rules_.size(); ++p) {
        if (a.addressAt(p) != b.addressAt(p)) return false;
    }
    // Compared in place: a set without storage for options has empty ones.
    static const RuleOptions none;
    const auto optionsOf = [](const RuleSet& s, std::size_t p) -> const RuleOptions& {
        return p < s.options_.size() ? s.options_[p] : none;
    };
    for (std::size_t p = 0; p < a.rules_.size(); ++p) {
        if (optionsOf(a, p) != optionsOf(b, p)) return false;
    }
    return true;
}

ForwardingRule makeNewRule(const RuleSet& existing) {
    ForwardingRule rule = makeNewRule();
    rule.ruleId = existing.firstFreeId(rule.ruleId);
    // Moves the counter past the id really used: with the counter at 3 and ids 3 and 4 taken, the
    // rule gets 5 and the counter becomes 6.
    setNextRuleId(rule.ruleId + 1);
    return rule;
}

}  // namespace kestrun::rules
