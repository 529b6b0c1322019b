#include "halvorn/kernel/nft_rule_builders.h"

#include <arpa/inet.h>
#include <libnftnl/rule.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "halvorn/kernel/nft_expressions.h"
#include "halvorn/kernel/nft_transaction.h"

namespace halvorn {
namespace {

// The mark's bit, read in host order as the kernel keeps it.
std::uint32_t markBit() { return kForwardMark; }

// `fib daddr type local`: only connections for this host; traffic it routes
// for others is not ours.
void addForThisHost(nftnl_rule* rule) {
    const std::uint32_t local = RTN_LOCAL;
    addExpr(rule, destinationIsLocal());
    addExpr(rule, equals(&local, sizeof local));
}

void addProtocol(nftnl_rule* rule, Table table) {
    const std::uint8_t protocol = table == Table::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
    addExpr(rule, metaL4proto());
    addExpr(rule, equals(&protocol, sizeof protocol));
}

void addFamily(nftnl_rule* rule, std::uint8_t family) {
    addExpr(rule, metaByte(NFT_META_NFPROTO));
    addExpr(rule, equals(&family, sizeof family));
}

// `ct mark & BIT == BIT`, or `ct mark & (BIT | MASK) == BIT`.
NftRule markedRule(const char* chain, std::uint32_t without = 0) {
    NftRule rule = newRule(chain);
    addExpr(rule.get(), loadMark());
    addExpr(rule.get(), bitwise(markBit() | without, 0));
    const std::uint32_t bit = markBit();
    addExpr(rule.get(), equals(&bit, sizeof bit));
    return rule;
}

// The mark set, then dnat to the address and ports.
void addForward(nftnl_rule* r, const TargetAddress& target, std::uint16_t first, std::uint16_t last,
                bool offset, std::uint32_t bits) {
    const bool ipv6 = target.ipv6;
    addExpr(r, loadMark());
    addExpr(r, bitwise(~bits, bits));
    addExpr(r, storeMark());
    // The address in register 1 (4 or 16 bytes), the ports in 2 and 3.
    addExpr(r, immediate(kRegister1, target.bytes.data(), ipv6 ? 16 : 4));
    const std::uint16_t min = htons(first);
    const std::uint16_t max = htons(last);
    addExpr(r, immediate(kRegister2, &min, sizeof min));
    if (offset) addExpr(r, immediate(kRegister3, &max, sizeof max));
    addExpr(r, addressTranslation(ipv6 ? NFPROTO_IPV6 : NFPROTO_IPV4, offset));
}

void addInterface(nftnl_rule* r, bool incoming, std::uint32_t op, const std::string& name) {
    char padded[IFNAMSIZ] = {};
    std::memcpy(padded, name.data(), std::min<std::size_t>(name.size(), IFNAMSIZ - 1));
    addExpr(r, metaByte(incoming ? NFT_META_IIFNAME : NFT_META_OIFNAME));
    addExpr(r, compare(op, padded, sizeof padded));
}

// `ip saddr NET` (or `!= NET`): the source under the prefix's mask.
void addSource(nftnl_rule* r, std::uint32_t op, const SourceNetwork& network) {
    const std::uint32_t length = network.ipv6 ? 16 : 4;
    std::uint8_t mask[16] = {};
    for (std::uint32_t bit = 0; bit < network.prefixLength; ++bit)
        mask[bit / 8] = static_cast<std::uint8_t>(mask[bit / 8] | (0x80u >> (bit % 8)));
    addExpr(r, payload(NFT_PAYLOAD_NETWORK_HEADER, network.ipv6 ? 8 : 12, length, kRegister1));
    addExpr(r, maskBytes(mask, length));
    addExpr(r, compare(op, network.bytes.data(), length));
}

}  // namespace

NftRule newRule(const std::string& chain, std::string_view table) {
    NftRule rule(nftnl_rule_alloc());
    nftnl_rule_set_u32(rule.get(), NFTNL_RULE_FAMILY, kNftFamily);
    nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, std::string(table).c_str());
    nftnl_rule_set_str(rule.get(), NFTNL_RULE_CHAIN, chain.c_str());
    return rule;
}

NftRule sameRule(Table table) {
    NftRule rule = newRule(chainName(table, false));
    addProtocol(rule.get(), table);
    addExpr(rule.get(), destinationPort());
    addExpr(rule.get(), lookup(sameSetName(table), sameSetId(table), false));
    addExpr(rule.get(), bareExpr("redir"));
    return rule;
}

NftRule mapRule(Table table, MapKind kind, MapForm form) {
    const bool incoming = incomingKind(kind);
    NftRule rule = newRule(chainName(table, incoming));
    if (incoming) addForThisHost(rule.get());
    addProtocol(rule.get(), table);
    addExpr(rule.get(), destinationPort());
    addExpr(rule.get(), lookup(mapName(table, kind, form), mapSetId(table, kind, form), true));
    addExpr(rule.get(), translation(redirectKind(kind), false));
    return rule;
}

NftRule forwardRule(Table table, bool incoming, const ForwardElement& element) {
    NftRule rule = newRule(chainName(table, incoming));
    nftnl_rule* r = rule.get();
    if (incoming) addForThisHost(r);
    addFamily(r, element.target.ipv6 ? NFPROTO_IPV6 : NFPROTO_IPV4);
    addProtocol(r, table);
    addExpr(r, destinationPort());
    addExpr(r, portRange(element.first, element.last));
    addForward(r, element.target, element.min, element.max, element.offset, markBit());
    return rule;
}

NftRule optionRule(Table table, bool incoming, const OptionRule& option) {
    NftRule rule = newRule(chainName(table, incoming));
    nftnl_rule* r = rule.get();
    if (incoming) addForThisHost(r);
    addFamily(r, option.family == 6 ? NFPROTO_IPV6 : NFPROTO_IPV4);
    addProtocol(r, table);
    if (!option.interfaceName.empty()) addInterface(r, incoming, NFT_CMP_EQ, option.interfaceName);
    for (const std::string& name : option.notInterfaces)
        addInterface(r, incoming, NFT_CMP_NEQ, name);
    for (const SourceNetwork& network : option.sourceIn) addSource(r, NFT_CMP_EQ, network);
    for (const SourceNetwork& network : option.sourceNotIn) addSource(r, NFT_CMP_NEQ, network);
    addExpr(r, destinationPort());
    addExpr(r, portRange(option.first, option.last));
    const Landing& landing = option.landing;
    if (landing.kind == Landing::Kind::Forward) {
        const std::uint32_t bits = markBit() | (landing.keepsClientAddress ? kKeepAddressMark : 0);
        addForward(r, landing.target, landing.port, landing.port, false, bits);
    } else if (landing.kind == Landing::Kind::Redirect && landing.port == 0) {
        addExpr(r, bareExpr("redir"));
    } else {
        const std::uint16_t port = htons(landing.port);
        addExpr(r, immediate(kDataRegister, &port, sizeof port));
        addExpr(r, translation(landing.kind == Landing::Kind::Redirect, false));
    }
    return rule;
}

NftRule acceptMarkedRule(const char* chain) {
    NftRule rule = markedRule(chain);
    addExpr(rule.get(), verdict(NF_ACCEPT));
    return rule;
}

NftRule masqueradeMarkedRule(const char* chain, bool keepsAddresses) {
    NftRule rule = markedRule(chain, keepsAddresses ? kKeepAddressMark : 0);
    addExpr(rule.get(), bareExpr("masq"));
    return rule;
}

NftRule routedRule(const char* chain, const std::string& interface) {
    if (interface.empty() || interface.size() >= IFNAMSIZ) return nullptr;
    char padded[IFNAMSIZ] = {};
    std::memcpy(padded, interface.data(), interface.size());
    NftRule rule = newRule(chain);
    addFamily(rule.get(), NFPROTO_IPV4);
    addExpr(rule.get(), metaByte(NFT_META_IIFNAME));
    addExpr(rule.get(), equals(padded, sizeof padded));
    addExpr(rule.get(), verdict(NF_ACCEPT));
    return rule;
}

NftRule dropFamilyRule(const char* chain, std::uint8_t family) {
    NftRule rule = newRule(chain);
    addFamily(rule.get(), family);
    addExpr(rule.get(), verdict(NF_DROP));
    return rule;
}

NftRule offsetProbeRule(const char* chain, bool redirect) {
    NftRule rule = newRule(chain);
    const std::uint16_t min = htons(1);
    const std::uint16_t max = htons(2);
    addExpr(rule.get(), immediate(kDataRegister, &min, sizeof min));
    addExpr(rule.get(), immediate(kDataRegister + 1, &max, sizeof max));
    addExpr(rule.get(), translation(redirect, true));
    return rule;
}

}  // namespace halvorn
