// Other firewalls' chains that may drop the connections of the rules in
// force, as the driver's advice query (0x2240F4) names them, and what the
// front ends say of them.
//
// The driver cannot override another table's drop; it can only say where a
// drop may be, and it reads that from the other tables' rules without
// proving it. Every text here says "may".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/messages.h"
#include "rules/rule_set.h"

namespace kestrun::driver {

// Ports [first, last], both included.
struct PortRange {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    friend bool operator==(const PortRange&, const PortRange&) = default;
};

// One chain of another firewall, for the ports of one protocol.
struct FirewallAdvice {
    // nft's table families; Legacy is an iptables ruleset the driver cannot
    // read, named as a whole.
    enum class Family : std::uint8_t { Legacy = 0, Inet = 1, Ip = 2, Ip6 = 10 };
    // The hook the chain is on: input for the connections sent to this
    // computer, forward for the incoming ones sent to another one, output
    // for the outgoing ones, postrouting for those that leave this computer
    // (and the outgoing ones it makes to itself); None for Legacy.
    enum class Hook : std::uint8_t {
        None = 0,
        Input = 1,
        Forward = 2,
        Output = 3,
        Postrouting = 4
    };

    Family family = Family::Ip;
    Hook hook = Hook::Input;
    bool tcp = true;     // the protocol of `ports`: TCP, else UDP
    std::string table;   // Legacy: the legacy tables' names, joined by ", "
    std::string chain;   // empty for Legacy
    std::string reason;  // "policy drop", "a final drop", "a final reject", "legacy ruleset"
    // The destination ports, as the rules name them before their
    // translation, whose connections the chain may drop.
    std::vector<PortRange> ports;
    bool outgoing = false;  // `ports` are the outgoing rules', else the incoming ones'

    friend bool operator==(const FirewallAdvice&, const FirewallAdvice&) = default;
};

// The records of an answer to the advice query (docs/driver.md, "Advice:
// other firewalls"): u32 count, then each record: u8 family, u8 hook, u8
// protocol (6, 17), u8 direction (0 incoming, 1 outgoing), three strings of
// a u16 length each (table, chain, reason), u16 range count and the ranges
// as u16 first, u16 last. Nothing when any part of it does not parse: an
// unknown family, hook, protocol or direction, a hook that does not go with
// the family or the direction, a range whose first port is past
// its last, a record cut short or bytes after the last one. Control
// characters in the names read as spaces.
std::optional<std::vector<FirewallAdvice>> decodeAdvice(std::span<const std::uint8_t> answer);

// "input", "forward", "output", "postrouting"; empty for None.
std::string_view hookName(FirewallAdvice::Hook hook);

// "table ip filter, chain INPUT (input hook)", or "a legacy iptables
// ruleset".
std::string chainName(const FirewallAdvice& record);

// Apply's warning for a rule set whose programs the driver took: for each
// chain, the switched-on rules that take the ports it may drop
// (compiler::RuleLookup), by number. Records that differ only in protocol
// make one sentence. Nothing when no record names a port that such a rule
// takes.
std::optional<FormattedMessage> firewallWarning(const std::vector<FirewallAdvice>& advice,
                                                const rules::RuleSet& rules);

// kestrunctl status's lines, which name ports since there is no rule set:
// "another firewall may drop connections to incoming TCP ports 8080,
// 9000-9009: table ip filter, chain INPUT (input hook) drops what it does
// not accept." (and "outgoing UDP port 53" for the outgoing rules' ports).
// One a chain, without a line end; none for no records.
std::vector<std::string> firewallPortLines(const std::vector<FirewallAdvice>& advice);

}  // namespace kestrun::driver
