// Which other firewalls may drop the connections halvornd's rules translate.
//
// halvornd cannot override another table's drop: a packet must pass every
// base chain on its hook. What it can do is say where a drop may be. The
// ruleset, as the kernel holds it, is read for the filter chains of other
// tables on the hooks the rules' connections pass after their translation:
// an incoming connection sent to this computer passes input; one sent to
// another computer forward and postrouting; an outgoing one output and
// postrouting, and input too when it was sent to this computer (over
// loopback).
// A chain may drop them when its policy is drop or its last rule drops or
// rejects everything, unless an earlier rule accepts them: `ct status dnat`
// (the connections a NAT translated), their translated port (`tcp dport
// 80`), or, for the outgoing ones sent to this computer, the loopback
// interface (`iif "lo"` on input, `oif "lo"` on postrouting; on output the
// interface is still the one they were first routed to), with nothing else
// to match. A jump or goto that matches nothing else is followed
// into its chain. This is advice, not proof: a rule that matches on anything
// else (another interface, an address, an established connection) is taken
// to accept none of them and to drop none.
//
// A legacy iptables ruleset, which nftables does not hold, is reported as
// such where the kernel shows it (/proc/net/ip_tables_names).
//
// Pure functions of what they are given (legacyIptablesTables() reads
// /proc/net); any thread. The ruleset is read over netlink in
// nft_ruleset_reader.h and each rule's expressions turned into the matches
// and verdict below in ruleset_rules.h; the chains are walked in
// ruleset_advice.cpp, and where each port lands weighed against them in
// ruleset_blockers.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvorn/device/blockers.h"
#include "halvorn/kernel/nft_rules.h"

namespace halvorn {

constexpr std::uint8_t kFamilyInet = 1;   // NFPROTO_INET
constexpr std::uint8_t kFamilyIpv4 = 2;   // NFPROTO_IPV4
constexpr std::uint8_t kFamilyIpv6 = 10;  // NFPROTO_IPV6

// Inclusive ranges of ports.
using PortRanges = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

// What the matches before a rule's verdict ask of a packet, as far as the
// advice understands them.
struct RuleMatches {
    bool understood = true;            // every match is one of those below
    bool translated = false;           // ct status dnat
    bool newOnesToo = true;            // no ct state, or one that holds new
    bool protocols[2] = {true, true};  // [tcp, udp]
    std::optional<PortRanges> ports[2];
    bool loopbackIn = false;   // iif "lo", iifname "lo"
    bool loopbackOut = false;  // oif "lo", oifname "lo"

    // Nothing is asked but the interface.
    bool onlyInterface() const {
        return !translated && protocols[0] && protocols[1] && !ports[0] && !ports[1];
    }
};

// One rule of a chain as the walk reads it.
struct AdviceRule {
    enum class Verdict : std::uint8_t { None, Accept, Drop, Reject, Return, Jump, Goto };
    Verdict verdict = Verdict::None;  // None: it goes on to the next rule
    // Nothing but the verdict (counters and comments match nothing).
    bool unconditional = false;
    std::string target;   // the chain a jump or goto goes to
    RuleMatches matches;  // what it asks before the verdict, when not unconditional
};

// One chain of a table of the ip, ip6 or inet family.
struct AdviceChain {
    std::uint8_t family = 0;
    std::string table;
    std::string name;
    // kHookInput, kHookForward, kHookOutput or kHookPostrouting for a base
    // chain of type filter on that hook; 0 for any other chain.
    std::uint8_t filterHook = 0;
    bool policyDrop = false;
    std::vector<AdviceRule> rules;
};

// One base chain of another table, as far as it concerns translated
// connections.
struct ChainVerdict {
    std::uint8_t family = 0;  // NFPROTO_IPV4 (2), NFPROTO_IPV6 (10), NFPROTO_INET (1)
    std::string table;
    std::string chain;
    std::uint8_t hook = 0;  // kHookInput, kHookForward, kHookOutput or kHookPostrouting
    // Empty when it drops nothing that it does not accept; else "policy
    // drop", "a final drop" or "a final reject".
    std::string drops;
    bool acceptsTranslated = false;  // `ct status dnat accept` before the drop
    // `iif "lo" accept` (input) or `oif "lo" accept` (postrouting) before
    // the drop.
    bool acceptsLoopback = false;
    // The ports it accepts before the drop, [tcp, udp]; each a sorted list of
    // inclusive ranges.
    std::array<PortRanges, 2> acceptedPorts;

    // Whether it accepts a translated connection to `port` before its drop;
    // `loopback` for one this computer made to itself.
    bool accepts(Table table, std::uint16_t port, bool loopback) const;
};

// Whether a table is one of halvornd's own (inet halvorn, halvorn_watch,
// halvorn_counts), which are no other firewall.
bool ownTable(std::uint8_t family, std::string_view table);

// The filter chains on the input, forward, output and postrouting hooks of
// `chains`, in their order, halvornd's own tables left out; a jump or goto
// goes to the chain of that name in the same table.
std::vector<ChainVerdict> verdictsOf(const std::vector<AdviceChain>& chains);

// The chains of `chains` that may drop connections of the tables in force
// (`tables`, the kernel form of each), and the legacy ruleset when
// `legacyTables` names any.
std::vector<Blocker> findBlockers(const std::vector<ChainVerdict>& chains,
                                  const std::vector<KernelTable>& tables,
                                  const std::vector<std::string>& legacyTables);

// The legacy iptables tables the kernel holds for this network namespace
// (IPv4 and IPv6), read from /proc/net (another root for tests).
std::vector<std::string> legacyIptablesTables(const std::string& procNet = "/proc/net");

}  // namespace halvorn
