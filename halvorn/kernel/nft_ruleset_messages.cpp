#include "halvorn/kernel/nft_ruleset_messages.h"

#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <utility>

#include "halvorn/kernel/nft_objects.h"

namespace halvorn {
namespace {

std::vector<std::uint8_t> bytesOf(const nftnl_expr* e, std::uint16_t attribute) {
    if (!nftnl_expr_is_set(e, attribute)) return {};
    std::uint32_t length = 0;
    const auto* data = static_cast<const std::uint8_t*>(nftnl_expr_get(e, attribute, &length));
    if (data == nullptr) return {};
    return {data, data + length};
}

std::optional<std::uint32_t> u32Of(const nftnl_expr* e, std::uint16_t attribute) {
    if (!nftnl_expr_is_set(e, attribute)) return std::nullopt;
    return nftnl_expr_get_u32(e, attribute);
}

std::string strOf(const nftnl_expr* e, std::uint16_t attribute) {
    const char* text = nftnl_expr_is_set(e, attribute) ? nftnl_expr_get_str(e, attribute) : nullptr;
    return text != nullptr ? text : "";
}

RulesetExpr exprOf(const nftnl_expr* e) {
    RulesetExpr x;
    x.name = strOf(e, NFTNL_EXPR_NAME);
    if (x.name == "meta" || x.name == "ct") {
        const bool meta = x.name == "meta";
        const auto pick = [meta](int metaAttribute, int ctAttribute) {
            return static_cast<std::uint16_t>(meta ? metaAttribute : ctAttribute);
        };
        x.key = u32Of(e, pick(NFTNL_EXPR_META_KEY, NFTNL_EXPR_CT_KEY)).value_or(0);
        x.dreg = u32Of(e, pick(NFTNL_EXPR_META_DREG, NFTNL_EXPR_CT_DREG));
        x.sreg = u32Of(e, pick(NFTNL_EXPR_META_SREG, NFTNL_EXPR_CT_SREG));
        if (!meta && nftnl_expr_is_set(e, NFTNL_EXPR_CT_DIR)) x.flags = 1;  // a direction
    } else if (x.name == "payload") {
        x.base = u32Of(e, NFTNL_EXPR_PAYLOAD_BASE).value_or(0);
        x.offset = u32Of(e, NFTNL_EXPR_PAYLOAD_OFFSET).value_or(0);
        x.length = u32Of(e, NFTNL_EXPR_PAYLOAD_LEN).value_or(0);
        x.dreg = u32Of(e, NFTNL_EXPR_PAYLOAD_DREG);
        x.sreg = u32Of(e, NFTNL_EXPR_PAYLOAD_SREG);
    } else if (x.name == "cmp") {
        x.sreg = u32Of(e, NFTNL_EXPR_CMP_SREG);
        x.op = u32Of(e, NFTNL_EXPR_CMP_OP).value_or(0);
        x.data = bytesOf(e, NFTNL_EXPR_CMP_DATA);
    } else if (x.name == "range") {
        x.sreg = u32Of(e, NFTNL_EXPR_RANGE_SREG);
        x.op = u32Of(e, NFTNL_EXPR_RANGE_OP).value_or(0);
        x.data = bytesOf(e, NFTNL_EXPR_RANGE_FROM_DATA);
        x.dataTo = bytesOf(e, NFTNL_EXPR_RANGE_TO_DATA);
    } else if (x.name == "lookup") {
        x.sreg = u32Of(e, NFTNL_EXPR_LOOKUP_SREG);
        x.dreg = u32Of(e, NFTNL_EXPR_LOOKUP_DREG);
        x.set = strOf(e, NFTNL_EXPR_LOOKUP_SET);
        x.flags = u32Of(e, NFTNL_EXPR_LOOKUP_FLAGS).value_or(0);
    } else if (x.name == "bitwise") {
        x.sreg = u32Of(e, NFTNL_EXPR_BITWISE_SREG);
        x.dreg = u32Of(e, NFTNL_EXPR_BITWISE_DREG);
        x.length = u32Of(e, NFTNL_EXPR_BITWISE_LEN).value_or(0);
        x.op = u32Of(e, NFTNL_EXPR_BITWISE_OP).value_or(NFT_BITWISE_BOOL);
        x.data = bytesOf(e, NFTNL_EXPR_BITWISE_MASK);
        x.dataTo = bytesOf(e, NFTNL_EXPR_BITWISE_XOR);
    } else if (x.name == "immediate") {
        x.dreg = u32Of(e, NFTNL_EXPR_IMM_DREG);
        if (const auto verdict = u32Of(e, NFTNL_EXPR_IMM_VERDICT))
            x.verdict = static_cast<std::int32_t>(*verdict);
        x.chain = strOf(e, NFTNL_EXPR_IMM_CHAIN);
        x.data = bytesOf(e, NFTNL_EXPR_IMM_DATA);
    }
    return x;
}

std::string chainStr(const nftnl_chain* chain, std::uint16_t attribute) {
    const char* text =
        nftnl_chain_is_set(chain, attribute) ? nftnl_chain_get_str(chain, attribute) : nullptr;
    return text != nullptr ? text : "";
}

std::optional<std::uint32_t> chainU32(const nftnl_chain* chain, std::uint16_t attribute) {
    if (!nftnl_chain_is_set(chain, attribute)) return std::nullopt;
    return nftnl_chain_get_u32(chain, attribute);
}

std::vector<std::uint8_t> elementBytes(nftnl_set_elem* e, std::uint16_t attribute) {
    if (!nftnl_set_elem_is_set(e, attribute)) return {};
    std::uint32_t length = 0;
    const auto* data = static_cast<const std::uint8_t*>(nftnl_set_elem_get(e, attribute, &length));
    if (data == nullptr) return {};
    return {data, data + length};
}

std::string setStr(const nftnl_set* set, std::uint16_t attribute) {
    const char* text =
        nftnl_set_is_set(set, attribute) ? nftnl_set_get_str(set, attribute) : nullptr;
    return text != nullptr ? text : "";
}

std::uint32_t setU32(const nftnl_set* set, std::uint16_t attribute) {
    return nftnl_set_is_set(set, attribute) ? nftnl_set_get_u32(set, attribute) : 0;
}

}  // namespace

RulesetBuilder::RulesetBuilder(RulesetWanted wanted) : wanted_(std::move(wanted)) {}

void RulesetBuilder::add(const nlmsghdr* message) {
    if ((message->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) return;
    switch (message->nlmsg_type & 0xff) {
        case NFT_MSG_NEWCHAIN:
            addChain(message);
            break;
        case NFT_MSG_NEWRULE:
            addRule(message);
            break;
        case NFT_MSG_NEWSET:
            addSet(message);
            break;
        case NFT_MSG_NEWSETELEM:
            addElements(message);
            break;
        default:
            break;
    }
}

void RulesetBuilder::addChain(const nlmsghdr* message) {
    const NftChain owner(nftnl_chain_alloc());
    nftnl_chain* chain = owner.get();
    if (chain == nullptr || nftnl_chain_nlmsg_parse(message, chain) < 0) return;
    RulesetChain c;
    c.family = static_cast<std::uint8_t>(chainU32(chain, NFTNL_CHAIN_FAMILY).value_or(0));
    c.table = chainStr(chain, NFTNL_CHAIN_TABLE);
    c.name = chainStr(chain, NFTNL_CHAIN_NAME);
    if (!wanted_(c.family, c.table)) return;
    c.hook = chainU32(chain, NFTNL_CHAIN_HOOKNUM);
    c.type = chainStr(chain, NFTNL_CHAIN_TYPE);
    c.policy = chainU32(chain, NFTNL_CHAIN_POLICY);
    const Key key{c.family, c.table, c.name};
    if (chainAt_.count(key) != 0) return;
    chainAt_[key] = ruleset_.chains.size();
    ruleset_.chains.push_back(std::move(c));
}

void RulesetBuilder::addRule(const nlmsghdr* message) {
    const NftRule owner(nftnl_rule_alloc());
    nftnl_rule* rule = owner.get();
    if (rule == nullptr || nftnl_rule_nlmsg_parse(message, rule) < 0) return;
    const auto str = [rule](std::uint16_t attribute) -> std::string {
        const char* text =
            nftnl_rule_is_set(rule, attribute) ? nftnl_rule_get_str(rule, attribute) : nullptr;
        return text != nullptr ? text : "";
    };
    const auto family = static_cast<std::uint8_t>(nftnl_rule_is_set(rule, NFTNL_RULE_FAMILY)
                                                      ? nftnl_rule_get_u32(rule, NFTNL_RULE_FAMILY)
                                                      : 0);
    const auto at = chainAt_.find({family, str(NFTNL_RULE_TABLE), str(NFTNL_RULE_CHAIN)});
    if (at == chainAt_.end()) return;  // a chain not asked for, or made since the chains were read
    RulesetRule r;
    if (nftnl_rule_is_set(rule, NFTNL_RULE_HANDLE))
        r.handle = nftnl_rule_get_u64(rule, NFTNL_RULE_HANDLE);
    nftnl_expr_foreach(
        rule,
        [](nftnl_expr* e, void* data) -> int {
            static_cast<std::vector<RulesetExpr>*>(data)->push_back(exprOf(e));
            return MNL_CB_OK;
        },
        &r.exprs);
    ruleset_.chains[at->second].rules.push_back(std::move(r));
}

void RulesetBuilder::addSet(const nlmsghdr* message) {
    const NftSet owner(nftnl_set_alloc());
    nftnl_set* set = owner.get();
    if (set == nullptr || nftnl_set_nlmsg_parse(message, set) < 0) return;
    RulesetSet s;
    s.family = static_cast<std::uint8_t>(setU32(set, NFTNL_SET_FAMILY));
    s.table = setStr(set, NFTNL_SET_TABLE);
    s.name = setStr(set, NFTNL_SET_NAME);
    if (!wanted_(s.family, s.table)) return;
    s.flags = setU32(set, NFTNL_SET_FLAGS);
    s.keyLength = setU32(set, NFTNL_SET_KEY_LEN);
    const Key key{s.family, s.table, s.name};
    if (setAt_.count(key) != 0) return;
    setAt_[key] = ruleset_.sets.size();
    ruleset_.sets.push_back(std::move(s));
}

void RulesetBuilder::addElements(const nlmsghdr* message) {
    const NftSet owner(nftnl_set_alloc());
    nftnl_set* set = owner.get();
    if (set == nullptr || nftnl_set_elems_nlmsg_parse(message, set) < 0) return;
    const auto at = setAt_.find({static_cast<std::uint8_t>(setU32(set, NFTNL_SET_FAMILY)),
                                 setStr(set, NFTNL_SET_TABLE), setStr(set, NFTNL_SET_NAME)});
    if (at == setAt_.end()) return;
    RulesetSet& into = ruleset_.sets[at->second];
    into.elementsRead = true;
    nftnl_set_elem_foreach(
        set,
        [](nftnl_set_elem* e, void* data) -> int {
            RulesetElement element;
            element.key = elementBytes(e, NFTNL_SET_ELEM_KEY);
            element.keyEnd = elementBytes(e, NFTNL_SET_ELEM_KEY_END);
            if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_FLAGS))
                element.flags = nftnl_set_elem_get_u32(e, NFTNL_SET_ELEM_FLAGS);
            static_cast<std::vector<RulesetElement>*>(data)->push_back(std::move(element));
            return 0;
        },
        &into.elements);
}

}  // namespace halvorn
