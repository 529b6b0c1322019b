#include "halvorn/kernel/nft_transaction.h"

#include <libmnl/libmnl.h>
#include <libnftnl/batch.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <utility>

#include "halvorn/kernel/nft_elements.h"
#include "halvorn/kernel/nft_rule_builders.h"

namespace halvorn {
namespace {

// A batch's pages, and the most one message may take (as nft's own).
constexpr std::uint32_t kPageSize = 128 * 1024;
constexpr std::uint32_t kMessageMax = 64 * 1024 + 4096;
// Elements in one message: about 45 bytes each, so well within one message.
constexpr std::size_t kElementsPerMessage = 1024;
constexpr const char* kProbeChain = "offset_probe";
constexpr const char* kForwardChain = "forward";
constexpr const char* kPostroutingChain = "postrouting";

// Each batch's numbers start a stride after the last one's: more than the
// messages of the largest batch (a rule a port of each direction of a
// table), so no two batches of one run share a number.
constexpr std::uint32_t kSequenceStride = 1u << 20;

std::uint32_t nextBatchBase() {
    static std::atomic<std::uint32_t> next{static_cast<std::uint32_t>(std::time(nullptr))};
    return next.fetch_add(kSequenceStride);
}

std::uint16_t flagsOf(std::uint16_t type, std::uint16_t create) {
    const bool creates = type == NFT_MSG_NEWTABLE || type == NFT_MSG_NEWCHAIN ||
                         type == NFT_MSG_NEWSET || type == NFT_MSG_NEWSETELEM ||
                         type == NFT_MSG_NEWRULE;
    return static_cast<std::uint16_t>(NLM_F_ACK | (creates ? create : 0));
}

NftSet namedSet(const std::string& name, std::uint32_t id) {
    NftSet set(nftnl_set_alloc());
    nftnl_set_set_u32(set.get(), NFTNL_SET_FAMILY, kNftFamily);
    nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, std::string(kNftTable).c_str());
    nftnl_set_set_str(set.get(), NFTNL_SET_NAME, name.c_str());
    nftnl_set_set_u32(set.get(), NFTNL_SET_ID, id);
    return set;
}

}  // namespace

struct NftTransaction::ChainHook {
    const char* type;
    std::uint32_t hook;
    std::int32_t priority;
};

NftTransaction::NftTransaction()
    : batch_(nftnl_batch_alloc(kPageSize, kMessageMax)), seq_(nextBatchBase()) {
    zeroPage();
    begin_ = seq_;
    nftnl_batch_begin(buffer(), seq_++);
    update();
}

NftTransaction::~NftTransaction() = default;

char* NftTransaction::buffer() { return static_cast<char*>(nftnl_batch_buffer(batch_.get())); }

// A batch's pages come from malloc, and the messages built in them leave
// bytes unwritten (alignment the builders skip): every page is zeroed before
// its first message, so that no stray heap bytes go to the kernel.
void NftTransaction::zeroPage() {
    const std::uint32_t used = nftnl_batch_buffer_len(batch_.get());
    std::memset(nftnl_batch_buffer(batch_.get()), 0, kPageSize + kMessageMax - used);
    pages_ = nftnl_batch_iovec_len(batch_.get());
}

// Past the message just built; a message that did not fit its page was
// copied to a new one, whose rest is zeroed.
void NftTransaction::update() {
    nftnl_batch_update(batch_.get());
    if (nftnl_batch_iovec_len(batch_.get()) != pages_) zeroPage();
}

void NftTransaction::next() {
    ++messages_;
    update();
}

void NftTransaction::end() {
    nftnl_batch_end(buffer(), seq_++);
    update();
}

// --- the messages ------------------------------------------------------------

void NftTransaction::tableMessage(std::uint16_t type) {
    NftTable t(nftnl_table_alloc());
    nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, kNftFamily);
    nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, std::string(kNftTable).c_str());
    nftnl_table_nlmsg_build_payload(
        nftnl_nlmsg_build_hdr(buffer(), type, kNftFamily, flagsOf(type, NLM_F_CREATE), seq_++),
        t.get());
    next();
}

void NftTransaction::chainMessage(std::uint16_t type, const std::string& chain,
                                  const ChainHook* hook) {
    NftChain c(nftnl_chain_alloc());
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_FAMILY, kNftFamily);
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, std::string(kNftTable).c_str());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, chain.c_str());
    if (hook != nullptr) {
        nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, hook->hook);
        nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, hook->priority);
        nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, hook->type);
        nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
    }
    nftnl_chain_nlmsg_build_payload(
        nftnl_nlmsg_build_hdr(buffer(), type, kNftFamily, flagsOf(type, NLM_F_CREATE), seq_++),
        c.get());
    next();
}

void NftTransaction::addRule(nftnl_rule* rule) {
    nftnl_rule_nlmsg_build_payload(
        nftnl_nlmsg_build_hdr(buffer(), NFT_MSG_NEWRULE, kNftFamily,
                              flagsOf(NFT_MSG_NEWRULE, NLM_F_APPEND | NLM_F_CREATE), seq_++),
        rule);
    next();
}

void NftTransaction::flushChain(const std::string& chain) {
    const NftRule rule = newRule(chain);
    nftnl_rule_nlmsg_build_payload(nftnl_nlmsg_build_hdr(buffer(), NFT_MSG_DELRULE, kNftFamily,
                                                         flagsOf(NFT_MSG_DELRULE, 0), seq_++),
                                   rule.get());
    next();
}

void NftTransaction::addSet(const std::string& setName, std::uint32_t id, const SetShape& shape) {
    const NftSet s = namedSet(setName, id);
    nftnl_set_set_u32(s.get(), NFTNL_SET_FLAGS, shape.flags);
    nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_TYPE, kInetService);
    nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_LEN, 2);
    if (shape.flags & NFT_SET_MAP) {
        nftnl_set_set_u32(s.get(), NFTNL_SET_DATA_TYPE, shape.dataType);
        nftnl_set_set_u32(s.get(), NFTNL_SET_DATA_LEN, shape.dataLength);
    }
    if (shape.size != 0) nftnl_set_set_u32(s.get(), NFTNL_SET_DESC_SIZE, shape.size);
    nftnl_set_nlmsg_build_payload(
        nftnl_nlmsg_build_hdr(buffer(), NFT_MSG_NEWSET, kNftFamily,
                              flagsOf(NFT_MSG_NEWSET, NLM_F_CREATE), seq_++),
        s.get());
    next();
}

void NftTransaction::deleteSet(const std::string& setName, const SetShape& shape) {
    // Declared first, so that the deletion finds it whether it was there or not.
    addSet(setName, 0, shape);
    const NftSet s = namedSet(setName, 0);
    nftnl_set_unset(s.get(), NFTNL_SET_ID);
    nftnl_set_nlmsg_build_payload(nftnl_nlmsg_build_hdr(buffer(), NFT_MSG_DELSET, kNftFamily,
                                                        flagsOf(NFT_MSG_DELSET, 0), seq_++),
                                  s.get());
    next();
}

void NftTransaction::flushSet(const std::string& set) {
    const NftSet s = namedSet(set, 0);
    nftnl_set_unset(s.get(), NFTNL_SET_ID);
    nftnl_set_elems_nlmsg_build_payload(
        nftnl_nlmsg_build_hdr(buffer(), NFT_MSG_DELSETELEM, kNftFamily,
                              flagsOf(NFT_MSG_DELSETELEM, 0), seq_++),
        s.get());
    next();
}

void NftTransaction::refill(const std::string& name, std::uint32_t id,
                            std::vector<NftSetElem> elements) {
    flushSet(name);
    for (std::size_t at = 0; at < elements.size(); at += kElementsPerMessage) {
        const NftSet s = namedSet(name, id);
        // The set takes the elements over, and frees them with itself.
        for (std::size_t i = at; i < elements.size() && i < at + kElementsPerMessage; ++i)
            nftnl_set_elem_add(s.get(), elements[i].release());
        nftnl_set_elems_nlmsg_build_payload(
            nftnl_nlmsg_build_hdr(buffer(), NFT_MSG_NEWSETELEM, kNftFamily,
                                  flagsOf(NFT_MSG_NEWSETELEM, NLM_F_CREATE), seq_++),
            s.get());
        next();
    }
}

// --- what the backend asks for -------------------------------------------------

void NftTransaction::declare(Table table) {
    tableMessage(NFT_MSG_NEWTABLE);
    for (const bool incoming : {false, true}) {
        const ChainHook hook{"nat", incoming ? NF_INET_PRE_ROUTING : NF_INET_LOCAL_OUT,
                             kNatPriority};
        chainMessage(NFT_MSG_NEWCHAIN, chainName(table, incoming), &hook);
    }
    addSet(sameSetName(table), sameSetId(table), sameSetShape());
    // The plain maps are declared only while they hold elements: sized for
    // every port, each takes the kernel about 2 MB as soon as it exists.
    for (const MapKind kind : kMapKinds)
        addSet(mapName(table, kind, MapForm::Fixed), mapSetId(table, kind, MapForm::Fixed),
               shapeOf(MapForm::Fixed));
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
        flushChain(chainName(table, false));
        flushChain(chainName(table, true));
    }
    // A plain map exists while it holds elements; one that may exist (it
    // held elements, or what the kernel holds is not known) and is to hold
    // none goes, once the rules that use it are gone (its going changes which
    // maps are used, so the chains were flushed).
    for (const MapKind kind : kMapKinds) {
        const std::string name = mapName(table, kind, MapForm::Port);
        if (!formEmpty(kernelMapOf(after, kind), MapForm::Port)) {
            addSet(name, mapSetId(table, kind, MapForm::Port), shapeOf(MapForm::Port));
        } else if (!before || !formEmpty(kernelMapOf(*before, kind), MapForm::Port)) {
            deleteSet(name, shapeOf(MapForm::Port));
        }
    }
    // The rules before the elements: a rule that comes to a full map has
    // the kernel look at each of its elements.
    if (newRules) {
        if (usesSameSet(used)) addRule(sameRule(table).get());
        for (const MapKind kind : kMapKinds) {
            for (const MapForm form : kMapForms) {
                if (usesMap(used, kind, form)) addRule(mapRule(table, kind, form).get());
            }
        }
        for (const ForwardElement& element : after.outForward)
            addRule(forwardRule(table, false, element).get());
        for (const ForwardElement& element : after.inForward)
            addRule(forwardRule(table, true, element).get());
    }
    if (!before || before->outSame != after.outSame)
        refill(sameSetName(table), sameSetId(table), sameElements(after.outSame));
    for (const MapKind kind : kMapKinds) {
        const KernelMap& map = kernelMapOf(after, kind);
        for (const MapForm form : kMapForms) {
            if (before && formEqual(kernelMapOf(*before, kind), map, form)) continue;
            // A plain map that holds nothing is not there to refill.
            if (form == MapForm::Port && formEmpty(map, form)) continue;
            refill(mapName(table, kind, form), mapSetId(table, kind, form), elementsOf(map, form));
        }
    }
}

void NftTransaction::setForwardChains(const ForwardChains& chains) {
    tableMessage(NFT_MSG_NEWTABLE);
    const std::pair<const char*, ChainHook> shared[] = {
        {kForwardChain, {"filter", NF_INET_FORWARD, 0}},
        {kPostroutingChain, {"nat", NF_INET_POST_ROUTING, 100}}};
    for (const auto& [chain, hook] : shared) {
        chainMessage(NFT_MSG_NEWCHAIN, chain, &hook);
        flushChain(chain);
    }
    if (chains.forwards) {
        addRule(acceptMarkedRule(kForwardChain).get());
        addRule(masqueradeMarkedRule(kPostroutingChain).get());
    }
    if (chains.dropIpv4) {
        // What the host routed before halvornd switched IPv4 forwarding on
        // is routed still.
        for (const std::string& interface : chains.routedIpv4) {
            if (const NftRule rule = routedRule(kForwardChain, interface)) addRule(rule.get());
        }
    }
    if (chains.dropIpv4) addRule(dropFamilyRule(kForwardChain, NFPROTO_IPV4).get());
    if (chains.dropIpv6) addRule(dropFamilyRule(kForwardChain, NFPROTO_IPV6).get());
}

void NftTransaction::addOffsetProbe(bool redirect) {
    chainMessage(NFT_MSG_NEWCHAIN, kProbeChain, nullptr);
    addRule(offsetProbeRule(kProbeChain, redirect).get());
    flushChain(kProbeChain);
    chainMessage(NFT_MSG_DELCHAIN, kProbeChain, nullptr);
}

void NftTransaction::deleteOffsetProbe() {
    chainMessage(NFT_MSG_NEWCHAIN, kProbeChain, nullptr);
    flushChain(kProbeChain);
    chainMessage(NFT_MSG_DELCHAIN, kProbeChain, nullptr);
}

void NftTransaction::resetTable() {
    tableMessage(NFT_MSG_NEWTABLE);
    tableMessage(NFT_MSG_DELTABLE);
}

void NftTransaction::deleteTable() { tableMessage(NFT_MSG_DELTABLE); }

}  // namespace halvorn
