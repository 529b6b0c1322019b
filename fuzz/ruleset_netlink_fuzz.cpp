// Fuzz target: halvornd's reader of the ruleset over netlink, on what other
// programs' rules may hold: the framing of a dump's answers, and each rule's
// expressions read back for the advice, walked to the chains it names.
//
// The input is read twice. First as a datagram of a dump's answers (the
// seeds are real dumps of chains, rules, sets and elements): DumpAnswers
// hands on whole messages only, each inside the datagram. Then as a ruleset
// (its chains, rules, expressions and sets, each field a few bytes):
// libnftnl's own parse is left out, since it takes the kernel's messages for
// well formed and ends the program on one that is not. Checked: both end on
// any bytes; every chain's accepted ports are sorted ranges that neither
// overlap nor touch, and every range of a blocker is ordered.
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "halvorn/kernel/nft_ruleset_dump.h"
#include "halvorn/kernel/ruleset_advice.h"
#include "halvorn/kernel/ruleset_rules.h"

namespace {

// The input's bytes one field at a time; zeros once they run out.
struct Input {
    const std::uint8_t* data;
    std::size_t left;

    std::uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *data++;
    }
    std::uint32_t pick(std::uint32_t count) { return byte() % count; }
    std::vector<std::uint8_t> blob() {
        static constexpr std::size_t kLengths[] = {0, 1, 2, 4, 16};
        std::vector<std::uint8_t> out(kLengths[pick(5)]);
        for (auto& b : out) b = byte();
        return out;
    }
};

const char* const kNames[] = {"c0", "c1", "c2", "__set0", "__set1", "web"};

halvorn::RulesetExpr exprOf(Input& in) {
    static const char* const kKinds[] = {"meta",   "ct",        "payload", "cmp",
                                         "range",  "lookup",    "bitwise", "counter",
                                         "reject", "immediate", "log"};
    static const std::uint32_t kRegisters[] = {NFT_REG_VERDICT, NFT_REG_1,    NFT_REG_2,
                                               NFT_REG32_00,    NFT_REG32_01, 40};
    static const std::int32_t kVerdicts[] = {NF_ACCEPT, NF_DROP,  NFT_RETURN,
                                             NFT_JUMP,  NFT_GOTO, NFT_CONTINUE};
    halvorn::RulesetExpr x;
    x.name = kKinds[in.pick(11)];
    if (in.pick(2) == 0) x.sreg = kRegisters[in.pick(6)];
    if (in.pick(2) == 0) x.dreg = kRegisters[in.pick(6)];
    x.key = in.pick(24);
    x.base = in.pick(3);
    x.offset = in.pick(16);
    x.length = in.pick(6);
    x.op = in.pick(7);
    x.data = in.blob();
    x.dataTo = in.blob();
    x.set = kNames[in.pick(6)];
    x.flags = in.pick(3);
    if (in.pick(2) == 0) x.verdict = kVerdicts[in.pick(6)];
    x.chain = kNames[in.pick(3)];
    return x;
}

halvorn::Ruleset rulesetOf(Input& in) {
    static const std::uint8_t kFamilies[] = {NFPROTO_INET, NFPROTO_IPV4, NFPROTO_IPV6,
                                             NFPROTO_BRIDGE};
    halvorn::Ruleset ruleset;
    for (int s = 3; s < 6; ++s) {
        static const std::uint32_t kFlags[] = {NFT_SET_ANONYMOUS | NFT_SET_INTERVAL,
                                               NFT_SET_ANONYMOUS, 0,
                                               NFT_SET_ANONYMOUS | NFT_SET_MAP};
        halvorn::RulesetSet set{kFamilies[in.pick(3)], "t", kNames[s], kFlags[in.pick(4)], 2,
                                in.pick(4) != 0,       {}};
        for (std::uint32_t e = in.pick(8); e > 0; --e)
            set.elements.push_back(
                {in.blob(), in.pick(4) == 0 ? in.blob() : std::vector<std::uint8_t>{}, in.pick(2)});
        ruleset.sets.push_back(set);
    }
    for (std::uint32_t c = 0, chains = 1 + in.pick(4); c < chains; ++c) {
        halvorn::RulesetChain chain;
        chain.family = kFamilies[in.pick(4)];
        chain.table = in.pick(4) == 0 ? "halvorn" : "t";
        chain.name = kNames[c % 3];
        if (in.pick(3) != 0) chain.hook = in.pick(6);
        chain.type = in.pick(4) == 0 ? "nat" : "filter";
        if (in.pick(2) == 0) chain.policy = in.pick(2) == 0 ? NF_DROP : NF_ACCEPT;
        for (std::uint32_t r = in.pick(8); r > 0; --r) {
            halvorn::RulesetRule rule;
            for (std::uint32_t e = in.pick(8); e > 0; --e) rule.exprs.push_back(exprOf(in));
            chain.rules.push_back(std::move(rule));
        }
        ruleset.chains.push_back(std::move(chain));
    }
    return ruleset;
}

halvorn::KernelTable translating(halvorn::Table table) {
    halvorn::KernelTable t;
    t.table = table;
    t.inRedirect.fixed.push_back({22, 22, 2222});
    t.inRedirect.fixed.push_back({8080, 8089, 80});
    t.outRedirect.fixed.push_back({5000, 5009, 80});
    t.outDnat.fixed.push_back({7000, 7000, 22});
    halvorn::ForwardElement forward;
    forward.first = forward.last = 8443;
    forward.target.bytes = {198, 18, 2, 2};
    forward.min = forward.max = 443;
    t.inForward.push_back(forward);
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Aligned as a datagram read into a buffer of its own is.
    std::vector<std::byte> datagram(size);
    if (size > 0) std::memcpy(datagram.data(), data, size);
    const std::uint32_t sequence =
        size >= sizeof(nlmsghdr) ? reinterpret_cast<const nlmsghdr*>(datagram.data())->nlmsg_seq
                                 : 0;
    halvorn::DumpAnswers answers(0, sequence);
    const std::byte* const end = datagram.data() + datagram.size();
    answers.read(datagram, [end](const nlmsghdr* message) {
        const auto* at = reinterpret_cast<const std::byte*>(message);
        if (message->nlmsg_len < sizeof(nlmsghdr) || at + message->nlmsg_len > end) std::abort();
    });

    Input in{data, size};
    const halvorn::Ruleset ruleset = rulesetOf(in);
    const std::vector<halvorn::ChainVerdict> chains =
        halvorn::verdictsOf(halvorn::adviceChainsOf(ruleset, 1));
    for (const halvorn::ChainVerdict& chain : chains) {
        for (const auto& ports : chain.acceptedPorts) {
            for (std::size_t i = 0; i < ports.size(); ++i) {
                if (ports[i].first > ports[i].second) std::abort();
                if (i > 0 && ports[i].first <= ports[i - 1].second + 1u) std::abort();
            }
        }
    }
    const std::vector<halvorn::Blocker> blockers = halvorn::findBlockers(
        chains, {translating(halvorn::Table::Tcp), translating(halvorn::Table::Udp)}, {});
    for (const halvorn::Blocker& b : blockers) {
        for (const auto& [first, last] : b.ports) {
            if (first > last) std::abort();
        }
    }
    return 0;
}
