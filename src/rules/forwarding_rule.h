// ForwardingRule: one forwarding rule, the unit the user edits.
//
// The record is 16 bytes, little-endian, with no gaps, and has the same layout
// in memory and in rule files (docs/formats.md, "Rule record"). In memory it is
// a plain struct; it reaches bytes only through encodeRule/decodeRule, never by
// casting.
//
// The one-byte flags are written as 0 or 1 by everything this program creates,
// but a rule read from a file is taken as it is: every decision on a flag treats
// 0 as false and any other value as true (see the is*() helpers). The reserved
// byte is carried unchanged through copy, edit, save and load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrun::rules {

// Byte offsets of the fields inside the 16-byte record.
namespace rule_layout {
inline constexpr std::size_t kRuleId = 0;               // u32
inline constexpr std::size_t kEnabled = 4;              // u8
inline constexpr std::size_t kIsTcp = 5;                // u8
inline constexpr std::size_t kFirstPort = 6;            // u16
inline constexpr std::size_t kLastPort = 8;             // u16
inline constexpr std::size_t kTranslateFirstPort = 10;  // u16
inline constexpr std::size_t kSinglePort = 12;          // u8
inline constexpr std::size_t kOutgoing = 13;            // u8
inline constexpr std::size_t kReflection = 14;          // u8
inline constexpr std::size_t kReserved = 15;            // u8
inline constexpr std::size_t kSize = 16;
}  // namespace rule_layout

struct ForwardingRule {
    std::uint32_t ruleId = 0;
    std::uint8_t enabled = 0;     // 1: compiled on Apply
    std::uint8_t isTcp = 0;       // 1: TCP (table 1), 0: UDP (table 2)
    std::uint16_t firstPort = 0;  // matched destination range, inclusive
    std::uint16_t lastPort = 0;
    std::uint16_t translateFirstPort = 0;  // target port, or first port of the target range
    std::uint8_t singlePort = 0;           // 1: every matched port goes to translateFirstPort
    std::uint8_t outgoing = 0;             // 1: outgoing, 0: incoming
    std::uint8_t reflection = 0;           // 1: traffic reflection on
    std::uint8_t reserved = 0;             // carried unchanged

    bool isEnabled() const { return enabled != 0; }
    bool isTcpRule() const { return isTcp != 0; }
    bool isSinglePort() const { return singlePort != 0; }
    bool isOutgoing() const { return outgoing != 0; }
    bool isReflecting() const { return reflection != 0; }

    // End of the translated range, in 32-bit arithmetic and not wrapped to 16 bits,
    // so a rule whose target range passes 65535 reports a number above 65535.
    std::uint32_t translateLastPort() const {
        return isSinglePort() ? translateFirstPort
                              : std::uint32_t{translateFirstPort} + lastPort - firstPort;
    }

    friend bool operator==(const ForwardingRule&, const ForwardingRule&) = default;
};

void encodeRule(const ForwardingRule& rule, std::span<std::uint8_t, rule_layout::kSize> out);
ForwardingRule decodeRule(std::span<const std::uint8_t, rule_layout::kSize> in);

// The process-wide id counter of new rules: 1 when the program starts. Used by
// the user-interface thread only. Loading a rule file sets it to one more than
// the largest id in the file; ids of deleted rules are not given out again.
// The window makes its new rules with makeNewRule(const RuleSet&)
// (rule_set.h), which also skips the ids its rules already have.
std::uint32_t nextRuleId();
void setNextRuleId(std::uint32_t value);

// A new rule with the defaults of the New command: switched off, TCP, outgoing,
// single port, ports 0 to 0, reflection off. It takes the counter's value as its
// id, and the counter goes up by one.
ForwardingRule makeNewRule();

}  // namespace kestrun::rules
