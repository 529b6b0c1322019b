// The rule that "kestrunctl add" and "kestrunctl set" are asked for, read
// from their arguments: direction, protocol and ports, target, the optional
// target address and the rule's options (rules/rule_options.h). Reading
// checks each value as the rule editor does and refuses, with the reason on
// the error stream, every argument it cannot take; the checks that concern
// the whole rule (rules/rule_check.h) are left to the command.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

#include "rules/forwarding_rule.h"
#include "rules/rule_options.h"
#include "rules/target_address.h"

namespace kestrun::cli {

// "N" or "N-M": the first and last port, each 0 to 65535 in decimal digits,
// at most ten of them (rules/port_text.h). M may be below N (the rule check
// then refuses it).
struct PortSpan {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    bool single = true;  // written as one port
};
std::optional<PortSpan> parsePortSpan(std::string_view text);

// What "kestrunctl add" or "kestrunctl set" was asked for.
struct NewRuleRequest {
    bool outgoing = false;
    bool tcp = false;
    PortSpan ports;
    PortSpan target;  // one port: every port goes there; a range: shifted
    std::optional<rules::TargetAddress> address;
    bool reflection = false;
    bool disabled = false;
    // --from (each once or more, in their order), --interface, --name and
    // --keep-client-address; each as ruleOptionsRefusal takes it, and
    // keepClientAddress only with an address.
    rules::RuleOptions options;
};

// The arguments after "COMMAND FILE"; on a usage error prints why, as
// "kestrunctl: COMMAND: ...", and returns nothing.
std::optional<NewRuleRequest> parseNewRule(std::span<const std::string_view> args,
                                           std::string_view command, std::ostream& err);

// The 16 bytes of the requested rule, with the given id.
rules::ForwardingRule ruleFor(const NewRuleRequest& request, std::uint32_t id);

}  // namespace kestrun::cli
