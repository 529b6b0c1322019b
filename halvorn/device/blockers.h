// The chains that may drop the rules' connections, as a backend gives them
// (Backend::blockers) and the advice query (0x2240F4) answers them. Which
// chains those are, the nft backend reads from the ruleset
// (ruleset_advice.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "halvorn/program/program.h"

namespace halvorn {

inline constexpr std::uint8_t kHookInput = 1;        // NF_INET_LOCAL_IN
inline constexpr std::uint8_t kHookForward = 2;      // NF_INET_FORWARD
inline constexpr std::uint8_t kHookOutput = 3;       // NF_INET_LOCAL_OUT
inline constexpr std::uint8_t kHookPostrouting = 4;  // NF_INET_POST_ROUTING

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

// The answer to the advice query (0x2240F4): u32 count, then each blocker:
// u8 family, u8 hook, u8 protocol of its ports (6 or 17), u8 direction (0
// incoming, 1 outgoing), u16 length + table, u16 length + chain, u16 length +
// reason, u16 range count, then each range as u16 first, u16 last.
// Little-endian. A client that did not ask for every hook (`allHooks`
// false, the query without input) is told of the incoming connections on
// the input and forward hooks only, and the direction byte is always 0.
std::vector<std::uint8_t> encodeBlockers(const std::vector<Blocker>& blockers, bool allHooks);

}  // namespace halvorn
