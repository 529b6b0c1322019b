#include "halvorn/kernel/nft_ruleset_reader.h"

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <set>
#include <tuple>
#include <utility>

#include "halvorn/kernel/nft_notifications.h"
#include "halvorn/kernel/nft_objects.h"
#include "halvorn/kernel/nft_ruleset_dump.h"
#include "halvorn/kernel/nft_ruleset_messages.h"

namespace halvorn {
namespace {

// One read, start to end, on a socket of its own.
Result<Ruleset> readOnce(const RulesetWanted& wanted, bool& again) {
    again = false;
    Result<std::unique_ptr<DumpSocket>> opened = DumpSocket::open();
    if (!opened.ok()) return opened.status();
    DumpSocket& socket = *opened.value();
    const std::optional<std::uint32_t> before = askGeneration(socket.socket());
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    RulesetBuilder builder(wanted);
    const auto add = [&builder](const nlmsghdr* message) { builder.add(message); };
    // A table or set gone since the chains were read is refused (ENOENT):
    // the ruleset changed, and the read may start again.
    const auto dump = [&](nlmsghdr* request) {
        Status status = socket.dump(request, add);
        if (status.ok()) return status;
        again = socket.again() || (before && askGeneration(socket.socket()) != before);
        return again ? Status::Refused("the ruleset changed while it was read") : status;
    };

    nlmsghdr* request = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETCHAIN, NFPROTO_UNSPEC,
                                              NLM_F_DUMP, socket.nextSequence());
    if (Status s = dump(request); !s.ok()) return s;

    std::vector<std::pair<std::uint8_t, std::string>> tables;
    for (const RulesetChain& chain : builder.ruleset().chains) {
        if (tables.empty() || tables.back() != std::pair{chain.family, chain.table})
            tables.emplace_back(chain.family, chain.table);
    }
    for (const auto& [family, table] : tables) {
        const NftRule rule(nftnl_rule_alloc());
        nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, table.c_str());
        request = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETRULE, family, NLM_F_DUMP,
                                        socket.nextSequence());
        nftnl_rule_nlmsg_build_payload(request, rule.get());
        if (Status s = dump(request); !s.ok()) return s;
        const NftSet set(nftnl_set_alloc());
        nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, table.c_str());
        request = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETSET, family, NLM_F_DUMP,
                                        socket.nextSequence());
        nftnl_set_nlmsg_build_payload(request, set.get());
        if (Status s = dump(request); !s.ok()) return s;
    }

    // The elements of the sets the rules look up.
    std::set<std::tuple<std::uint8_t, std::string, std::string>> looked;
    for (const RulesetChain& chain : builder.ruleset().chains) {
        for (const RulesetRule& r : chain.rules) {
            for (const RulesetExpr& x : r.exprs) {
                if (x.name == "lookup") looked.emplace(chain.family, chain.table, x.set);
            }
        }
    }
    for (const RulesetSet& s : builder.ruleset().sets) {
        if (looked.count({s.family, s.table, s.name}) == 0) continue;
        const NftSet set(nftnl_set_alloc());
        nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, s.table.c_str());
        nftnl_set_set_str(set.get(), NFTNL_SET_NAME, s.name.c_str());
        request = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETSETELEM, s.family, NLM_F_DUMP,
                                        socket.nextSequence());
        nftnl_set_elems_nlmsg_build_payload(request, set.get());
        if (Status st = dump(request); !st.ok()) return st;
    }

    if (before && askGeneration(socket.socket()) != before) {
        again = true;
        return Status::Refused("the ruleset changed while it was read");
    }
    return builder.take();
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
