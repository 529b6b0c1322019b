#include "halvorn/kernel/counts_transaction.h"

#include <arpa/inet.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_conntrack_tuple_common.h>
#include <linux/netfilter/nf_tables.h>
#include <netinet/in.h>

#include <string>

#include "halvorn/kernel/counts_table.h"
#include "halvorn/kernel/nft_expressions.h"
#include "halvorn/kernel/nft_layout.h"
#include "halvorn/kernel/nft_rule_builders.h"

namespace halvorn {
namespace {

constexpr std::int32_t kCountsPriority = -99;  // just after the NAT at -100
constexpr std::uint32_t kSetSize = 65535;
constexpr std::uint64_t kTriesTimeoutMs = 5000;
// nft's types of a key: ipv4_addr, ipv6_addr, inet_service; a concatenation
// is its parts' types, 6 bits each, the first highest.
constexpr std::uint32_t kIpv4Type = 7;
constexpr std::uint32_t kIpv6Type = 8;
constexpr std::uint32_t kTypeBits = 6;
// The user data nft writes on a set: the key's byte order
// (NFTNL_UDATA_SET_KEYBYTEORDER), big endian for a port, none for a
// concatenation.
constexpr std::uint8_t kPortKeyData[] = {0, 4, 2, 0, 0, 0};
constexpr std::uint8_t kConcatKeyData[] = {0, 4, 0, 0, 0, 0};

// The ids the batch knows its sets by: 1 + (protocol, direction, kind).
enum class Kind { New, Answered, Tries4, Tries6 };
std::uint32_t setId(Protocol protocol, Direction direction, Kind kind) {
    return 1 + (protocol == Protocol::Tcp ? 0 : 8) + (direction == Direction::Incoming ? 4 : 0) +
           static_cast<std::uint32_t>(kind);
}

std::string setName(Protocol protocol, Direction direction, Kind kind) {
    const std::string base = countsSetName(protocol, direction, kind == Kind::Answered);
    if (kind == Kind::Tries4) return base + "_tries4";
    if (kind == Kind::Tries6) return base + "_tries6";
    return base;
}

std::uint8_t protocolNumber(Protocol protocol) {
    return protocol == Protocol::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
}

void addCompare(nftnl_rule* rule, std::uint32_t op, const void* data, std::uint32_t length) {
    addExpr(rule, compare(op, data, length));
}

// `ct KEY & MASK OP VALUE`, on 4 bytes.
void addMasked(nftnl_rule* rule, std::uint32_t key, std::uint32_t mask, std::uint32_t op,
               std::uint32_t value) {
    addExpr(rule, ctKey(key));
    addExpr(rule, bitwise(mask, 0));
    addCompare(rule, op, &value, sizeof value);
}

void addByte(nftnl_rule* rule, NftExpr load, std::uint8_t value) {
    addExpr(rule, std::move(load));
    addCompare(rule, NFT_CMP_EQ, &value, sizeof value);
}

// `ct mark set ct mark | BITS`
void addSetMark(nftnl_rule* rule, std::uint32_t bits) {
    addExpr(rule, loadMark());
    addExpr(rule, bitwise(~bits, bits));
    addExpr(rule, storeMark());
}

// `ip saddr . th sport . ct original proto-dst` into the registers from 1,
// each part 4-byte aligned.
void addTriesKey(nftnl_rule* rule, bool ipv6) {
    const std::uint32_t address = ipv6 ? 16 : 4;
    addExpr(rule, payload(NFT_PAYLOAD_NETWORK_HEADER, ipv6 ? 8 : 12, address, kRegister1));
    // A part that starts a 16-byte register is named by it.
    const auto reg = [](std::uint32_t bytes) {
        return bytes % 16 == 0 ? kRegister1 + bytes / 16 : kRegister32 + bytes / 4;
    };
    addExpr(rule, payload(NFT_PAYLOAD_TRANSPORT_HEADER, 0, 2, reg(address)));
    addExpr(rule, ctOriginal(NFT_CT_PROTO_DST, reg(address + 4)));
}

}  // namespace

const char* countsSetName(Protocol protocol, Direction direction, bool answered) {
    static const char* names[2][2][2] = {
        {{"tcp_out_new", "tcp_out_answered"}, {"tcp_in_new", "tcp_in_answered"}},
        {{"udp_out_new", "udp_out_answered"}, {"udp_in_new", "udp_in_answered"}}};
    return names[protocol == Protocol::Tcp ? 0 : 1][direction == Direction::Incoming ? 1 : 0]
                [answered ? 1 : 0];
}

CountsTransaction::CountsTransaction() : NftBatchWriter(kCountsTable) {}

CountsTransaction::~CountsTransaction() = default;

void CountsTransaction::replace() {
    resetTable();
    tableMessage(NFT_MSG_NEWTABLE);
    for (const Protocol protocol : {Protocol::Tcp, Protocol::Udp}) {
        for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
            for (const Kind kind : {Kind::New, Kind::Answered, Kind::Tries4, Kind::Tries6}) {
                NftSet set =
                    namedSet(setName(protocol, direction, kind), setId(protocol, direction, kind));
                nftnl_set* s = set.get();
                nftnl_set_set_u32(s, NFTNL_SET_DESC_SIZE, kSetSize);
                if (kind == Kind::New || kind == Kind::Answered) {
                    nftnl_set_set_u32(s, NFTNL_SET_FLAGS, NFT_SET_EVAL);
                    nftnl_set_set_u32(s, NFTNL_SET_KEY_TYPE, kInetService);
                    nftnl_set_set_u32(s, NFTNL_SET_KEY_LEN, 2);
                    nftnl_set_set_data(s, NFTNL_SET_USERDATA, kPortKeyData, sizeof kPortKeyData);
                    nftnl_set_add_expr(s, counter().release());
                } else {
                    const bool ipv6 = kind == Kind::Tries6;
                    nftnl_set_set_u32(s, NFTNL_SET_FLAGS, NFT_SET_EVAL | NFT_SET_TIMEOUT);
                    nftnl_set_set_u32(s, NFTNL_SET_KEY_TYPE,
                                      (ipv6 ? kIpv6Type : kIpv4Type) << (2 * kTypeBits) |
                                          kInetService << kTypeBits | kInetService);
                    nftnl_set_set_u32(s, NFTNL_SET_KEY_LEN, (ipv6 ? 16 : 4) + 4 + 4);
                    nftnl_set_set_u64(s, NFTNL_SET_TIMEOUT, kTriesTimeoutMs);
                    nftnl_set_set_data(s, NFTNL_SET_USERDATA, kConcatKeyData,
                                       sizeof kConcatKeyData);
                }
                setMessage(NFT_MSG_NEWSET, s);
            }
        }
    }
    const std::uint32_t all = kCountedMark | kOutgoingMark | kAnsweredMark;
    for (const Direction chain : {Direction::Incoming, Direction::Outgoing}) {
        const bool in = chain == Direction::Incoming;
        const char* name = in ? "prerouting" : "output";
        const ChainHook hook{"filter", in ? NF_INET_PRE_ROUTING : NF_INET_LOCAL_OUT,
                             kCountsPriority};
        chainMessage(NFT_MSG_NEWCHAIN, name, &hook);
        // Every packet passes both chains: what no NAT translated, and a
        // connection counted whole, leave at the first rules.
        NftRule untranslated = newRule(name, kCountsTable);
        addMasked(untranslated.get(), NFT_CT_STATUS, IPS_DST_NAT, NFT_CMP_EQ, 0);
        addExpr(untranslated.get(), verdict(NF_ACCEPT));
        addRule(untranslated.get());
        NftRule whole = newRule(name, kCountsTable);
        addMasked(whole.get(), NFT_CT_MARK, kAnsweredMark, NFT_CMP_EQ, kAnsweredMark);
        addExpr(whole.get(), verdict(NF_ACCEPT));
        addRule(whole.get());
        // A first packet dropped later leaves no connection to mark, and the
        // peer sends it again: the tries of the last few seconds are
        // remembered by their source, so each connection counts once.
        for (const Protocol protocol : {Protocol::Tcp, Protocol::Udp}) {
            for (const Kind tries : {Kind::Tries4, Kind::Tries6}) {
                const bool ipv6 = tries == Kind::Tries6;
                const std::string triesSet = setName(protocol, chain, tries);
                const std::uint32_t triesId = setId(protocol, chain, tries);
                NftRule first = newRule(name, kCountsTable);
                nftnl_rule* r = first.get();
                addMasked(r, NFT_CT_STATE, NF_CT_STATE_BIT(IP_CT_NEW), NFT_CMP_NEQ, 0);
                addMasked(r, NFT_CT_STATUS, IPS_DST_NAT, NFT_CMP_NEQ, 0);
                addMasked(r, NFT_CT_MARK, kCountedMark, NFT_CMP_EQ, 0);
                addByte(r, metaByte(NFT_META_NFPROTO), ipv6 ? NFPROTO_IPV6 : NFPROTO_IPV4);
                addByte(r, metaL4proto(), protocolNumber(protocol));
                addTriesKey(r, ipv6);
                addExpr(r, notInSet(triesSet, triesId));
                addTriesKey(r, ipv6);
                addExpr(r, dynset(NFT_DYNSET_OP_ADD, triesSet, triesId));
                addSetMark(r, in ? kCountedMark : kCountedMark | kOutgoingMark);
                addExpr(r, ctOriginal(NFT_CT_PROTO_DST, kRegister1));
                addExpr(r, dynset(NFT_DYNSET_OP_UPDATE, setName(protocol, chain, Kind::New),
                                  setId(protocol, chain, Kind::New)));
                addRule(r);
            }
        }
        for (const Protocol protocol : {Protocol::Tcp, Protocol::Udp}) {
            for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
                const bool answeredIn = direction == Direction::Incoming;
                NftRule answer = newRule(name, kCountsTable);
                nftnl_rule* r = answer.get();
                addByte(r, ctKey(NFT_CT_DIRECTION), IP_CT_DIR_REPLY);
                addMasked(r, NFT_CT_MARK, all, NFT_CMP_EQ,
                          answeredIn ? kCountedMark : kCountedMark | kOutgoingMark);
                addByte(r, metaL4proto(), protocolNumber(protocol));
                addSetMark(r, kAnsweredMark);
                addExpr(r, ctOriginal(NFT_CT_PROTO_DST, kRegister1));
                addExpr(r,
                        dynset(NFT_DYNSET_OP_UPDATE, setName(protocol, direction, Kind::Answered),
                               setId(protocol, direction, Kind::Answered)));
                addRule(r);
            }
        }
    }
}

void CountsTransaction::reset(Table table) {
    const Protocol protocol = table == Table::Tcp ? Protocol::Tcp : Protocol::Udp;
    for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
        for (const Kind kind : {Kind::New, Kind::Answered, Kind::Tries4, Kind::Tries6})
            flushSet(setName(protocol, direction, kind));
    }
}

}  // namespace halvorn
