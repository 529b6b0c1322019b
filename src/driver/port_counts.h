// The connections the driver's programs translated, by port, as the count
// query (0x2240F8) answers them, and what they add up to for each rule.
//
// The driver counts by the destination port a connection was made to, before
// its translation, and only for ports that the rules in force translate, since
// the table's program last changed. Which rule a port belongs to is the
// client's to say: the port goes to the rule that takes its connections
// (compiler::RuleLookup), so a rule that another one shadows gets only the
// ports still left to it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/firewall_advice.h"
#include "rules/rule_set.h"

namespace kestrun::driver {

// One port of one protocol and direction.
struct PortCount {
    bool tcp = true;
    bool outgoing = false;
    std::uint16_t port = 0;         // as the connection was made, before translation
    std::uint64_t connections = 0;  // translated
    std::uint64_t answered = 0;     // of those, answered by the other end
    friend bool operator==(const PortCount&, const PortCount&) = default;
};

// One switched-on rule, by its number (the # of the list).
struct RuleCount {
    std::uint32_t rule = 0;
    std::uint64_t connections = 0;
    std::uint64_t answered = 0;
    friend bool operator==(const RuleCount&, const RuleCount&) = default;
};

// The size of one record of the answer.
inline constexpr std::size_t kPortCountRecordSize = 20;

// The records of an answer to the count query (docs/driver.md, "Counts"):
// u32 count, then 20 bytes each: u8 protocol (6, 17), u8 direction (0
// outgoing, 1 incoming), u16 port, u64 connections, u64 answered. Nothing
// when the count does not match the bytes that follow it, or a record has an
// unknown protocol or direction.
std::optional<std::vector<PortCount>> decodePortCounts(std::span<const std::uint8_t> answer);

// Every switched-on rule that qualifies for its table, in rule-set order, with
// the counts of the ports whose connections it takes (zero where none); a
// number that two rules share is listed once, for the first of them. Ports no
// rule takes are left out.
std::vector<RuleCount> countsByRule(const rules::RuleSet& rules,
                                    const std::vector<PortCount>& ports);

// The rules, by number, that take an incoming port the advice record names.
std::vector<std::uint32_t> rulesNamedByAdvice(const FirewallAdvice& record,
                                              const rules::RuleSet& rules);

// For each rule number that some record names, the first such record's
// position in `advice`.
std::map<std::uint32_t, std::size_t> adviceByRule(const std::vector<FirewallAdvice>& advice,
                                                  const rules::RuleSet& rules);

// Why the connections of the rule at `position` may have gone unanswered:
// "Connections to this rule were translated but none was answered: nothing
// may be listening on port 80 of this computer, or another firewall may drop
// them." With a target address, "of 192.0.2.7" in place of "of this
// computer"; with advice that names the rule, the chain in place of "another
// firewall": "or table ip filter, chain INPUT (input hook) may drop them."
std::string unansweredText(const rules::RuleSet& rules, std::size_t position,
                           const FirewallAdvice* advice);

}  // namespace kestrun::driver
