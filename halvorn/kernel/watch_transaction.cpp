#include "halvorn/kernel/watch_transaction.h"

#include <arpa/inet.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

#include "halvorn/kernel/nflog_watcher.h"
#include "halvorn/kernel/nft_expressions.h"
#include "halvorn/kernel/nft_layout.h"
#include "halvorn/kernel/nft_rule_builders.h"

namespace halvorn {
namespace {

constexpr std::int32_t kWatchPriority = -101;  // just before halvorn's NAT chains at -100
// The name of an anonymous set; the kernel puts a number in for %d.
constexpr const char* kAnonymousSet = "__set%d";
// An element's user data that marks the interval it starts as open to the
// last port (NFTNL_UDATA_SET_ELEM_FLAGS, NFTNL_SET_ELEM_F_INTERVAL_OPEN), as
// nft writes it for an interval that ends at 65535.
constexpr std::uint8_t kOpenInterval[] = {1, 4, 1, 0, 0, 0};

void addCompare(nftnl_rule* rule, std::uint32_t op, const void* data, std::uint32_t length) {
    addExpr(rule, compare(op, data, length));
}

void addProtocol(nftnl_rule* rule, std::uint8_t protocol) {
    addExpr(rule, metaL4proto());
    addExpr(rule, equals(&protocol, sizeof protocol));
}

NftSetElem portElement(std::uint16_t port, bool intervalEnd) {
    NftSetElem e(nftnl_set_elem_alloc());
    const std::uint16_t key = htons(port);
    nftnl_set_elem_set(e.get(), NFTNL_SET_ELEM_KEY, &key, sizeof key);
    if (intervalEnd)
        nftnl_set_elem_set_u32(e.get(), NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
    return e;
}

}  // namespace

struct WatchTransaction::Chain {
    const char* name;
    std::uint32_t hook;
    bool forThisHost;  // `fib daddr type local` after the ports
    bool marker;       // the overflow marker's rule last
    const std::vector<WatchSpan>& tcp;
    const std::vector<WatchSpan>& udp;
    bool empty() const { return tcp.empty() && udp.empty() && !marker; }
};

WatchTransaction::WatchTransaction() : NftBatchWriter(kWatchTable) {}

WatchTransaction::~WatchTransaction() = default;

std::uint32_t WatchTransaction::portSet(const std::vector<WatchSpan>& spans) {
    const std::uint32_t id = nextSetId_++;
    const bool intervals = std::any_of(spans.begin(), spans.end(),
                                       [](const WatchSpan& s) { return s.first != s.last; });
    NftSet set = namedSet(kAnonymousSet, id);
    nftnl_set_set_u32(set.get(), NFTNL_SET_FLAGS,
                      NFT_SET_ANONYMOUS | NFT_SET_CONSTANT | (intervals ? NFT_SET_INTERVAL : 0));
    nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, kInetService);
    nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, 2);
    // As nft sizes it: each port, or each interval's start and end, and the
    // end at 0 before a first interval that starts above it.
    std::uint32_t size = static_cast<std::uint32_t>(spans.size());
    if (intervals) size = 2 * size + (spans.front().first != 0 ? 1 : 0);
    nftnl_set_set_u32(set.get(), NFTNL_SET_DESC_SIZE, size);
    setMessage(NFT_MSG_NEWSET, set.get());
    NftSet elements = namedSet(kAnonymousSet, id);
    if (!intervals) {
        for (const WatchSpan& span : spans)
            nftnl_set_elem_add(elements.get(), portElement(span.first, false).release());
    } else {
        if (spans.front().first != 0)
            nftnl_set_elem_add(elements.get(), portElement(0, true).release());
        for (const WatchSpan& span : spans) {
            NftSetElem start = portElement(span.first, false);
            if (span.last == 65535) {
                nftnl_set_elem_set(start.get(), NFTNL_SET_ELEM_USERDATA, kOpenInterval,
                                   sizeof kOpenInterval);
            }
            nftnl_set_elem_add(elements.get(), start.release());
            if (span.last != 65535) {
                nftnl_set_elem_add(
                    elements.get(),
                    portElement(static_cast<std::uint16_t>(span.last + 1), true).release());
            }
        }
    }
    elementsMessage(NFT_MSG_NEWSETELEM, elements.get());
    return id;
}

// `P dport PORTS [fib daddr type local] log group N`: the port first, so that
// a connection to a port no alert watches is done with after one set lookup,
// before the route lookup of `fib`.
void WatchTransaction::portRule(const Chain& chain, std::uint8_t protocol,
                                const std::vector<WatchSpan>& spans, std::uint16_t logGroup) {
    if (spans.empty()) return;
    const std::uint32_t set =
        spans.size() > 1 ? portSet(spans) : 0;  // the set before the rule that uses it
    NftRule rule = newRule(chain.name, kWatchTable);
    nftnl_rule* r = rule.get();
    addProtocol(r, protocol);
    addExpr(r, destinationPort());
    if (set != 0) {
        addExpr(r, lookup(kAnonymousSet, set, false));
    } else {
        const std::uint16_t first = htons(spans.front().first);
        const std::uint16_t last = htons(spans.front().last);
        if (first == last) {
            addCompare(r, NFT_CMP_EQ, &first, sizeof first);
        } else {
            addCompare(r, NFT_CMP_GTE, &first, sizeof first);
            addCompare(r, NFT_CMP_LTE, &last, sizeof last);
        }
    }
    if (chain.forThisHost) {
        const std::uint32_t local = RTN_LOCAL;
        addExpr(r, destinationIsLocal());
        addExpr(r, equals(&local, sizeof local));
    }
    addExpr(r, logToGroup(logGroup, ""));
    addRule(r);
}

void WatchTransaction::rules(const Chain& chain, std::uint16_t logGroup) {
    portRule(chain, IPPROTO_TCP, chain.tcp, logGroup);
    portRule(chain, IPPROTO_UDP, chain.udp, logGroup);
    if (!chain.marker) return;
    // The watcher's overflow marker (nflog_watcher.h), logged to the group and
    // dropped. The mark first: any other packet is done with after one compare.
    NftRule rule = newRule(chain.name, kWatchTable);
    nftnl_rule* r = rule.get();
    const std::uint32_t mark = kMarkerMark;
    addExpr(r, metaByte(NFT_META_MARK));
    addExpr(r, equals(&mark, sizeof mark));
    const std::uint8_t ipv4 = NFPROTO_IPV4;
    addExpr(r, metaByte(NFT_META_NFPROTO));
    addExpr(r, equals(&ipv4, sizeof ipv4));
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    addExpr(r, payload(NFT_PAYLOAD_NETWORK_HEADER, 16, 4, kRegister1));
    addExpr(r, equals(&loopback, sizeof loopback));
    addProtocol(r, IPPROTO_UDP);
    const std::uint16_t port = htons(kMarkerPort);
    addExpr(r, destinationPort());
    addExpr(r, equals(&port, sizeof port));
    addExpr(r, logToGroup(logGroup, std::string(kMarkerPrefix)));
    addExpr(r, verdict(NF_DROP));
    addRule(r);
}

void WatchTransaction::change(const WatchPlan& plan, std::uint16_t logGroup) {
    if (plan.empty()) {
        resetTable();
        return;
    }
    tableMessage(NFT_MSG_NEWTABLE);
    const Chain chains[] = {
        {"prerouting", NF_INET_PRE_ROUTING, true, false, plan.tcp[1], plan.udp[1]},
        {"output", NF_INET_LOCAL_OUT, false, true, plan.tcp[0], plan.udp[0]}};
    for (const Chain& chain : chains) {
        const ChainHook hook{"nat", chain.hook, kWatchPriority};
        chainMessage(NFT_MSG_NEWCHAIN, chain.name, &hook);
        if (chain.empty()) {
            chainMessage(NFT_MSG_DELCHAIN, chain.name, nullptr);
            continue;
        }
        flushChain(chain.name);
        rules(chain, logGroup);
    }
}

void WatchTransaction::replace(const WatchPlan& plan, std::uint16_t logGroup) {
    resetTable();
    if (plan.empty()) return;
    tableMessage(NFT_MSG_NEWTABLE);
    const Chain chains[] = {
        {"prerouting", NF_INET_PRE_ROUTING, true, false, plan.tcp[1], plan.udp[1]},
        {"output", NF_INET_LOCAL_OUT, false, true, plan.tcp[0], plan.udp[0]}};
    for (const Chain& chain : chains) {
        if (chain.empty()) continue;
        const ChainHook hook{"nat", chain.hook, kWatchPriority};
        chainMessage(NFT_MSG_NEWCHAIN, chain.name, &hook);
        rules(chain, logGroup);
    }
}

}  // namespace halvorn
