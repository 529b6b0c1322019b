// The chains the advice on other firewalls walks (ruleset_advice.h), from
// the ruleset as the kernel holds it (nft_ruleset_reader.h).
//
// A rule's expressions are read back to what nft would list of them, as far
// as the advice understands it. A load into a register (meta l4proto,
// nfproto, iif, oif, iifname, oifname; ct state, ct status; the transport
// header's destination port; the IPv4 protocol or IPv6 next header) is
// followed by what compares it:
// - cmp eq on the protocol: only that protocol (6 tcp, 17 udp);
// - cmp eq on the port (network order), or cmp gte then lte, or range eq:
//   those ports, for each protocol the rule leaves;
// - cmp eq on iif or oif with the loopback interface's index (host order;
//   the index in the namespace read), or on iifname or oifname with "lo"
//   and its terminating zero (without it, a wildcard): the loopback interface;
// - ct status masked by a bitwise to the dnat bit alone and cmp neq 0: what a
//   NAT translated;
// - ct state masked and cmp neq 0: new ones too when the mask holds new;
// - a lookup in an anonymous set (not inverted, not a map) does what a cmp eq
//   with each of its elements would do, together: any loopback name or
//   index, any new state, the dnat status, the union of the ports (an
//   interval set's elements end a range with NFT_SET_ELEM_INTERVAL_END at
//   the port after it).
// Counters match nothing. An immediate to the verdict register is the
// rule's verdict (accept, drop, return, jump, goto; any other is none) and a
// reject expression a reject. Anything else (an address, another interface,
// a named set, a negation, a log or limit) is a match the advice does not
// understand; a rule without any match is unconditional.
//
// Pure functions of what they are given but readOtherChains(), which reads
// the kernel; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "halvorn/kernel/nft_ruleset_reader.h"
#include "halvorn/kernel/ruleset_advice.h"

namespace halvorn {

// The chains of the ip, ip6 and inet tables of `ruleset`, each rule read as
// above; `loopbackIndex` is the loopback interface's index.
std::vector<AdviceChain> adviceChainsOf(const Ruleset& ruleset, std::uint32_t loopbackIndex);

// One rule of a chain of `family` and `table` in `ruleset`.
AdviceRule adviceRuleOf(const RulesetRule& rule, const Ruleset& ruleset, std::uint8_t family,
                        const std::string& table, std::uint32_t loopbackIndex);

// The verdicts of the other tables' filter chains in this network namespace:
// its ruleset read over netlink (halvornd's own tables left out), the
// loopback interface by its index here. Refused, with the reason, when the
// ruleset cannot be read.
Result<std::vector<ChainVerdict>> readOtherChains();

}  // namespace halvorn
