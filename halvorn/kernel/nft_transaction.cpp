#include "halvorn/kernel/nft_transaction.h"

#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <utility>

#include "halvorn/kernel/nft_elements.h"
#include "halvorn/kernel/nft_rule_builders.h"

namespace halvorn {
namespace {

// Elements in one message: about 45 bytes each, so well within one message.
constexpr std::size_t kElementsPerMessage = 1024;
constexpr const char* kProbeChain = "offset_probe";
constexpr const char* kForwardChain = "forward";
constexpr const char* kPostroutingChain = "postrouting";

}  // namespace

NftTransaction::NftTransaction() : NftBatchWriter(kNftTable) {}

NftTransaction::~NftTransaction() = default;

// --- the messages ------------------------------------------------------------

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
    setMessage(NFT_MSG_NEWSET, s.get());
}

void NftTransaction::deleteSet(const std::string& setName, const SetShape& shape) {
    // Declared first, so that the deletion finds it whether it was there or not.
    addSet(setName, 0, shape);
    const NftSet s = namedSet(setName, 0);
    nftnl_set_unset(s.get(), NFTNL_SET_ID);
    setMessage(NFT_MSG_DELSET, s.get());
}

void NftTransaction::refill(const std::string& name, std::uint32_t id,
                            std::vector<NftSetElem> elements) {
    flushSet(name);
    for (std::size_t at = 0; at < elements.size(); at += kElementsPerMessage) {
        const NftSet s = namedSet(name, id);
        // The set takes the elements over, and frees them with itself.
        for (std::size_t i = at; i < elements.size() && i < at + kElementsPerMessage; ++i)
            nftnl_set_elem_add(s.get(), elements[i].release());
        elementsMessage(NFT_MSG_NEWSETELEM, s.get());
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
    const bool newRules =
        !before || usedMaps(*before) != used || before->outForward != after.outForward ||
        before->inForward != after.inForward || before->outOptions != after.outOptions ||
        before->inOptions != after.inOptions;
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
        for (const OptionRule& option : after.outOptions)
            addRule(optionRule(table, false, option).get());
        for (const OptionRule& option : after.inOptions)
            addRule(optionRule(table, true, option).get());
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
        addRule(masqueradeMarkedRule(kPostroutingChain, chains.keepsAddresses).get());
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

}  // namespace halvorn
