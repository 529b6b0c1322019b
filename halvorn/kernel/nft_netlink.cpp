#include "halvorn/kernel/nft_netlink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <libmnl/libmnl.h>
#include <libnftnl/batch.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_nat.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <vector>

#include "halvorn/kernel/nft_monitor.h"

namespace halvorn {
namespace {

constexpr std::uint16_t kFamily = NFPROTO_INET;
constexpr std::uint32_t kInetService = 13;  // nft's type of a port
// A batch's pages, and the most one message may take (as nft's own).
constexpr std::uint32_t kPageSize = 128 * 1024;
constexpr std::uint32_t kMessageMax = 64 * 1024 + 4096;
// Elements in one message: about 45 bytes each, so well within one message.
constexpr std::size_t kElementsPerMessage = 1024;
// The register a map's lookup writes its data (a port) to.
constexpr std::uint32_t kDataRegister = NFT_REG_1;
constexpr std::uint32_t kPortSpecified = NF_NAT_RANGE_PROTO_SPECIFIED;
constexpr std::uint32_t kPortOffset = NF_NAT_RANGE_PROTO_OFFSET;
constexpr const char* kProbeChain = "offset_probe";
constexpr const char* kForwardChain = "forward";
constexpr const char* kPostroutingChain = "postrouting";
// How long the answers to a sent batch may keep the daemon waiting.
constexpr int kAnswerWaitMs = 2000;

std::string prefix(Table table) { return std::string(protocolOf(table)) + "_"; }

// The program table's sets and maps. A map rule is one nft lists whole and
// reads back to itself, so none takes the NAT's offset mode: shifted ports go
// one a port into the plain map.
enum class Form { Fixed, Port };
constexpr std::array<const char*, 3> kKinds = {"out_redirect", "out_dnat", "in_redirect"};
constexpr std::array<Form, 2> kForms = {Form::Fixed, Form::Port};

std::string mapName(Table table, std::size_t kind, Form form) {
    std::string name = prefix(table) + kKinds[kind];
    if (form == Form::Port) name += "_port";
    return name;
}

std::uint32_t setId(Table table, std::size_t index) {
    return (table == Table::Tcp ? 1u : 17u) + static_cast<std::uint32_t>(index);
}

// Index 0 is the set p_out_same; then kind by kind, form by form.
std::size_t mapIndex(std::size_t kind, Form form) {
    return 1 + kind * kForms.size() + static_cast<std::size_t>(form);
}

SetShape shapeOf(Form form) {
    if (form == Form::Fixed) return {nullptr, NFT_SET_INTERVAL | NFT_SET_MAP, kInetService, 2};
    return {nullptr, NFT_SET_MAP, kInetService, 2, 65536};  // a port a key
}

const KernelMap& kernelMapOf(const KernelTable& table, std::size_t kind) {
    return kind == 0 ? table.outRedirect : kind == 1 ? table.outDnat : table.inRedirect;
}

bool formEmpty(const KernelMap& map, Form form) {
    return form == Form::Fixed ? map.fixed.empty() : map.ports.empty();
}

bool formEqual(const KernelMap& a, const KernelMap& b, Form form) {
    return form == Form::Fixed ? a.fixed == b.fixed : a.ports == b.ports;
}

// Which sets and maps hold elements: the rules follow from that alone.
std::uint32_t usedMaps(const KernelTable& table) {
    std::uint32_t used = table.outSame.empty() ? 0 : 1;
    for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
        for (const Form form : kForms) {
            if (!formEmpty(kernelMapOf(table, kind), form)) used |= 1u << mapIndex(kind, form);
        }
    }
    return used;
}

// --- expressions -----------------------------------------------------------

nftnl_expr* metaL4proto() {
    nftnl_expr* e = nftnl_expr_alloc("meta");
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, NFT_META_L4PROTO);
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
    return e;
}

nftnl_expr* equals(const void* data, std::uint32_t length) {
    nftnl_expr* e = nftnl_expr_alloc("cmp");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
    nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, length);
    return e;
}

nftnl_expr* destinationPort() {
    nftnl_expr* e = nftnl_expr_alloc("payload");
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, NFT_PAYLOAD_TRANSPORT_HEADER);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, 2);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, 2);
    return e;
}

nftnl_expr* lookup(const std::string& set, std::uint32_t id, bool map) {
    nftnl_expr* e = nftnl_expr_alloc("lookup");
    nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
    nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, set.c_str());
    nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, id);
    if (map) nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_DREG, kDataRegister);
    return e;
}

nftnl_expr* destinationIsLocal() {
    nftnl_expr* e = nftnl_expr_alloc("fib");
    nftnl_expr_set_u32(e, NFTNL_EXPR_FIB_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_FIB_RESULT, NFT_FIB_RESULT_ADDRTYPE);
    nftnl_expr_set_u32(e, NFTNL_EXPR_FIB_FLAGS, NFTA_FIB_F_DADDR);
    return e;
}

// redirect (or dnat, the address kept) to the port in the data register, or
// in offset mode to the range from that port to the one in the next register.
nftnl_expr* translation(bool redirect, bool range) {
    const std::uint32_t flags = kPortSpecified | (range ? kPortOffset : 0);
    nftnl_expr* e = nftnl_expr_alloc(redirect ? "redir" : "nat");
    if (redirect) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_REDIR_REG_PROTO_MIN, kDataRegister);
        if (range) nftnl_expr_set_u32(e, NFTNL_EXPR_REDIR_REG_PROTO_MAX, kDataRegister + 1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_REDIR_FLAGS, flags);
    } else {
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_TYPE, NFT_NAT_DNAT);
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_FAMILY, NFPROTO_INET);
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_REG_PROTO_MIN, kDataRegister);
        if (range) nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_REG_PROTO_MAX, kDataRegister + 1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_NAT_FLAGS, flags);
    }
    return e;
}

nftnl_expr* metaByte(std::uint32_t key) {
    nftnl_expr* e = nftnl_expr_alloc("meta");
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
    return e;
}

nftnl_expr* portRange(std::uint16_t first, std::uint16_t last) {
    const std::uint16_t from = htons(first);
    const std::uint16_t to = htons(last);
    if (first == last) return equals(&from, sizeof from);
    nftnl_expr* e = nftnl_expr_alloc("range");
    nftnl_expr_set_u32(e, NFTNL_EXPR_RANGE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_RANGE_OP, NFT_RANGE_EQ);
    nftnl_expr_set(e, NFTNL_EXPR_RANGE_FROM_DATA, &from, sizeof from);
    nftnl_expr_set(e, NFTNL_EXPR_RANGE_TO_DATA, &to, sizeof to);
    return e;
}

nftnl_expr* loadMark() {
    nftnl_expr* e = nftnl_expr_alloc("ct");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, NFT_CT_MARK);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, NFT_REG_1);
    return e;
}

// reg1 := (reg1 & mask) ^ xor, on the 4 bytes of a mark.
nftnl_expr* bitwise(std::uint32_t mask, std::uint32_t exclusive) {
    nftnl_expr* e = nftnl_expr_alloc("bitwise");
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, sizeof mask);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, &mask, sizeof mask);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, &exclusive, sizeof exclusive);
    return e;
}

nftnl_expr* storeMark() {
    nftnl_expr* e = nftnl_expr_alloc("ct");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, NFT_CT_MARK);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_SREG, NFT_REG_1);
    return e;
}

nftnl_expr* immediate(std::uint32_t reg, const void* data, std::uint32_t length) {
    nftnl_expr* e = nftnl_expr_alloc("immediate");
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, reg);
    nftnl_expr_set(e, NFTNL_EXPR_IMM_DATA, data, length);
    return e;
}

nftnl_expr* verdict(std::uint32_t code) {
    nftnl_expr* e = nftnl_expr_alloc("immediate");
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, code);
    return e;
}

// The mark's bit, read in host order as the kernel keeps it.
std::uint32_t markBit() { return kForwardMark; }

nftnl_rule* newRule(const std::string& chain) {
    nftnl_rule* rule = nftnl_rule_alloc();
    nftnl_rule_set_u32(rule, NFTNL_RULE_FAMILY, kFamily);
    nftnl_rule_set_str(rule, NFTNL_RULE_TABLE, std::string(kNftTable).c_str());
    nftnl_rule_set_str(rule, NFTNL_RULE_CHAIN, chain.c_str());
    return rule;
}

// `meta l4proto P [fib daddr type local] ... dport map @M` and its translation.
nftnl_rule* mapRule(Table table, std::size_t kind, Form form) {
    const bool incoming = kind == 2;
    const bool redirect = kind != 1;
    nftnl_rule* rule = newRule(prefix(table) + (incoming ? "prerouting" : "output"));
    if (incoming) {
        const std::uint32_t local = RTN_LOCAL;
        nftnl_rule_add_expr(rule, destinationIsLocal());
        nftnl_rule_add_expr(rule, equals(&local, sizeof local));
    }
    const std::uint8_t protocol = table == Table::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
    nftnl_rule_add_expr(rule, metaL4proto());
    nftnl_rule_add_expr(rule, equals(&protocol, sizeof protocol));
    nftnl_rule_add_expr(rule, destinationPort());
    nftnl_rule_add_expr(
        rule, lookup(mapName(table, kind, form), setId(table, mapIndex(kind, form)), true));
    nftnl_rule_add_expr(rule, translation(redirect, false));
    return rule;
}

// `[fib daddr type local] meta nfproto F meta l4proto P th dport A-B
//  ct mark set ct mark | BIT dnat ip(6) to ADDR : PORT (or MIN-MAX in offset mode)`
nftnl_rule* forwardRule(Table table, bool incoming, const ForwardElement& element) {
    nftnl_rule* rule = newRule(prefix(table) + (incoming ? "prerouting" : "output"));
    if (incoming) {
        const std::uint32_t local = RTN_LOCAL;
        nftnl_rule_add_expr(rule, destinationIsLocal());
        nftnl_rule_add_expr(rule, equals(&local, sizeof local));
    }
    const bool ipv6 = element.target.ipv6;
    const std::uint8_t family = ipv6 ? NFPROTO_IPV6 : NFPROTO_IPV4;
    nftnl_rule_add_expr(rule, metaByte(NFT_META_NFPROTO));
    nftnl_rule_add_expr(rule, equals(&family, sizeof family));
    const std::uint8_t protocol = table == Table::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
    nftnl_rule_add_expr(rule, metaL4proto());
    nftnl_rule_add_expr(rule, equals(&protocol, sizeof protocol));
    nftnl_rule_add_expr(rule, destinationPort());
    nftnl_rule_add_expr(rule, portRange(element.first, element.last));
    nftnl_rule_add_expr(rule, loadMark());
    nftnl_rule_add_expr(rule, bitwise(~markBit(), markBit()));
    nftnl_rule_add_expr(rule, storeMark());
    // The address in register 1 (4 or 16 bytes), the ports in 2 and 3.
    nftnl_rule_add_expr(rule, immediate(NFT_REG_1, element.target.bytes.data(), ipv6 ? 16 : 4));
    const std::uint16_t min = htons(element.min);
    const std::uint16_t max = htons(element.max);
    nftnl_rule_add_expr(rule, immediate(NFT_REG_2, &min, sizeof min));
    if (element.offset) nftnl_rule_add_expr(rule, immediate(NFT_REG_3, &max, sizeof max));
    nftnl_expr* nat = nftnl_expr_alloc("nat");
    nftnl_expr_set_u32(nat, NFTNL_EXPR_NAT_TYPE, NFT_NAT_DNAT);
    nftnl_expr_set_u32(nat, NFTNL_EXPR_NAT_FAMILY, family);
    nftnl_expr_set_u32(nat, NFTNL_EXPR_NAT_REG_ADDR_MIN, NFT_REG_1);
    nftnl_expr_set_u32(nat, NFTNL_EXPR_NAT_REG_PROTO_MIN, NFT_REG_2);
    if (element.offset) nftnl_expr_set_u32(nat, NFTNL_EXPR_NAT_REG_PROTO_MAX, NFT_REG_3);
    nftnl_expr_set_u32(nat, NFTNL_EXPR_NAT_FLAGS,
                       NF_NAT_RANGE_MAP_IPS | kPortSpecified | (element.offset ? kPortOffset : 0));
    nftnl_rule_add_expr(rule, nat);
    return rule;
}

// `ct mark & BIT == BIT` then the last expression the caller adds.
nftnl_rule* markedRule(const char* chain) {
    nftnl_rule* rule = newRule(chain);
    nftnl_rule_add_expr(rule, loadMark());
    nftnl_rule_add_expr(rule, bitwise(markBit(), 0));
    const std::uint32_t bit = markBit();
    nftnl_rule_add_expr(rule, equals(&bit, sizeof bit));
    return rule;
}

// `P dport @p_out_same redirect`
nftnl_rule* sameRule(Table table) {
    nftnl_rule* rule = newRule(prefix(table) + "output");
    const std::uint8_t protocol = table == Table::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
    nftnl_rule_add_expr(rule, metaL4proto());
    nftnl_rule_add_expr(rule, equals(&protocol, sizeof protocol));
    nftnl_rule_add_expr(rule, destinationPort());
    nftnl_rule_add_expr(rule, lookup(prefix(table) + "out_same", setId(table, 0), false));
    nftnl_rule_add_expr(rule, nftnl_expr_alloc("redir"));
    return rule;
}

// --- elements --------------------------------------------------------------

std::uint16_t bigEndian(std::uint16_t port) { return htons(port); }

nftnl_set_elem* element(std::uint16_t key, const void* data, std::uint32_t length,
                        bool intervalEnd) {
    nftnl_set_elem* e = nftnl_set_elem_alloc();
    const std::uint16_t k = bigEndian(key);
    nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, &k, sizeof k);
    if (data != nullptr) nftnl_set_elem_set(e, NFTNL_SET_ELEM_DATA, data, length);
    if (intervalEnd) nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
    return e;
}

// The kernel's elements of an interval set: each interval's first port with
// its data, and the port after its last flagged as an end (none after 65535).
// An interval that begins where the one before ends still has that end: the
// kernel takes two starts in a row for an overlap. As nft does, a set whose
// first interval begins above 0 starts with an end at 0.
template <typename Element, typename Data>
std::vector<nftnl_set_elem*> intervalElements(const std::vector<Element>& elements, Data data) {
    std::vector<nftnl_set_elem*> out;
    if (!elements.empty() && elements.front().first != 0)
        out.push_back(element(0, nullptr, 0, true));
    for (const Element& e : elements) {
        const auto [bytes, length] = data(e);
        out.push_back(element(e.first, length != 0 ? bytes.data() : nullptr, length, false));
        if (e.last != 65535)
            out.push_back(element(static_cast<std::uint16_t>(e.last + 1), nullptr, 0, true));
    }
    return out;
}

using Data = std::pair<std::array<std::uint8_t, 2>, std::uint32_t>;

Data portData(std::uint16_t port) {
    Data d{};
    const std::uint16_t p = bigEndian(port);
    std::memcpy(d.first.data(), &p, sizeof p);
    d.second = 2;
    return d;
}

std::vector<nftnl_set_elem*> elementsOf(const KernelMap& map, Form form) {
    if (form == Form::Fixed)
        return intervalElements(map.fixed, [](const FixedElement& e) { return portData(e.to); });
    std::vector<nftnl_set_elem*> out;
    out.reserve(map.ports.size());
    for (const PortElement& e : map.ports) {
        const Data d = portData(e.to);
        out.push_back(element(e.port, d.first.data(), d.second, false));
    }
    return out;
}

nftnl_set* namedSet(const std::string& name, std::uint32_t id) {
    nftnl_set* set = nftnl_set_alloc();
    nftnl_set_set_u32(set, NFTNL_SET_FAMILY, kFamily);
    nftnl_set_set_str(set, NFTNL_SET_TABLE, std::string(kNftTable).c_str());
    nftnl_set_set_str(set, NFTNL_SET_NAME, name.c_str());
    nftnl_set_set_u32(set, NFTNL_SET_ID, id);
    return set;
}

char* bufferOf(nftnl_batch* batch) { return static_cast<char*>(nftnl_batch_buffer(batch)); }

}  // namespace

// --- NftTransaction --------------------------------------------------------

NftTransaction::NftTransaction()
    : batch_(nftnl_batch_alloc(kPageSize, kMessageMax)),
      seq_(static_cast<std::uint32_t>(std::time(nullptr))) {
    zeroPage();
    nftnl_batch_begin(static_cast<char*>(nftnl_batch_buffer(batch_)), seq_++);
    update();
}

// A batch's pages come from malloc, and the messages built in them leave
// bytes unwritten (alignment the builders skip): every page is zeroed before
// its first message, so that no stray heap bytes go to the kernel.
void NftTransaction::zeroPage() {
    const std::uint32_t used = nftnl_batch_buffer_len(batch_);
    std::memset(nftnl_batch_buffer(batch_), 0, kPageSize + kMessageMax - used);
    pages_ = nftnl_batch_iovec_len(batch_);
}

// Past the message just built; a message that did not fit its page was
// copied to a new one, whose rest is zeroed.
void NftTransaction::update() {
    nftnl_batch_update(batch_);
    if (nftnl_batch_iovec_len(batch_) != pages_) zeroPage();
}

NftTransaction::~NftTransaction() { nftnl_batch_free(batch_); }

void NftTransaction::next() {
    ++messages_;
    update();
}

void NftTransaction::declare(Table table) {
    const std::string name(kNftTable);
    tableMessage(NFT_MSG_NEWTABLE);

    for (const bool output : {true, false}) {
        nftnl_chain* c = nftnl_chain_alloc();
        nftnl_chain_set_u32(c, NFTNL_CHAIN_FAMILY, kFamily);
        nftnl_chain_set_str(c, NFTNL_CHAIN_TABLE, name.c_str());
        nftnl_chain_set_str(c, NFTNL_CHAIN_NAME,
                            (prefix(table) + (output ? "output" : "prerouting")).c_str());
        nftnl_chain_set_u32(c, NFTNL_CHAIN_HOOKNUM,
                            output ? NF_INET_LOCAL_OUT : NF_INET_PRE_ROUTING);
        nftnl_chain_set_s32(c, NFTNL_CHAIN_PRIO, kNatPriority);
        nftnl_chain_set_str(c, NFTNL_CHAIN_TYPE, "nat");
        nftnl_chain_set_u32(c, NFTNL_CHAIN_POLICY, NF_ACCEPT);
        nftnl_chain_nlmsg_build_payload(
            nftnl_nlmsg_build_hdr(bufferOf(batch_), NFT_MSG_NEWCHAIN, kFamily,
                                  NLM_F_CREATE | NLM_F_ACK, seq_++),
            c);
        nftnl_chain_free(c);
        next();
    }

    addSet(prefix(table) + "out_same", setId(table, 0), {nullptr, NFT_SET_INTERVAL, 0, 0});
    // The plain maps are declared only while they hold elements: sized for
    // every port, each takes the kernel about 2 MB as soon as it exists.
    for (std::size_t kind = 0; kind < kKinds.size(); ++kind)
        addSet(mapName(table, kind, Form::Fixed), setId(table, mapIndex(kind, Form::Fixed)),
               shapeOf(Form::Fixed));
}

void NftTransaction::addSet(const std::string& setName, std::uint32_t id, const SetShape& shape) {
    {
        nftnl_set* s = namedSet(setName, id);
        nftnl_set_set_u32(s, NFTNL_SET_FLAGS, shape.flags);
        nftnl_set_set_u32(s, NFTNL_SET_KEY_TYPE, kInetService);
        nftnl_set_set_u32(s, NFTNL_SET_KEY_LEN, 2);
        if (shape.flags & NFT_SET_MAP) {
            nftnl_set_set_u32(s, NFTNL_SET_DATA_TYPE, shape.dataType);
            nftnl_set_set_u32(s, NFTNL_SET_DATA_LEN, shape.dataLength);
        }
        if (shape.size != 0) nftnl_set_set_u32(s, NFTNL_SET_DESC_SIZE, shape.size);
        nftnl_set_nlmsg_build_payload(
            nftnl_nlmsg_build_hdr(bufferOf(batch_), NFT_MSG_NEWSET, kFamily,
                                  NLM_F_CREATE | NLM_F_ACK, seq_++),
            s);
        nftnl_set_free(s);
        next();
    }
}

void NftTransaction::deleteSet(const std::string& setName, const SetShape& shape) {
    // Declared first, so that the deletion finds it whether it was there or not.
    addSet(setName, 0, shape);
    nftnl_set* s = namedSet(setName, 0);
    nftnl_set_unset(s, NFTNL_SET_ID);
    nftnl_set_nlmsg_build_payload(
        nftnl_nlmsg_build_hdr(bufferOf(batch_), NFT_MSG_DELSET, kFamily, NLM_F_ACK, seq_++), s);
    nftnl_set_free(s);
    next();
}

void NftTransaction::addRule(nftnl_rule* rule) {
    nftnl_rule_nlmsg_build_payload(
        nftnl_nlmsg_build_hdr(bufferOf(batch_), NFT_MSG_NEWRULE, kFamily,
                              NLM_F_APPEND | NLM_F_CREATE | NLM_F_ACK, seq_++),
        rule);
    nftnl_rule_free(rule);
    next();
}

void NftTransaction::flushChain(const std::string& chain) {
    nftnl_rule* rule = newRule(chain);
    nftnl_rule_nlmsg_build_payload(
        nftnl_nlmsg_build_hdr(bufferOf(batch_), NFT_MSG_DELRULE, kFamily, NLM_F_ACK, seq_++), rule);
    nftnl_rule_free(rule);
    next();
}

void NftTransaction::flushSet(const std::string& set) {
    nftnl_set* s = namedSet(set, 0);
    nftnl_set_unset(s, NFTNL_SET_ID);
    nftnl_set_elems_nlmsg_build_payload(
        nftnl_nlmsg_build_hdr(bufferOf(batch_), NFT_MSG_DELSETELEM, kFamily, NLM_F_ACK, seq_++), s);
    nftnl_set_free(s);
    next();
}

void NftTransaction::update(const std::optional<KernelTable>& before, const KernelTable& after) {
    if (before && *before == after) return;
    const Table table = after.table;
    declare(table);
    const std::uint32_t used = usedMaps(after);
    const bool newRules = !before || usedMaps(*before) != used ||
                          before->outForward != after.outForward ||
                          before->inForward != after.inForward;
    if (newRules) {
        flushChain(prefix(table) + "output");
        flushChain(prefix(table) + "prerouting");
    }
    // A plain map exists while it holds elements; one that may exist (it
    // held elements, or what the kernel holds is not known) and is to hold
    // none goes, once the rules that use it are gone (its going changes which
    // maps are used, so the chains were flushed).
    for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
        const std::string name = mapName(table, kind, Form::Port);
        if (!formEmpty(kernelMapOf(after, kind), Form::Port)) {
            addSet(name, setId(table, mapIndex(kind, Form::Port)), shapeOf(Form::Port));
        } else if (!before || !formEmpty(kernelMapOf(*before, kind), Form::Port)) {
            deleteSet(name, shapeOf(Form::Port));
        }
    }
    // The rules before the elements: a rule that comes to a full map has
    // the kernel look at each of its elements.
    if (newRules) {
        if (used & 1u) addRule(sameRule(table));
        for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
            for (const Form form : kForms) {
                if (used & (1u << mapIndex(kind, form))) addRule(mapRule(table, kind, form));
            }
        }
        for (const ForwardElement& element : after.outForward)
            addRule(forwardRule(table, false, element));
        for (const ForwardElement& element : after.inForward)
            addRule(forwardRule(table, true, element));
    }
    const auto refill = [&](const std::string& name, std::uint32_t id,
                            std::vector<nftnl_set_elem*> elements) {
        flushSet(name);
        for (std::size_t at = 0; at < elements.size(); at += kElementsPerMessage) {
            nftnl_set* s = namedSet(name, id);
            for (std::size_t i = at; i < elements.size() && i < at + kElementsPerMessage; ++i)
                nftnl_set_elem_add(s, elements[i]);
            nftnl_set_elems_nlmsg_build_payload(
                nftnl_nlmsg_build_hdr(bufferOf(batch_), NFT_MSG_NEWSETELEM, kFamily,
                                      NLM_F_CREATE | NLM_F_ACK, seq_++),
                s);
            nftnl_set_free(s);  // frees the elements it holds
            next();
        }
    };
    if (!before || before->outSame != after.outSame) {
        refill(prefix(table) + "out_same", setId(table, 0),
               intervalElements(after.outSame, [](const FixedElement&) { return Data{}; }));
    }
    for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
        const KernelMap& map = kernelMapOf(after, kind);
        for (const Form form : kForms) {
            if (before && formEqual(kernelMapOf(*before, kind), map, form)) continue;
            // A plain map that holds nothing is not there to refill.
            if (form == Form::Port && formEmpty(map, form)) continue;
            refill(mapName(table, kind, form), setId(table, mapIndex(kind, form)),
                   elementsOf(map, form));
        }
    }
}

void NftTransaction::setForwardChains(const ForwardChains& chains) {
    const std::string name(kNftTable);
    tableMessage(NFT_MSG_NEWTABLE);
    struct Shared {
        const char* chain;
        const char* type;
        std::uint32_t hook;
        std::int32_t priority;
    };
    for (const Shared& shared : {Shared{kForwardChain, "filter", NF_INET_FORWARD, 0},
                                 Shared{kPostroutingChain, "nat", NF_INET_POST_ROUTING, 100}}) {
        nftnl_chain* c = nftnl_chain_alloc();
        nftnl_chain_set_u32(c, NFTNL_CHAIN_FAMILY, kFamily);
        nftnl_chain_set_str(c, NFTNL_CHAIN_TABLE, name.c_str());
        nftnl_chain_set_str(c, NFTNL_CHAIN_NAME, shared.chain);
        nftnl_chain_set_u32(c, NFTNL_CHAIN_HOOKNUM, shared.hook);
        nftnl_chain_set_s32(c, NFTNL_CHAIN_PRIO, shared.priority);
        nftnl_chain_set_str(c, NFTNL_CHAIN_TYPE, shared.type);
        nftnl_chain_set_u32(c, NFTNL_CHAIN_POLICY, NF_ACCEPT);
        nftnl_chain_nlmsg_build_payload(
            nftnl_nlmsg_build_hdr(bufferOf(batch_), NFT_MSG_NEWCHAIN, kFamily,
                                  NLM_F_CREATE | NLM_F_ACK, seq_++),
            c);
        nftnl_chain_free(c);
        next();
        flushChain(shared.chain);
    }
    if (chains.forwards) {
        nftnl_rule* accept = markedRule(kForwardChain);
        nftnl_rule_add_expr(accept, verdict(NF_ACCEPT));
        addRule(accept);
        nftnl_rule* masquerade = markedRule(kPostroutingChain);
        nftnl_rule_add_expr(masquerade, nftnl_expr_alloc("masq"));
        addRule(masquerade);
    }
    if (chains.dropIpv4) {
        // What the host routed before halvornd switched IPv4 forwarding on
        // is routed still: `meta nfproto ipv4 iifname "IF" accept`.
        for (const std::string& interface : chains.routedIpv4) {
            if (interface.empty() || interface.size() >= IFNAMSIZ) continue;
            char padded[IFNAMSIZ] = {};
            std::memcpy(padded, interface.data(), interface.size());
            const std::uint8_t family = NFPROTO_IPV4;
            nftnl_rule* rule = newRule(kForwardChain);
            nftnl_rule_add_expr(rule, metaByte(NFT_META_NFPROTO));
            nftnl_rule_add_expr(rule, equals(&family, sizeof family));
            nftnl_rule_add_expr(rule, metaByte(NFT_META_IIFNAME));
            nftnl_rule_add_expr(rule, equals(padded, sizeof padded));
            nftnl_rule_add_expr(rule, verdict(NF_ACCEPT));
            addRule(rule);
        }
    }
    for (const auto& [drop, family] : {std::pair{chains.dropIpv4, std::uint8_t{NFPROTO_IPV4}},
                                       std::pair{chains.dropIpv6, std::uint8_t{NFPROTO_IPV6}}}) {
        if (!drop) continue;
        nftnl_rule* rule = newRule(kForwardChain);
        nftnl_rule_add_expr(rule, metaByte(NFT_META_NFPROTO));
        nftnl_rule_add_expr(rule, equals(&family, sizeof family));
        nftnl_rule_add_expr(rule, verdict(NF_DROP));
        addRule(rule);
    }
}

void NftTransaction::addOffsetProbe(bool redirect) {
    probeChainMessage(NFT_MSG_NEWCHAIN);
    nftnl_rule* rule = newRule(kProbeChain);
    const std::uint16_t min = htons(1);
    const std::uint16_t max = htons(2);
    nftnl_rule_add_expr(rule, immediate(kDataRegister, &min, sizeof min));
    nftnl_rule_add_expr(rule, immediate(kDataRegister + 1, &max, sizeof max));
    nftnl_rule_add_expr(rule, translation(redirect, true));
    addRule(rule);
    flushChain(kProbeChain);
    deleteProbeChain();
}

void NftTransaction::deleteOffsetProbe() {
    probeChainMessage(NFT_MSG_NEWCHAIN);
    flushChain(kProbeChain);
    deleteProbeChain();
}

void NftTransaction::deleteProbeChain() { probeChainMessage(NFT_MSG_DELCHAIN); }

void NftTransaction::probeChainMessage(std::uint16_t type) {
    nftnl_chain* c = nftnl_chain_alloc();
    nftnl_chain_set_u32(c, NFTNL_CHAIN_FAMILY, kFamily);
    nftnl_chain_set_str(c, NFTNL_CHAIN_TABLE, std::string(kNftTable).c_str());
    nftnl_chain_set_str(c, NFTNL_CHAIN_NAME, kProbeChain);
    const std::uint16_t flags = type == NFT_MSG_NEWCHAIN ? NLM_F_CREATE | NLM_F_ACK : NLM_F_ACK;
    nftnl_chain_nlmsg_build_payload(
        nftnl_nlmsg_build_hdr(bufferOf(batch_), type, kFamily, flags, seq_++), c);
    nftnl_chain_free(c);
    next();
}

void NftTransaction::tableMessage(std::uint16_t type) {
    nftnl_table* t = nftnl_table_alloc();
    nftnl_table_set_u32(t, NFTNL_TABLE_FAMILY, kFamily);
    nftnl_table_set_str(t, NFTNL_TABLE_NAME, std::string(kNftTable).c_str());
    const std::uint16_t flags = type == NFT_MSG_NEWTABLE ? NLM_F_CREATE | NLM_F_ACK : NLM_F_ACK;
    nftnl_table_nlmsg_build_payload(
        nftnl_nlmsg_build_hdr(bufferOf(batch_), type, kFamily, flags, seq_++), t);
    nftnl_table_free(t);
    next();
}

void NftTransaction::resetTable() {
    tableMessage(NFT_MSG_NEWTABLE);
    tableMessage(NFT_MSG_DELTABLE);
}

void NftTransaction::deleteTable() { tableMessage(NFT_MSG_DELTABLE); }

// --- NftNetlink ------------------------------------------------------------

Result<std::unique_ptr<NftNetlink>> NftNetlink::open() {
    mnl_socket* socket = mnl_socket_open(NETLINK_NETFILTER);
    if (socket == nullptr)
        return Status::Refused(std::string("cannot open a netfilter socket: ") + strerror(errno));
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        const int error = errno;
        mnl_socket_close(socket);
        return Status::Refused(std::string("cannot bind a netfilter socket: ") + strerror(error));
    }
    // Error answers carry only the header of the message they answer.
    int one = 1;
    mnl_socket_setsockopt(socket, NETLINK_CAP_ACK, &one, sizeof one);
    return std::unique_ptr<NftNetlink>(new NftNetlink(socket));
}

NftNetlink::NftNetlink(mnl_socket* socket)
    : socket_(socket), portId_(mnl_socket_get_portid(socket)) {}

NftNetlink::~NftNetlink() { mnl_socket_close(socket_); }

Status NftNetlink::commit(NftTransaction& transaction) {
    if (transaction.messages_ == 0) return Status::OK();
    if (Status sent = send(transaction); !sent.ok()) return sent;
    return readAnswers();
}

Status NftNetlink::send(NftTransaction& transaction) {
    nftnl_batch_end(bufferOf(transaction.batch_), transaction.seq_++);
    transaction.update();
    std::vector<iovec> pages(static_cast<std::size_t>(nftnl_batch_iovec_len(transaction.batch_)));
    nftnl_batch_iovec(transaction.batch_, pages.data(), static_cast<std::uint32_t>(pages.size()));
    std::size_t length = 0;
    for (const iovec& page : pages) length += page.iov_len;
    // The whole batch goes in one send; the socket's buffer must hold it, and
    // the answers (one short one a message) must fit in the other.
    const int fd = mnl_socket_get_fd(socket_);
    const int sendBuffer = static_cast<int>(length + 4096);
    const int receiveBuffer =
        static_cast<int>(std::max<std::size_t>(transaction.messages_ * 64, 256 * 1024));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer);
    answersDue_ = transaction.messages_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    msghdr message{};
    message.msg_name = &kernel;
    message.msg_namelen = sizeof kernel;
    message.msg_iov = pages.data();
    message.msg_iovlen = pages.size();
    if (sendmsg(fd, &message, 0) < 0)
        return Status::Refused(std::string("the kernel refused the nft batch: ") + strerror(errno));
    return Status::OK();
}

Status NftNetlink::readAnswers() {
    const int fd = mnl_socket_get_fd(socket_);
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE * 4);
    std::size_t answered = 0;
    int firstError = 0;
    while (answered < answersDue_) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // All answers come before the send returns; once an error is in,
            // the kernel may leave the rest unanswered.
            if (firstError != 0) break;
            pollfd wait{fd, POLLIN, 0};
            if (poll(&wait, 1, kAnswerWaitMs) <= 0) break;
            continue;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            firstError = firstError != 0 ? firstError : errno;
            break;
        }
        int left = static_cast<int>(n);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
             mnl_nlmsg_ok(header, left); header = mnl_nlmsg_next(header, &left)) {
            if (header->nlmsg_type != NLMSG_ERROR) continue;
            ++answered;
            const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(header));
            if (error->error != 0 && firstError == 0) firstError = -error->error;
        }
    }
    if (firstError != 0)
        return Status::Refused(std::string("the kernel refused the nft transaction: ") +
                               strerror(firstError));
    if (answered < answersDue_)
        return Status::Refused("the kernel did not answer the nft transaction");
    return Status::OK();
}

std::optional<std::uint32_t> NftNetlink::generation() { return askGeneration(socket_); }

bool ForwardFilter::filters(bool ipv6) const {
    if (family != NFPROTO_INET && family != (ipv6 ? NFPROTO_IPV6 : NFPROTO_IPV4)) return false;
    return policyDrop || rules > 0;
}

std::string ForwardFilter::describe() const {
    const char* name = family == NFPROTO_IPV4 ? "ip" : family == NFPROTO_IPV6 ? "ip6" : "inet";
    std::string text = std::string("table ") + name + " " + table + ", chain " + chain;
    if (policyDrop) return text + " (policy drop)";
    return text + " (" + std::to_string(rules) + (rules == 1 ? " rule)" : " rules)");
}

namespace {

// Sends a dump request and hands each answer to `each`; Refused when the
// kernel fails it or does not finish within the answer wait.
Status dump(mnl_socket* socket, nlmsghdr* request, mnl_cb_t each, void* data) {
    const std::uint32_t sequence = request->nlmsg_seq;
    if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0)
        return Status::Refused(std::string("cannot ask the kernel: ") + strerror(errno));
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE * 4);
    const int fd = mnl_socket_get_fd(socket);
    const std::uint32_t port = mnl_socket_get_portid(socket);
    for (;;) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, kAnswerWaitMs) <= 0)
            return Status::Refused("the kernel did not answer the nft listing");
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Status::Refused(std::string("cannot read the nft listing: ") + strerror(errno));
        }
        const int rc =
            mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), sequence, port, each, data);
        if (rc == MNL_CB_STOP) return Status::OK();
        if (rc == MNL_CB_ERROR) {
            // A sequence of another request's answers is left unread.
            if (errno == ESRCH || errno == EPROTO) continue;
            return Status::Refused(std::string("the kernel refused the nft listing: ") +
                                   strerror(errno));
        }
    }
}

}  // namespace

Result<std::vector<ForwardFilter>> NftNetlink::forwardFilters() {
    std::vector<ForwardFilter> chains;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    const std::uint32_t sequence = static_cast<std::uint32_t>(std::time(nullptr)) ^ 0x5a5a0000u;
    nlmsghdr* request = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETCHAIN, NFPROTO_UNSPEC,
                                              NLM_F_DUMP, sequence);
    Status listed = dump(
        socket_, request,
        [](const nlmsghdr* header, void* data) -> int {
            nftnl_chain* chain = nftnl_chain_alloc();
            if (nftnl_chain_nlmsg_parse(header, chain) == 0 &&
                nftnl_chain_is_set(chain, NFTNL_CHAIN_HOOKNUM) &&
                nftnl_chain_get_u32(chain, NFTNL_CHAIN_HOOKNUM) == NF_INET_FORWARD) {
                ForwardFilter filter;
                filter.family = nftnl_chain_get_u32(chain, NFTNL_CHAIN_FAMILY);
                filter.table = nftnl_chain_get_str(chain, NFTNL_CHAIN_TABLE);
                filter.chain = nftnl_chain_get_str(chain, NFTNL_CHAIN_NAME);
                filter.policyDrop = nftnl_chain_is_set(chain, NFTNL_CHAIN_POLICY) &&
                                    nftnl_chain_get_u32(chain, NFTNL_CHAIN_POLICY) == NF_DROP;
                const bool other = !(filter.family == NFPROTO_INET && filter.table == kNftTable);
                if (other && (filter.family == NFPROTO_INET || filter.family == NFPROTO_IPV4 ||
                              filter.family == NFPROTO_IPV6))
                    static_cast<std::vector<ForwardFilter>*>(data)->push_back(filter);
            }
            nftnl_chain_free(chain);
            return MNL_CB_OK;
        },
        &chains);
    if (!listed.ok()) return listed;
    for (ForwardFilter& filter : chains) {
        if (filter.policyDrop) continue;
        nftnl_rule* rule = nftnl_rule_alloc();
        nftnl_rule_set_str(rule, NFTNL_RULE_TABLE, filter.table.c_str());
        nftnl_rule_set_str(rule, NFTNL_RULE_CHAIN, filter.chain.c_str());
        request = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETRULE,
                                        static_cast<std::uint16_t>(filter.family), NLM_F_DUMP,
                                        sequence + 1);
        nftnl_rule_nlmsg_build_payload(request, rule);
        nftnl_rule_free(rule);
        std::size_t rules = 0;
        listed = dump(
            socket_, request,
            [](const nlmsghdr* header, void* data) -> int {
                if ((header->nlmsg_type & 0xff) == NFT_MSG_NEWRULE)
                    ++*static_cast<std::size_t*>(data);
                return MNL_CB_OK;
            },
            &rules);
        if (!listed.ok()) return listed;
        filter.rules = rules;
    }
    std::erase_if(chains, [](const ForwardFilter& f) { return !f.policyDrop && f.rules == 0; });
    return chains;
}

}  // namespace halvorn
