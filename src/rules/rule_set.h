// RuleSet: the ordered forwarding rules of one window.
//
// Rules are only ever appended at the end; removing one closes the gap without
// reordering the rest. Lookups scan from the front and compare ruleId only, so
// where a file holds two rules with the same id, the first one is found
// (replaceById is the exception: it overwrites every rule with that id). The
// operations by position act on exactly the rule at that place, whatever ids
// the others have: they are the ones the window uses.
//
// A rule may carry a target address (target_address.h), kept beside it by
// position: it moves with its rule when rules before it are removed, stays
// when the rule is replaced or switched, and goes with it. A set in which no
// rule has one holds no storage for them.
//
// Its options (rule_options.h) are kept beside it in the same way; a rule
// without options has empty ones. The set holds only options a rule may carry
// (ruleOptionsRefusal gives no reason), so that every set can be written to a
// file that reads back.
//
// Not thread-safe: used by the user-interface thread, and by a compiler while
// that thread waits for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rules/forwarding_rule.h"
#include "rules/rule_options.h"
#include "rules/target_address.h"

namespace kestrun::rules {

class RuleSet {
  public:
    using const_iterator = std::vector<ForwardingRule>::const_iterator;

    // Drops all rules and releases their storage.
    void clear();
    // Makes room for at least count rules; a hint only.
    void reserve(std::size_t count);
    void append(const ForwardingRule& rule,
                const std::optional<TargetAddress>& address = std::nullopt);
    // The same with options; false, and nothing appended, when the options
    // are refused.
    bool append(const ForwardingRule& rule, const std::optional<TargetAddress>& address,
                const RuleOptions& options);

    std::size_t size() const { return rules_.size(); }
    bool empty() const { return rules_.empty(); }
    const ForwardingRule& operator[](std::size_t position) const { return rules_[position]; }
    const_iterator begin() const { return rules_.begin(); }
    const_iterator end() const { return rules_.end(); }

    // Position of the first rule with that id.
    std::optional<std::size_t> findById(std::uint32_t id) const;
    // Removes the first rule with that id; later rules move up one place.
    bool removeById(std::uint32_t id);
    // Overwrites every rule whose ruleId equals id with the given 16 bytes.
    // Returns whether any rule was overwritten.
    bool replaceById(std::uint32_t id, const ForwardingRule& rule);
    // Flips enabled (0 <-> 1) of the first rule with that id. A non-zero flag
    // read from a file counts as on and becomes 0.
    bool toggleEnabled(std::uint32_t id);

    // The same by position; false when there is no rule there.
    bool removeAt(std::size_t position);
    bool replaceAt(std::size_t position, const ForwardingRule& rule);
    bool toggleEnabledAt(std::size_t position);

    // The target address of the rule at position; nothing when it has none
    // or there is no rule there.
    std::optional<TargetAddress> addressAt(std::size_t position) const;
    // Sets or clears it; false when there is no rule there.
    bool setAddressAt(std::size_t position, const std::optional<TargetAddress>& address);
    // Whether any rule has one.
    bool hasAddresses() const;

    // The options of the rule at position; empty ones when it has none or
    // there is no rule there.
    RuleOptions optionsAt(std::size_t position) const;
    // Sets them, or clears them with empty ones; false, and nothing changed,
    // when there is no rule there or ruleOptionsRefusal refuses them.
    bool setOptionsAt(std::size_t position, const RuleOptions& options);
    // Whether any rule has options that are not empty.
    bool hasOptions() const;

    // The first id from `from` on, counted upwards and past 0xFFFFFFFF round to
    // 1, that is not 0 and that no rule of the set has.
    std::uint32_t firstFreeId(std::uint32_t from) const;

    // The same rules with the same addresses and options, however they are
    // stored.
    friend bool operator==(const RuleSet& a, const RuleSet& b);

  private:
    void eraseAddressAt(std::size_t position);
    void eraseOptionsAt(std::size_t position);

    std::vector<ForwardingRule> rules_;
    // Empty while no rule has an address; else one entry per rule.
    std::vector<std::optional<TargetAddress>> addresses_;
    // Empty while no rule has options; else one entry per rule.
    std::vector<RuleOptions> options_;
};

// A new rule with the defaults of makeNewRule() (forwarding_rule.h), whose id is
// the counter's value or, where rules already have that id, the first free id
// after it (RuleSet::firstFreeId); the counter goes to one past the id given.
ForwardingRule makeNewRule(const RuleSet& existing);

}  // namespace kestrun::rules
