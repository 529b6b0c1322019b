/*
 * Builds the single steps of nf_tables rules, which work like a small program over the kernel's
 * registers. Loads (meta, payload, ct, fib) put a value in a register, compares and lookups decide
 * whether the rule goes on, and translations, marks, logs and verdicts act on the result. Most
 * steps share register 1, so a step that reads it must come after the load it depends on and
 * before another step overwrites it. Ports are handled in network order, marks in host order.
 */
#include "halvorn/kernel/nft_expressions.h"

#include <arpa/inet.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_tuple_common.h>
#include <linux/netfilter/nf_nat.h>
#include <linux/netfilter/nf_tables.h>

namespace halvorn {
namespace {

// The header spells the register numbers out without including the kernel's header; a mismatch
// stops the build here.
static_assert(kRegister1 == NFT_REG_1 && kRegister2 == NFT_REG_2 && kRegister3 == NFT_REG_3);
static_assert(kRegister32 == NFT_REG32_00);

constexpr std::uint32_t kPortSpecified = NF_NAT_RANGE_PROTO_SPECIFIED;
constexpr std::uint32_t kPortOffset = NF_NAT_RANGE_PROTO_OFFSET;

}  // namespace

// Expressions run in the order they are added. release() gives up ownership, since the rule frees
// its expressions and a second owner would free this one twice.
void addExpr(nftnl_rule* rule, NftExpr expr) { nftnl_rule_add_expr(rule, expr.release()); }

NftExpr bareExpr(const char* name) { return NftExpr(nftnl_expr_alloc(name)); }

NftExpr metaL4proto() { return metaByte(NFT_META_L4PROTO); }

NftExpr metaByte(std::uint32_t key) {
    NftExpr e(nftnl_expr_alloc("meta"));
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_META_KEY, key);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_META_DREG, NFT_REG_1);
    return e;
}

NftExpr equals(const void* data, std::uint32_t length) { return compare(NFT_CMP_EQ, data, length); }

// Compares the first `length` bytes of register 1, so the length must be that of the value loaded:
// 1 for the layer 4 protocol, 2 for a port.
NftExpr compare(std::uint32_t op, const void* data, std::uint32_t length) {
    NftExpr e(nftnl_expr_alloc("cmp"));
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_CMP_OP, op);
    nftnl_expr_set(e.get(), NFTNL_EXPR_CMP_DATA, data, length);
    return e;
}

NftExpr payload(std::uint32_t base, std::uint32_t offset, std::uint32_t length, std::uint32_t reg) {
    NftExpr e(nftnl_expr_alloc("payload"));
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_PAYLOAD_DREG, reg);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_PAYLOAD_BASE, base);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_PAYLOAD_LEN, length);
    return e;
}

// TCP and UDP both keep the destination port in bytes 2 and 3 of their header, so one expression
// serves both.
NftExpr destinationPort() { return payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2, NFT_REG_1); }

// The id lets a rule refer to a set created earlier in the same batch. With `map`, the data
// replaces the key in register 1, so a later step that needs the key has to load it again.
NftExpr lookup(const std::string& set, std::uint32_t id, bool map) {
    NftExpr e(nftnl_expr_alloc("lookup"));
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
    nftnl_expr_set_str(e.get(), NFTNL_EXPR_LOOKUP_SET, set.c_str());
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_LOOKUP_SET_ID, id);
    if (map) nftnl_expr_set_u32(e.get(), NFTNL_EXPR_LOOKUP_DREG, kDataRegister);
    return e;
}

// Built as a plain set lookup, never a map: a key that is absent has no data to write to a
// register.
NftExpr notInSet(const std::string& set, std::uint32_t id) {
    NftExpr e = lookup(set, id, false);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_LOOKUP_FLAGS, NFT_LOOKUP_F_INV);
    return e;
}

NftExpr dynset(std::uint32_t op, const std::string& set, std::uint32_t id) {
    NftExpr e(nftnl_expr_alloc("dynset"));
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_DYNSET_SREG_KEY, NFT_REG_1);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_DYNSET_OP, op);
    nftnl_expr_set_str(e.get(), NFTNL_EXPR_DYNSET_SET_NAME, set.c_str());
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_DYNSET_SET_ID, id);
    return e;
}

NftExpr logToGroup(std::uint16_t group, const std::string& prefix) {
    NftExpr e(nftnl_expr_alloc("log"));
    if (!prefix.empty()) nftnl_expr_set_str(e.get(), NFTNL_EXPR_LOG_PREFIX, prefix.c_str());
    nftnl_expr_set_u16(e.get(), NFTNL_EXPR_LOG_GROUP, group);
    return e;
}

NftExpr counter() { return NftExpr(nftnl_expr_alloc("counter")); }

// Decides nothing by itself: it loads the address type, and a compare after it has to test for the
// local one.
NftExpr destinationIsLocal() {
    NftExpr e(nftnl_expr_alloc("fib"));
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_FIB_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_FIB_RESULT, NFT_FIB_RESULT_ADDRTYPE);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_FIB_FLAGS, NFTA_FIB_F_DADDR);
    return e;
}

// Neither form names an address register, so dnat changes the port alone. The upper port register
// and the offset flag are set together or not at all.
NftExpr translation(bool redirect, bool range) {
    const std::uint32_t flags = kPortSpecified | (range ? kPortOffset : 0);
    NftExpr e(nftnl_expr_alloc(redirect ? "redir" : "nat"));
    if (redirect) {
        nftnl_expr_set_u32(e.get(), NFTNL_EXPR_REDIR_REG_PROTO_MIN, kDataRegister);
        if (range) nftnl_expr_set_u32(e.get(), NFTNL_EXPR_REDIR_REG_PROTO_MAX, kDataRegister + 1);
        nftnl_expr_set_u32(e.get(), NFTNL_EXPR_REDIR_FLAGS, flags);
    } else {
        nftnl_expr_set_u32(e.get(), NFTNL_EXPR_NAT_TYPE, NFT_NAT_DNAT);
        nftnl_expr_set_u32(e.get(), NFTNL_EXPR_NAT_FAMILY, NFPROTO_INET);
        nftnl_expr_set_u32(e.get(), NFTNL_EXPR_NAT_REG_PROTO_MIN, kDataRegister);
        if (range) nftnl_expr_set_u32(e.get(), NFTNL_EXPR_NAT_REG_PROTO_MAX, kDataRegister + 1);
        nftnl_expr_set_u32(e.get(), NFTNL_EXPR_NAT_FLAGS, flags);
    }
    return e;
}

// The kernel compares byte by byte, which gives numeric order only in network order: 255 is 00 ff
// and 256 is 01 00. A range of one port becomes a plain equality.
NftExpr portRange(std::uint16_t first, std::uint16_t last) {
    const std::uint16_t from = htons(first);
    const std::uint16_t to = htons(last);
    if (first == last) return equals(&from, sizeof from);
    NftExpr e(nftnl_expr_alloc("range"));
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_RANGE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_RANGE_OP, NFT_RANGE_EQ);
    nftnl_expr_set(e.get(), NFTNL_EXPR_RANGE_FROM_DATA, &from, sizeof from);
    nftnl_expr_set(e.get(), NFTNL_EXPR_RANGE_TO_DATA, &to, sizeof to);
    return e;
}

NftExpr ctKey(std::uint32_t key) {
    NftExpr e(nftnl_expr_alloc("ct"));
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_CT_KEY, key);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_CT_DREG, NFT_REG_1);
    return e;
}

NftExpr loadMark() { return ctKey(NFT_CT_MARK); }

// The original direction keeps what the client asked for, even after translation: for a connection
// to port 80 sent on to 8080, the original destination port is still 80.
NftExpr ctOriginal(std::uint32_t key, std::uint32_t reg) {
    NftExpr e(nftnl_expr_alloc("ct"));
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_CT_KEY, key);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_CT_DREG, reg);
    nftnl_expr_set_u8(e.get(), NFTNL_EXPR_CT_DIR, IP_CT_DIR_ORIGINAL);
    return e;
}

// Placed between loadMark() and storeMark(), it changes some bits and keeps the others. Mask
// 0xffffff00 with exclusive 0x05 turns mark 0x1234 into 0x1200, then 0x1205.
NftExpr bitwise(std::uint32_t mask, std::uint32_t exclusive) {
    NftExpr e(nftnl_expr_alloc("bitwise"));
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_BITWISE_LEN, sizeof mask);
    nftnl_expr_set(e.get(), NFTNL_EXPR_BITWISE_MASK, &mask, sizeof mask);
    nftnl_expr_set(e.get(), NFTNL_EXPR_BITWISE_XOR, &exclusive, sizeof exclusive);
    return e;
}

// The exclusive part is all zeros, which leaves a plain AND. `length` may be at most 16, the size
// of `none` and of an IPv6 address.
NftExpr maskBytes(const void* mask, std::uint32_t length) {
    const std::uint8_t none[16] = {};
    NftExpr e(nftnl_expr_alloc("bitwise"));
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_BITWISE_LEN, length);
    nftnl_expr_set(e.get(), NFTNL_EXPR_BITWISE_MASK, mask, length);
    nftnl_expr_set(e.get(), NFTNL_EXPR_BITWISE_XOR, none, length);
    return e;
}

// Naming a source register instead of a destination is what makes this ct expression write the
// mark.
NftExpr storeMark() {
    NftExpr e(nftnl_expr_alloc("ct"));
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_CT_KEY, NFT_CT_MARK);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_CT_SREG, NFT_REG_1);
    return e;
}

NftExpr immediate(std::uint32_t reg, const void* data, std::uint32_t length) {
    NftExpr e(nftnl_expr_alloc("immediate"));
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_IMM_DREG, reg);
    nftnl_expr_set(e.get(), NFTNL_EXPR_IMM_DATA, data, length);
    return e;
}

// An immediate into the verdict register ends or redirects evaluation. No chain name is set, so
// this does not build a jump or goto.
NftExpr verdict(std::uint32_t code) {
    NftExpr e(nftnl_expr_alloc("immediate"));
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(e.get(), NFTNL_EXPR_IMM_VERDICT, code);
    return e;
}

// An IPv6 address fills all 16 bytes of register 1, so the ports start in register 2. `family`
// tells the kernel how many of those bytes are the address: 4 or 16.
NftExpr addressTranslation(std::uint8_t family, bool offset) {
    NftExpr nat(nftnl_expr_alloc("nat"));
    nftnl_expr_set_u32(nat.get(), NFTNL_EXPR_NAT_TYPE, NFT_NAT_DNAT);
    nftnl_expr_set_u32(nat.get(), NFTNL_EXPR_NAT_FAMILY, family);
    nftnl_expr_set_u32(nat.get(), NFTNL_EXPR_NAT_REG_ADDR_MIN, NFT_REG_1);
    nftnl_expr_set_u32(nat.get(), NFTNL_EXPR_NAT_REG_PROTO_MIN, NFT_REG_2);
    if (offset) nftnl_expr_set_u32(nat.get(), NFTNL_EXPR_NAT_REG_PROTO_MAX, NFT_REG_3);
    nftnl_expr_set_u32(nat.get(), NFTNL_EXPR_NAT_FLAGS,
                       NF_NAT_RANGE_MAP_IPS | kPortSpecified | (offset ? kPortOffset : 0));
    return nat;
}

}  // namespace halvorn
