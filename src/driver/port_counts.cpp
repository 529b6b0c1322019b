/*
 * Turns the driver's binary count answer into counts by port and adds those up under the rules
 * that take the ports. decodePortCounts yields the list countsByRule works on; advice records go
 * through rulesNamedByAdvice to adviceByRule, whose positions tell which record fits a rule in
 * unansweredText. Both paths ask compiler::RuleLookup which rule a port belongs to, so counts and
 * advice agree where one rule shadows another. Nothing is kept between calls.
 */
#include "driver/port_counts.h"

#include <set>

#include "common/le_bytes.h"
#include "compiler/rule_conflicts.h"
#include "rules/rule_text.h"
#include "rules/target_address.h"

namespace kestrun::driver {

namespace {

constexpr std::uint8_t kTcpProtocol = 6;
constexpr std::uint8_t kUdpProtocol = 17;

}  // namespace

std::optional<std::vector<PortCount>> decodePortCounts(std::span<const std::uint8_t> answer) {
    if (answer.size() < 4) return std::nullopt;
    const std::uint32_t count = le::getU32(answer.data());
    // Dividing the bytes present, rather than multiplying count, cannot wrap: with a 32-bit
    // size_t, 214748365 * 20 would come out as 4. An answer of 44 bytes has 40 bytes of records
    // and passes only with a count of 2. The match also bounds the reserve and the reads below.
    if ((answer.size() - 4) % kPortCountRecordSize != 0 ||
        (answer.size() - 4) / kPortCountRecordSize != count) {
        return std::nullopt;
    }
    std::vector<PortCount> ports;
    ports.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint8_t* record = answer.data() + 4 + std::size_t{k} * kPortCountRecordSize;
        if (record[0] != kTcpProtocol && record[0] != kUdpProtocol) return std::nullopt;
        // Here 0 is outgoing and 1 incoming, the reverse of the advice answer's direction byte.
        if (record[1] > 1) return std::nullopt;
        ports.push_back({.tcp = record[0] == kTcpProtocol,
                         .outgoing = record[1] == 0,
                         .port = le::getU16(record + 2),
                         .connections = le::getU64(record + 4),
                         .answered = le::getU64(record + 12)});
    }
    return ports;
}

std::vector<RuleCount> countsByRule(const rules::RuleSet& rules,
                                    const std::vector<PortCount>& ports) {
    // The rules that can take a connection: those the lookups name.
    const compiler::RuleLookup lookups[2] = {compiler::RuleLookup(rules, true),
                                             compiler::RuleLookup(rules, false)};
    std::map<std::uint32_t, RuleCount> byNumber;
    for (const PortCount& port : ports) {
        const std::optional<std::uint32_t> number =
            lookups[port.tcp ? 0 : 1].ruleNumber(port.outgoing, port.port);
        if (!number) continue;
        // A number seen for the first time starts at zero. TCP and UDP ports of one rule number
        // end in the same sum.
        RuleCount& sum = byNumber[*number];
        sum.connections += port.connections;
        sum.answered += port.answered;
    }
    std::vector<RuleCount> counts;
    std::set<std::uint32_t> listed;
    for (const rules::ForwardingRule& rule : rules) {
        // The switched-off test must come first: such a rule then leaves its number unlisted, and
        // a later switched-on rule with that number still gets its line.
        if (!rule.isEnabled() || !listed.insert(rule.ruleId).second) continue;
        const auto found = byNumber.find(rule.ruleId);
        RuleCount count = found != byNumber.end() ? found->second : RuleCount{};
        count.rule = rule.ruleId;
        counts.push_back(count);
    }
    return counts;
}

std::vector<std::uint32_t> rulesNamedByAdvice(const FirewallAdvice& record,
                                              const rules::RuleSet& rules) {
    const compiler::RuleLookup lookup(rules, record.tcp);
    std::set<std::uint32_t> numbers;
    for (const PortRange& range : record.ports) {
        // The counter is wider than a port so that the loop ends: with last at 65535, a 16-bit
        // counter would go from 65535 to 0 and never pass it.
        for (std::uint32_t port = range.first; port <= range.last; ++port) {
            if (const auto number =
                    lookup.ruleNumber(record.outgoing, static_cast<std::uint16_t>(port)))
                numbers.insert(*number);
        }
    }
    return {numbers.begin(), numbers.end()};
}

std::map<std::uint32_t, std::size_t> adviceByRule(const std::vector<FirewallAdvice>& advice,
                                                  const rules::RuleSet& rules) {
    std::map<std::uint32_t, std::size_t> named;
    for (std::size_t k = 0; k < advice.size(); ++k) {
        // emplace leaves an existing entry alone, so the earliest record wins: if records 0 and 2
        // both name rule 5, the map holds 5 -> 0.
        for (const std::uint32_t number : rulesNamedByAdvice(advice[k], rules))
            named.emplace(number, k);
    }
    return named;
}

std::string unansweredText(const rules::RuleSet& rules, std::size_t position,
                           const FirewallAdvice* advice) {
    const rules::ForwardingRule& rule = rules[position];
    const std::optional<rules::TargetAddress> address = rules.addressAt(position);
    const std::uint32_t last = rule.translateLastPort();
    // Equal ends give "port 8080"; 8080 and 8090 give "ports 8080 - 8090".
    std::string ports =
        last == rule.translateFirstPort
            ? "port " + std::to_string(rule.translateFirstPort)
            : "ports " + std::to_string(rule.translateFirstPort) + " - " + std::to_string(last);
    std::string where;
    // A reflecting rule reads as "this computer" even when it has an address.
    if (address && !rule.isReflecting()) {
        where = rules::targetAddressText(*address);
    } else if (rule.isOutgoing() && !rule.isReflecting()) {
        where = "the computers they were made to";
    } else {
        where = "this computer";
    }
    return "Connections to this rule were translated but none was answered: nothing may be "
           "listening on " +
           ports + " of " + where + ", or " +
           (advice != nullptr ? chainName(*advice) : std::string("another firewall")) +
           " may drop them.";
}

}  // namespace kestrun::driver
