// Which other firewalls may drop the connections halvornd's rules translate.
//
// halvornd cannot override another table's drop: a packet must pass every
// base chain on its hook. What it can do is say where a drop may be. The
// ruleset, as nft lists it, is read for the filter chains of other tables on
// the hooks the rules' connections pass after their translation: an incoming
// connection sent to this computer passes input; one sent to another
// computer forward and postrouting; an outgoing one output and postrouting,
// and input too when it was sent to this computer (over loopback).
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
// A legacy iptables ruleset, which nft cannot list, is reported as such
// where the kernel shows it (/proc/net/ip_tables_names).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/nft_rules.h"

namespace halvorn {

inline constexpr std::uint8_t kHookInput = 1;        // NF_INET_LOCAL_IN
inline constexpr std::uint8_t kHookForward = 2;      // NF_INET_FORWARD
inline constexpr std::uint8_t kHookOutput = 3;       // NF_INET_LOCAL_OUT
inline constexpr std::uint8_t kHookPostrouting = 4;  // NF_INET_POST_ROUTING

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
    std::array<std::vector<std::pair<std::uint16_t, std::uint16_t>>, 2> acceptedPorts;

    // Whether it accepts a translated connection to `port` before its drop;
    // `loopback` for one this computer made to itself.
    bool accepts(Table table, std::uint16_t port, bool loopback) const;
};

// The filter chains on the input, forward, output and postrouting hooks of
// a listing (`nft list ruleset`), halvornd's own tables left out.
std::vector<ChainVerdict> readChains(const std::string& listing);

// A chain that may drop some of the rules' connections: which ports (before
// translation) of which table and direction.
struct Blocker {
    std::uint8_t family = 0;  // as ChainVerdict, or 0 for a legacy iptables ruleset
    std::uint8_t hook = 0;    // 0 for the legacy ruleset
    Table table = Table::Tcp;
    std::string nftTable;  // the legacy ruleset's table names, joined by ", "
    std::string chain;
    std::string reason;  // "policy drop", "a final drop", "a final reject", "legacy ruleset"
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;  // inclusive
    bool outgoing = false;  // the ports are the outgoing rules', else the incoming ones'
    bool operator==(const Blocker&) const = default;
};

// The chains of `chains` that may drop connections of the tables in force
// (`tables`, the kernel form of each), and the legacy ruleset when
// `legacyTables` names any.
std::vector<Blocker> findBlockers(const std::vector<ChainVerdict>& chains,
                                  const std::vector<KernelTable>& tables,
                                  const std::vector<std::string>& legacyTables);

// The legacy iptables tables the kernel holds for this network namespace
// (IPv4 and IPv6), read from /proc/net (another root for tests).
std::vector<std::string> legacyIptablesTables(const std::string& procNet = "/proc/net");

// The answer to the advice query (0x2240F4): u32 count, then each blocker:
// u8 family, u8 hook, u8 protocol of its ports (6 or 17), u8 direction (0
// incoming, 1 outgoing), u16 length + table, u16 length + chain, u16 length +
// reason, u16 range count, then each range as u16 first, u16 last.
// Little-endian. A client that did not ask for every hook (`allHooks`
// false, the query without input) is told of the incoming connections on
// the input and forward hooks only, and the direction byte is always 0.
std::vector<std::uint8_t> encodeBlockers(const std::vector<Blocker>& blockers, bool allHooks);

}  // namespace halvorn
