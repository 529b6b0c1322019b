// Rules as the kernel holds them, written out here expression by
// expression, read back to what the advice on other firewalls understands of
// them: the byte order of each kind of data, the registers, sets and
// verdicts. The netns tests hold the same against nft's own encodings.

#include "halvorn/kernel/ruleset_rules.h"

#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_tables.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace halvorn {
namespace {

// The loopback interface's index in the namespace read: not 1, so that a
// reader that took 1 for granted shows.
constexpr std::uint32_t kLoopback = 7;

using Bytes = std::vector<std::uint8_t>;

// An expression that writes a value into a register; payload() builds on it. Each later cmp,
// bitwise or lookup reads whatever register the last load filled, so the order of expressions in a
// case carries its meaning. NFT_REG_1 is the default on both the loading and the comparing side.
RulesetExpr load(const char* name, std::uint32_t key, std::uint32_t reg = NFT_REG_1) {
    RulesetExpr x;
    x.name = name;
    x.key = key;
    x.dreg = reg;
    return x;
}
// Takes offset and length in bytes from the start of the header `base` names, and fills NFT_REG_1.
// A payload load has no key, so load() gets 0.
RulesetExpr payload(std::uint32_t base, std::uint32_t offset, std::uint32_t length) {
    RulesetExpr x = load("payload", 0);
    x.base = base;
    x.offset = offset;
    x.length = length;
    return x;
}
// Bytes 2 and 3 of the transport header hold the destination port in TCP and UDP alike, so without
// a protocol match before it the port stands for both.
RulesetExpr dport() { return payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2); }
// Compares a register with `data` byte by byte, so the caller gives the bytes in the order the
// register holds: network order for ports, as {0x1f, 0x90} for 8080 (31 * 256 + 144), and word()
// for the kernel's own integers.
RulesetExpr cmp(std::uint32_t op, Bytes data, std::uint32_t reg = NFT_REG_1) {
    RulesetExpr x;
    x.name = "cmp";
    x.sreg = reg;
    x.op = op;
    x.data = std::move(data);
    return x;
}
RulesetExpr eq(Bytes data) { return cmp(NFT_CMP_EQ, std::move(data)); }
// A host-order word as the kernel keeps it.
Bytes word(std::uint32_t value) {
    // Copying the memory keeps this machine's byte order: 7 becomes 07 00 00 00 on a little-endian
    // one. Shifting the bytes out by hand would fix one order and fail on the other kind of
    // machine.
    Bytes out(4);
    std::memcpy(out.data(), &value, 4);
    return out;
}
// Masks the register in place; a cmp NEQ with word(0) after it then asks whether one of the bits
// is set. With mask 0x06, a ct state of 0x02 (established) leaves 2 and matches, while 0x08 (new)
// leaves 0 and does not.
RulesetExpr masked(std::uint32_t mask) {
    RulesetExpr x;
    x.name = "bitwise";
    x.sreg = x.dreg = NFT_REG_1;
    x.length = 4;
    x.op = NFT_BITWISE_BOOL;
    x.data = word(mask);
    // The kernel's boolean form is (register & mask) ^ xor; an xor of zero leaves just the masked
    // bits.
    x.dataTo = word(0);
    return x;
}
// The set is given by name and must be found in the ruleset under the rule's own table. No
// destination is set here; the verdict map case adds one.
RulesetExpr lookup(const char* set, std::uint32_t flags = 0) {
    RulesetExpr x;
    x.name = "lookup";
    x.sreg = NFT_REG_1;
    x.set = set;
    x.flags = flags;
    return x;
}
// The code is signed because NFT_CONTINUE, NFT_GOTO and their like are negative, while NF_DROP and
// NF_ACCEPT are 0 and 1. `chain` matters to jumps and gotos alone.
RulesetExpr verdict(std::int32_t code, const char* chain = "") {
    RulesetExpr x;
    x.name = "immediate";
    x.dreg = NFT_REG_VERDICT;
    x.verdict = code;
    x.chain = chain;
    return x;
}
// For expressions the cases tell apart by name alone: log, counter and reject.
RulesetExpr named(const char* name) {
    RulesetExpr x;
    x.name = name;
    return x;
}
// The protocol is one byte, 6 for TCP. A dport() after these two reuses NFT_REG_1, so the match
// has to be taken at the cmp, before the register is overwritten.
const RulesetExpr kTcp[] = {load("meta", NFT_META_L4PROTO), eq({6})};

// "accept: tcp 22,8000-8010", "accept: not understood", "jump to x: unconditional".
std::string summary(const AdviceRule& rule) {
    // Indexed by the value of rule.verdict, so these must stay in the order of its enum.
    static const char* const kVerdicts[] = {"none",   "accept", "drop", "reject",
                                            "return", "jump",   "goto"};
    std::ostringstream out;
    out << kVerdicts[static_cast<int>(rule.verdict)];
    if (!rule.target.empty()) out << " to " << rule.target;
    out << ":";
    const RuleMatches& m = rule.matches;
    // Checked first, since a rule that matches everything has no conditions to print; next, one
    // not understood hides its other fields, so a case cannot come to rely on them.
    if (rule.unconditional) return out.str() + " unconditional";
    if (!m.understood) return out.str() + " not understood";
    if (m.translated) out << " translated";
    if (!m.newOnesToo) out << " not new";
    if (m.loopbackIn) out << " lo in";
    if (m.loopbackOut) out << " lo out";
    // Index 0 is TCP and 1 is UDP. A protocol without a port list is printed bare and means all of
    // its ports.
    for (const int p : {0, 1}) {
        if (!m.protocols[p]) continue;
        out << (p == 0 ? " tcp" : " udp");
        if (!m.ports[p]) continue;
        for (std::size_t i = 0; i < m.ports[p]->size(); ++i) {
            // Both ends belong to the range: 22 to 22 prints "22", 8000 to 8010 prints
            // "8000-8010".
            const auto [first, last] = (*m.ports[p])[i];
            out << (i == 0 ? " " : ",") << first;
            if (last != first) out << "-" << last;
        }
    }
    return out.str();
}

// The family and the table "t" must be those the test hands to adviceRuleOf, or a lookup would not
// find the set.
RulesetSet anonymous(const char* name, std::uint32_t flags, std::vector<RulesetElement> elements) {
    return {kFamilyInet, "t", name, NFT_SET_ANONYMOUS | flags, 2, true, std::move(elements)};
}
// In a plain set this is a whole element, in an interval set the first port of a range. The key is
// in network order: 8000 is 1f 40.
RulesetElement start(std::uint16_t port) {
    return {{Bytes{std::uint8_t(port >> 8), std::uint8_t(port)}}, {}, 0};
}
// The end is exclusive: end(8011) closes a range whose last port is 8010.
RulesetElement end(std::uint16_t port) {
    return {{Bytes{std::uint8_t(port >> 8), std::uint8_t(port)}}, {}, NFT_SET_ELEM_INTERVAL_END};
}

// The name does more than label a failure: one containing "ip6" has its rule read in the IPv6
// family.
struct RuleCase {
    const char* name;
    std::vector<RulesetExpr> exprs;
    const char* expected;
};

TEST(RulesetRules, ExpressionsReadBackToWhatTheAdviceUnderstands) {
    // Sorted, __set0 reads end 0, 22, end 23, 8000, end 8011, 60000. The end at 0 closes nothing,
    // and 60000 has no end after it, so it runs to 65535.
    Ruleset ruleset;
    // Interval sets come from the kernel in no particular order.
    ruleset.sets = {
        anonymous("__set0", NFT_SET_INTERVAL,
                  {end(8011), start(22), end(0), start(8000), end(23), start(60000)}),
        anonymous("__set1", 0, {start(53), start(5353)}),
        {kFamilyInet, "t", "web", 0, 2, true, {start(80)}},  // named
    };
    RulesetSet names = anonymous("__set2", 0, {});
    // The zero byte after a name makes it a whole name; the bare {'l', 'o'} in the wildcard case
    // has none and so is only a prefix.
    names.elements = {{Bytes{'e', 't', 'h', '0', 0, 0}, {}, 0}, {Bytes{'l', 'o', 0, 0}, {}, 0}};
    ruleset.sets.push_back(names);
    // Puts the TCP match before the given expressions and an accept after them.
    const auto tcp = [](std::vector<RulesetExpr> rest) {
        rest.insert(rest.begin(), std::begin(kTcp), std::end(kTcp));
        rest.push_back(verdict(NF_ACCEPT));
        return rest;
    };
    const std::vector<RuleCase> cases = {
        {"a port in network order", tcp({dport(), eq({0x1f, 0x90})}), "accept: tcp 8080"},
        {"a range: gte then lte",
         tcp({dport(), cmp(NFT_CMP_GTE, {0x03, 0xe8}), cmp(NFT_CMP_LTE, {0x07, 0xd0})}),
         "accept: tcp 1000-2000"},
        {"a gte alone", tcp({dport(), cmp(NFT_CMP_GTE, {0x03, 0xe8})}), "accept: not understood"},
        {"not the port", tcp({dport(), cmp(NFT_CMP_NEQ, {0, 80})}), "accept: not understood"},
        {"an interval set", tcp({dport(), lookup("__set0")}),
         "accept: tcp 22,8000-8010,60000-65535"},
        {"a plain set for either protocol",
         {dport(), lookup("__set1"), verdict(NF_ACCEPT)},
         "accept: tcp 53,5353 udp 53,5353"},
        {"a named set", tcp({dport(), lookup("web")}), "accept: not understood"},
        {"an inverted lookup", tcp({dport(), lookup("__set1", NFT_LOOKUP_F_INV)}),
         "accept: not understood"},
        {"iif by this namespace's index",
         {load("meta", NFT_META_IIF), eq(word(kLoopback)), verdict(NF_ACCEPT)},
         "accept: lo in tcp udp"},
        {"iif 1 is not loopback here",
         {load("meta", NFT_META_IIF), eq(word(1)), verdict(NF_ACCEPT)},
         "accept: not understood"},
        {"oifname among names",
         {load("meta", NFT_META_OIFNAME), lookup("__set2"), verdict(NF_ACCEPT)},
         "accept: lo out tcp udp"},
        {"iifname lo* is a wildcard",
         {load("meta", NFT_META_IIFNAME), eq({'l', 'o'}), verdict(NF_ACCEPT)},
         "accept: not understood"},
        {"ct status dnat",
         {load("ct", NFT_CT_STATUS), masked(IPS_DST_NAT), cmp(NFT_CMP_NEQ, word(0)),
          verdict(NF_ACCEPT)},
         "accept: translated tcp udp"},
        {"ct status snat or dnat",
         {load("ct", NFT_CT_STATUS), masked(IPS_DST_NAT | IPS_SRC_NAT), cmp(NFT_CMP_NEQ, word(0)),
          verdict(NF_ACCEPT)},
         "accept: not understood"},
        {"ct state established,related",
         {load("ct", NFT_CT_STATE), masked(0x06), cmp(NFT_CMP_NEQ, word(0)), verdict(NF_ACCEPT)},
         "accept: not new tcp udp"},
        {"ct state new, then the protocol in its own register",
         {load("ct", NFT_CT_STATE), masked(0x08), cmp(NFT_CMP_NEQ, word(0)),
          load("meta", NFT_META_L4PROTO, NFT_REG32_08), cmp(NFT_CMP_EQ, {17}, NFT_REG32_08),
          verdict(NF_ACCEPT)},
         "accept: udp"},
        {"a register written over",
         {load("meta", NFT_META_L4PROTO, NFT_REG32_01), payload(NFT_PAYLOAD_NETWORK_HEADER, 12, 4),
          cmp(NFT_CMP_EQ, {6}, NFT_REG32_01), verdict(NF_ACCEPT)},
         "accept: not understood"},
        {"ip protocol in an ip6 rule",
         {payload(NFT_PAYLOAD_NETWORK_HEADER, 9, 1), eq({6}), verdict(NF_ACCEPT)},
         "accept: not understood"},
        {"a log before the accept", {named("log"), verdict(NF_ACCEPT)}, "accept: not understood"},
        {"counters match nothing", {named("counter"), verdict(NF_DROP)}, "drop: unconditional"},
        {"a reject", {named("counter"), named("reject")}, "reject: unconditional"},
        {"a goto", {verdict(NFT_GOTO, "zone")}, "goto to zone: unconditional"},
        {"continue is no verdict", {verdict(NFT_CONTINUE)}, "none: unconditional"},
        {"a verdict map",
         tcp({dport(),
              [] {
                  // Writing to the verdict register turns the lookup into a verdict map. tcp()
                  // still appends its accept, which is why the expected text begins with "accept".
                  RulesetExpr x = lookup("__set1");
                  x.dreg = NFT_REG_VERDICT;
                  return x;
              }()}),
         "accept: not understood"},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string table = "t";
        // Byte 9 of the network header is the protocol in IPv4 only, so the ip6 case needs the
        // other family to be refused.
        const std::uint8_t family =
            std::string(c.name).find("ip6") != std::string::npos ? kFamilyIpv6 : kFamilyInet;
        EXPECT_EQ(summary(adviceRuleOf({0, c.exprs}, ruleset, family, table, kLoopback)),
                  c.expected);
    }
}

TEST(RulesetRules, OnlyFilterBaseChainsOnTheFourHooksAreWalked) {
    Ruleset ruleset;
    // Each chain has no rules and a drop policy, so one that is walked must show up as "policy
    // drop" and one that is missing was passed over.
    const auto chain = [](std::uint8_t family, const char* name, std::optional<std::uint32_t> hook,
                          const char* type) {
        return RulesetChain{family, "t", name, hook, type, NF_DROP, {}};
    };
    // Those left out differ in one respect each: prerouting is not among the four hooks, one is of
    // type nat, one has no hook, and the bridge chain has a fitting type and hook number but
    // another family.
    ruleset.chains = {
        chain(kFamilyInet, "in", NF_INET_LOCAL_IN, "filter"),
        chain(kFamilyInet, "pre", NF_INET_PRE_ROUTING, "filter"),
        chain(kFamilyInet, "nat_out", NF_INET_LOCAL_OUT, "nat"),
        chain(kFamilyInet, "regular", std::nullopt, ""),
        chain(kFamilyIpv6, "post", NF_INET_POST_ROUTING, "filter"),
        chain(NFPROTO_BRIDGE, "fwd", NF_INET_FORWARD, "filter"),
    };
    std::vector<std::string> walked;
    for (const ChainVerdict& v : verdictsOf(adviceChainsOf(ruleset, kLoopback)))
        walked.push_back(v.chain + " " + std::to_string(v.hook) + " " + v.drops);
    // Hook 1 is local in and 4 is postrouting.
    EXPECT_EQ(walked, (std::vector<std::string>{"in 1 policy drop", "post 4 policy drop"}));
}

}  // namespace
}  // namespace halvorn
