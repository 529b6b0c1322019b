// The ruleset as the kernel holds it, read over netlink (libnftnl on a
// socket of nf_tables' own, libmnl): the chains of the tables asked for, each
// rule's expressions, and the sets those rules look up, with their elements.
// Plain data, read and copied as it came; what it means is for its readers
// (ruleset_rules.h for the advice on other firewalls).
//
// One read is a few dumps (chains; then, table by table, rules and sets; then
// the elements of each set a lookup names) between two asks for the
// ruleset's generation. A dump the kernel marks as interrupted
// (NLM_F_DUMP_INTR), a socket whose buffer ran over (ENOBUFS), or a
// generation that moved while it was read starts the read again, at most
// kRulesetReadTries times; then, like any failure of the socket (it cannot be
// opened, set up, written or read; the kernel refuses a dump, or does not
// finish it within a bounded wait and a bounded number of datagrams), the
// read is Refused with the reason.
//
// readRuleset() opens its own socket in the caller's network namespace and
// closes it before it returns; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/program/status.h"

namespace halvorn {

inline constexpr int kRulesetReadTries = 3;

// One expression of a rule, with the attributes of those kinds the readers
// look into; of other kinds only the name.
struct RulesetExpr {
    std::string name;                   // "meta", "payload", "cmp", "range", "lookup", "ct", ...
    std::optional<std::uint32_t> sreg;  // the register it reads
    std::optional<std::uint32_t> dreg;  // the register it writes (0: the verdict)
    std::uint32_t key = 0;              // meta, ct: NFT_META_*, NFT_CT_*
    std::uint32_t base = 0;             // payload: NFT_PAYLOAD_*_HEADER
    std::uint32_t offset = 0;           // payload
    std::uint32_t length = 0;           // payload, bitwise
    std::uint32_t op = 0;               // cmp: NFT_CMP_*; range: NFT_RANGE_*; bitwise
    // cmp: the data; range: from; bitwise: the mask; immediate: its data.
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> dataTo;     // range: to; bitwise: the xor
    std::string set;                      // lookup: the set's name
    std::uint32_t flags = 0;              // lookup: NFT_LOOKUP_F_*; ct: 1 when it names a direction
    std::optional<std::int32_t> verdict;  // immediate: NF_ACCEPT, NF_DROP, NFT_JUMP, ...
    std::string chain;                    // immediate: a jump's or goto's chain
};

struct RulesetRule {
    std::uint64_t handle = 0;
    std::vector<RulesetExpr> exprs;
};

struct RulesetChain {
    std::uint8_t family = 0;  // NFPROTO_*
    std::string table;
    std::string name;
    std::optional<std::uint32_t> hook;    // a base chain's NF_INET_* hook
    std::string type;                     // a base chain's: "filter", "nat", "route"
    std::optional<std::uint32_t> policy;  // a base chain's: NF_ACCEPT or NF_DROP
    std::vector<RulesetRule> rules;       // in the chain's order
};

struct RulesetElement {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> keyEnd;  // the last key of a range, when the set keeps it
    std::uint32_t flags = 0;           // NFT_SET_ELEM_INTERVAL_END
};

struct RulesetSet {
    std::uint8_t family = 0;
    std::string table;
    std::string name;
    std::uint32_t flags = 0;  // NFT_SET_ANONYMOUS, NFT_SET_INTERVAL, NFT_SET_MAP, ...
    std::uint32_t keyLength = 0;
    bool elementsRead = false;  // a lookup of a rule read names it
    std::vector<RulesetElement> elements;
};

struct Ruleset {
    std::vector<RulesetChain> chains;  // table by table, as the kernel keeps them
    std::vector<RulesetSet> sets;

    // The set `name` of the table; nullptr when there is none.
    const RulesetSet* findSet(std::uint8_t family, const std::string& table,
                              const std::string& name) const;
};

// The chains of the tables for which `wanted(family, table)` holds, their
// rules, and the sets those rules look up.
Result<Ruleset> readRuleset(
    const std::function<bool(std::uint8_t family, const std::string& table)>& wanted);

}  // namespace halvorn
