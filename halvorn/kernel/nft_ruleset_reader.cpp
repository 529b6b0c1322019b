#include "halvorn/kernel/nft_ruleset_reader.h"

#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <map>
#include <set>
#include <utility>

#include "halvorn/kernel/nft_notifications.h"
#include "halvorn/kernel/nft_objects.h"
#include "halvorn/kernel/nft_ruleset_dump.h"

namespace halvorn {
namespace {

using TableKey = std::pair<std::uint8_t, std::string>;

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

using Wanted = std::function<bool(std::uint8_t, const std::string&)>;

void addChain(const nlmsghdr* header, const Wanted& wanted, std::vector<RulesetChain>& chains) {
    const NftChain owner(nftnl_chain_alloc());
    nftnl_chain* chain = owner.get();
    if (chain == nullptr || nftnl_chain_nlmsg_parse(header, chain) < 0) return;
    RulesetChain c;
    c.family = static_cast<std::uint8_t>(chainU32(chain, NFTNL_CHAIN_FAMILY).value_or(0));
    c.table = chainStr(chain, NFTNL_CHAIN_TABLE);
    c.name = chainStr(chain, NFTNL_CHAIN_NAME);
    if (!wanted(c.family, c.table)) return;
    c.hook = chainU32(chain, NFTNL_CHAIN_HOOKNUM);
    c.type = chainStr(chain, NFTNL_CHAIN_TYPE);
    c.policy = chainU32(chain, NFTNL_CHAIN_POLICY);
    chains.push_back(std::move(c));
}

// A rule of the table, put at the end of its chain.
void addRule(const nlmsghdr* header, std::vector<RulesetChain>& chains,
             std::map<std::string, std::size_t>& chainAt) {
    const NftRule owner(nftnl_rule_alloc());
    nftnl_rule* rule = owner.get();
    if (rule == nullptr || nftnl_rule_nlmsg_parse(header, rule) < 0) return;
    const char* chainName =
        nftnl_rule_is_set(rule, NFTNL_RULE_CHAIN) ? nftnl_rule_get_str(rule, NFTNL_RULE_CHAIN) : "";
    const auto at = chainAt.find(chainName != nullptr ? chainName : "");
    if (at == chainAt.end()) return;  // a chain made since the chains were read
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
    chains[at->second].rules.push_back(std::move(r));
}

void addSet(const nlmsghdr* header, std::vector<RulesetSet>& sets) {
    const NftSet owner(nftnl_set_alloc());
    nftnl_set* set = owner.get();
    if (set == nullptr || nftnl_set_nlmsg_parse(header, set) < 0) return;
    RulesetSet s;
    s.family = static_cast<std::uint8_t>(nftnl_set_get_u32(set, NFTNL_SET_FAMILY));
    const char* table = nftnl_set_get_str(set, NFTNL_SET_TABLE);
    const char* name = nftnl_set_get_str(set, NFTNL_SET_NAME);
    s.table = table != nullptr ? table : "";
    s.name = name != nullptr ? name : "";
    if (nftnl_set_is_set(set, NFTNL_SET_FLAGS)) s.flags = nftnl_set_get_u32(set, NFTNL_SET_FLAGS);
    if (nftnl_set_is_set(set, NFTNL_SET_KEY_LEN))
        s.keyLength = nftnl_set_get_u32(set, NFTNL_SET_KEY_LEN);
    sets.push_back(std::move(s));
}

std::vector<std::uint8_t> elementBytes(nftnl_set_elem* e, std::uint16_t attribute) {
    if (!nftnl_set_elem_is_set(e, attribute)) return {};
    std::uint32_t length = 0;
    const auto* data = static_cast<const std::uint8_t*>(nftnl_set_elem_get(e, attribute, &length));
    if (data == nullptr) return {};
    return {data, data + length};
}

void addElements(const nlmsghdr* header, RulesetSet& into) {
    const NftSet owner(nftnl_set_alloc());
    nftnl_set* set = owner.get();
    if (set == nullptr || nftnl_set_elems_nlmsg_parse(header, set) < 0) return;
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

// One read, start to end, on a socket of its own.
Result<Ruleset> readOnce(const Wanted& wanted, bool& again) {
    again = false;
    Result<std::unique_ptr<DumpSocket>> opened = DumpSocket::open();
    if (!opened.ok()) return opened.status();
    DumpSocket& socket = *opened.value();
    const std::optional<std::uint32_t> before = askGeneration(socket.socket());
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    // A table or set gone since the chains were read is refused (ENOENT):
    // the ruleset changed, and the read may start again.
    const auto dumped = [&](Status status) {
        again = socket.again() || (before && askGeneration(socket.socket()) != before);
        return again ? Status::Refused("the ruleset changed while it was read") : status;
    };

    Ruleset ruleset;
    nlmsghdr* request = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETCHAIN, NFPROTO_UNSPEC,
                                              NLM_F_DUMP, socket.nextSequence());
    if (Status s =
            socket.dump(request, [&](const nlmsghdr* h) { addChain(h, wanted, ruleset.chains); });
        !s.ok())
        return dumped(std::move(s));

    std::vector<TableKey> tables;
    for (const RulesetChain& chain : ruleset.chains) {
        const TableKey key{chain.family, chain.table};
        if (tables.empty() || tables.back() != key) tables.push_back(key);
    }
    std::set<std::string> looked;  // "family table set" of each lookup's set
    for (const auto& [family, table] : tables) {
        std::map<std::string, std::size_t> chainAt;
        for (std::size_t i = 0; i < ruleset.chains.size(); ++i) {
            if (ruleset.chains[i].family == family && ruleset.chains[i].table == table)
                chainAt[ruleset.chains[i].name] = i;
        }
        const NftRule rule(nftnl_rule_alloc());
        nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, table.c_str());
        request = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETRULE, family, NLM_F_DUMP,
                                        socket.nextSequence());
        nftnl_rule_nlmsg_build_payload(request, rule.get());
        if (Status s = socket.dump(request,
                                   [&](const nlmsghdr* h) { addRule(h, ruleset.chains, chainAt); });
            !s.ok())
            return dumped(std::move(s));

        const NftSet set(nftnl_set_alloc());
        nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, table.c_str());
        request = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETSET, family, NLM_F_DUMP,
                                        socket.nextSequence());
        nftnl_set_nlmsg_build_payload(request, set.get());
        if (Status s = socket.dump(request, [&](const nlmsghdr* h) { addSet(h, ruleset.sets); });
            !s.ok())
            return dumped(std::move(s));
        for (const auto& [name, index] : chainAt) {
            for (const RulesetRule& r : ruleset.chains[index].rules) {
                for (const RulesetExpr& x : r.exprs) {
                    if (x.name == "lookup" && !x.set.empty())
                        looked.insert(std::to_string(family) + " " + table + " " + x.set);
                }
            }
        }
    }

    for (RulesetSet& s : ruleset.sets) {
        if (looked.count(std::to_string(s.family) + " " + s.table + " " + s.name) == 0) continue;
        const NftSet set(nftnl_set_alloc());
        nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, s.table.c_str());
        nftnl_set_set_str(set.get(), NFTNL_SET_NAME, s.name.c_str());
        request = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETSETELEM, s.family, NLM_F_DUMP,
                                        socket.nextSequence());
        nftnl_set_elems_nlmsg_build_payload(request, set.get());
        if (Status st = socket.dump(request, [&](const nlmsghdr* h) { addElements(h, s); });
            !st.ok())
            return dumped(std::move(st));
        s.elementsRead = true;
    }

    if (before && askGeneration(socket.socket()) != before) {
        again = true;
        return Status::Refused("the ruleset changed while it was read");
    }
    return ruleset;
}

}  // namespace

const RulesetSet* Ruleset::findSet(std::uint8_t family, const std::string& table,
                                   const std::string& name) const {
    for (const RulesetSet& set : sets) {
        if (set.family == family && set.table == table && set.name == name) return &set;
    }
    return nullptr;
}

Result<Ruleset> readRuleset(
    const std::function<bool(std::uint8_t family, const std::string& table)>& wanted) {
    Status last = Status::Refused("the ruleset was not read");
    for (int tries = 0; tries < kRulesetReadTries; ++tries) {
        bool again = false;
        Result<Ruleset> read = readOnce(wanted, again);
        if (read.ok()) return read;
        last = read.status();
        if (!again) break;
    }
    return last;
}

}  // namespace halvorn
