// The other firewalls' chains as halvornd reads them over netlink, against
// what the tests' own reader of nft's listing makes of `nft list ruleset` of
// the same namespace: for each ruleset below, loaded with nft into a
// namespace the test makes, both give the same chains, in the same order,
// and those the case expects. They need root; elsewhere they skip with the
// reason.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvorn/kernel/ruleset_advice.h"
#include "halvorn/kernel/ruleset_rules.h"
#include "netns_support.h"
#include "support/nft_listing_text.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace kestrun::testing {
namespace {

// "inet host_fw input: input, policy drop; translated, loopback; tcp 22,
// 80-81; udp 53"
std::string describe(const halvorn::ChainVerdict& c) {
    // The result is one line per chain that both readers' output and the expectations are compared
    // as, so any change to its wording or spacing must be matched in the strings of cases().
    std::ostringstream out;
    // Only ip and ip6 are told apart here. Any other family value prints as "inet", so a chain of
    // an unexpected family would show up under that word.
    const char* family = c.family == halvorn::kFamilyIpv4   ? "ip"
                         : c.family == halvorn::kFamilyIpv6 ? "ip6"
                                                            : "inet";
    // The last branch is a catch-all too: a hook that is not input, forward or output is written
    // as postrouting.
    const char* hook = c.hook == halvorn::kHookInput     ? "input"
                       : c.hook == halvorn::kHookForward ? "forward"
                       : c.hook == halvorn::kHookOutput  ? "output"
                                                         : "postrouting";
    // An empty drops text means the chain lets through what its rules do not decide. Otherwise the
    // text itself, such as "policy drop" or "a final reject", is printed as it stands.
    out << family << " " << c.table << " " << c.chain << ": " << hook << ", "
        << (c.drops.empty() ? "drops nothing" : c.drops);
    // The part and its semicolon appear only when a flag is set: both give "; translated,
    // loopback", one alone gives "; loopback", and neither leaves nothing behind.
    if (c.acceptsTranslated || c.acceptsLoopback) {
        out << ";";
        if (c.acceptsTranslated) out << " translated";
        if (c.acceptsTranslated && c.acceptsLoopback) out << ",";
        if (c.acceptsLoopback) out << " loopback";
    }
    // acceptedPorts is indexed by protocol, 0 for tcp and 1 for udp, which also fixes tcp before
    // udp in the line.
    for (const int p : {0, 1}) {
        const auto& ports = c.acceptedPorts[static_cast<std::size_t>(p)];
        // A protocol with no accepted ports is left out entirely, so a missing "udp" in an
        // expectation asserts that no udp port was found.
        if (ports.empty()) continue;
        out << "; " << (p == 0 ? "tcp" : "udp");
        for (std::size_t i = 0; i < ports.size(); ++i) {
            out << (i == 0 ? " " : ",") << ports[i].first;
            // Ranges are inclusive pairs, and a single port is a pair of equal ends: {22,22} and
            // {80,81} print as "22,80-81". Ranges are neither sorted nor merged here, so the
            // expectations also check that the readers did both.
            if (ports[i].second != ports[i].first) out << "-" << ports[i].second;
        }
    }
    return out.str();
}

// The order is kept and nothing is dropped, so comparing two of these lists also compares the
// order and number of the chains.
std::vector<std::string> described(const std::vector<halvorn::ChainVerdict>& chains) {
    std::vector<std::string> out;
    for (const auto& c : chains) out.push_back(describe(c));
    return out;
}

// One ruleset and what must be read from it.
struct RulesetCase {
    const char* name;
    const char* ruleset;  // for nft -f, after a flush
    // The lines describe() should give, in the order the chains are read. Chains without a listed
    // hook, such as jump targets, get no line of their own.
    std::vector<std::string> chains;
};

// Each case's tables are named apart, so that all of them load together.
const std::vector<RulesetCase>& cases() {
    // The zone firewall shows how a line comes about. Both gotos lead to zone_public, whose ports
    // are counted once, and its end returns to zone_in, where the reject follows. A "th dport"
    // match without a protocol counts for tcp and udp alike, so 1000-2000 is in both lists, and
    // the neighbours 67 and 68 join into 67-68.
    static const std::vector<RulesetCase> all = {
        {"a host firewall: policy drop, loopback and a few ports",
         R"(table inet host_fw {
	chain input {
		type filter hook input priority filter; policy drop;
		ct state established,related accept
		ct state invalid drop
		iif "lo" accept
		tcp dport { 80, 443 } accept
		tcp dport 22 counter accept comment "ssh"
		meta l4proto udp udp dport 53 accept
		counter comment "the rest"
	}
}
)",
         {"inet host_fw input: input, policy drop; loopback; tcp 22,80,443; udp 53"}},
        {"a zone firewall: a final reject after jumps and gotos",
         R"(table inet zone_fw {
	chain zone_in {
		type filter hook input priority filter + 10; policy accept;
		ct state { established, related } accept
		ct status dnat accept
		iifname "lo" accept
		jump zone_dispatch
		reject with icmpx admin-prohibited
	}
	chain zone_dispatch {
		iifname "veth-k" goto zone_public
		goto zone_public
	}
	chain zone_public {
		tcp dport { 22, 8000-8010 } accept
		th dport 1000-2000 accept
		meta l4proto { tcp, udp } th dport 5353 accept
		udp dport { 67, 68 } accept
	}
	chain zone_forward {
		type filter hook forward priority filter + 10; policy drop;
		ct state established,related accept
		tcp dport 80 accept
		counter packets 0 bytes 0 drop
	}
}
)",
         {"inet zone_fw zone_in: input, a final reject; translated, loopback; tcp "
          "22,1000-2000,5353,8000-8010; udp 67-68,1000-2000,5353",
          "inet zone_fw zone_forward: forward, a final drop; tcp 80"}},
        {"a container engine: ip forward with a chain that returns",
         R"(table ip engine {
	chain ENGINE-USER {
		return
	}
	chain FORWARD {
		type filter hook forward priority filter; policy drop;
		jump ENGINE-USER
		iifname "br0" accept
		ip protocol tcp tcp dport 8443 accept
		ct state new accept
	}
	chain PREROUTING {
		type nat hook prerouting priority dstnat; policy accept;
	}
}
)",
         {"ip engine FORWARD: forward, policy drop; tcp 8443"}},
        {"outgoing: output, postrouting and ip6",
         R"(table ip6 out6 {
	chain output {
		type filter hook output priority filter; policy drop;
		oif "lo" accept
		ip6 nexthdr tcp tcp dport 443 accept
		udp dport 123 accept
	}
	chain post {
		type filter hook postrouting priority filter; policy drop;
		oifname { "lo", "veth-k" } accept
		oif "lo" accept
	}
}
table inet out_mixed {
	chain post {
		type filter hook postrouting priority filter; policy accept;
		oifname "veth-k" drop
		meta nfproto ipv4 ip protocol udp udp dport 9000-9100 accept
		meta nfproto ipv6 tcp dport 9200 accept
	}
	chain pre {
		type filter hook prerouting priority filter; policy drop;
	}
}
)",
         {"ip6 out6 output: output, policy drop; tcp 443; udp 123",
          "ip6 out6 post: postrouting, policy drop; loopback",
          "inet out_mixed post: postrouting, drops nothing; tcp 9200; udp 9000-9100"}},
        {"what the advice does not understand accepts nothing",
         R"(table inet unknown_fw {
	set web {
		type inet_service
		elements = { 80, 443 }
	}
	chain input {
		type filter hook input priority filter; policy drop;
		ip saddr 198.18.0.0/15 accept
		tcp dport != 22 accept
		tcp dport >= 1000 accept
		iifname "veth-k" tcp dport 81 accept
		iif != "lo" accept
		iifname "lo*" accept
		tcp dport @web accept
		ct status snat accept
		ct state established,related ct status dnat accept
		meta mark 0x1 accept
		limit rate 10/second accept
		log prefix "in " accept
		tcp flags syn tcp dport 82 accept
		tcp dport vmap { 83 : accept }
		tcp sport 84 accept
		tcp dport 85 drop
		ct state new,established tcp dport 86 accept
		udp dport != { 87, 88 } accept
	}
}
)",
         {"inet unknown_fw input: input, policy drop; tcp 86"}},
        {"unconditional verdicts end the walk, jumps as deep as it follows",
         R"(table ip final_fw {
	chain INPUT {
		type filter hook input priority filter; policy accept;
		tcp dport 9 accept
		counter drop
		tcp dport 10 accept
	}
	chain FORWARD {
		type filter hook forward priority filter; policy drop;
		accept
	}
	chain OUTPUT {
		type filter hook output priority filter; policy accept;
		jump final_deny
		tcp dport 11 accept
	}
	chain final_deny {
		udp dport 12 accept
		reject
	}
}
table ip6 deep_fw {
	chain input {
		type filter hook input priority filter; policy drop;
		jump deep1
	}
	chain deep1 {
		tcp dport 101 accept
		jump deep2
	}
	chain deep2 {
		tcp dport 102 accept
		jump deep3
	}
	chain deep3 {
		tcp dport 103 accept
		jump deep4
	}
	chain deep4 {
		tcp dport 104 accept
		jump deep5
	}
	chain deep5 {
		tcp dport 105 accept
		jump deep6
	}
	chain deep6 {
		tcp dport 106 accept
		jump deep7
	}
	chain deep7 {
		tcp dport 107 accept
		jump deep8
	}
	chain deep8 {
		tcp dport 108 accept
		jump deep9
	}
	chain deep9 {
		tcp dport 109 accept
		drop
	}
}
)",
         {"ip final_fw INPUT: input, a final drop; tcp 9",
          "ip final_fw FORWARD: forward, drops nothing",
          "ip final_fw OUTPUT: output, a final reject; udp 12",
          "ip6 deep_fw input: input, policy drop; tcp 101-108"}},
        {"halvornd's own tables and other families are left out",
         R"(table inet halvorn {
	chain forward {
		type filter hook forward priority filter; policy accept;
		meta nfproto ipv4 drop
	}
}
table inet halvorn_watch {
	chain input {
		type filter hook input priority filter; policy drop;
	}
}
table inet halvorn_counts {
	chain count {
		type filter hook postrouting priority filter; policy drop;
	}
}
table ip halvorn {
	chain input {
		type filter hook input priority filter; policy drop;
	}
}
table bridge br_fw {
	chain forward {
		type filter hook forward priority filter; policy drop;
	}
}
table arp arp_fw {
	chain input {
		type filter hook input priority filter; policy drop;
	}
}
)",
         {"ip halvorn input: input, policy drop"}},
    };
    // The deep_fw case pins the depth limit: input's jump to deep1 is the first and deep8 is the
    // eighth, so ports 101-108 are found. The ninth jump is not followed, so 109 is absent and the
    // drop in deep9 does not turn "policy drop" into "a final drop".
    return all;
}

class RulesetReader : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp keeps the test body from running, so the tests can
        // use namespaces_ without checking it for null.
        if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
        namespaces_ = std::make_unique<NamespacePair>();
        ASSERT_TRUE(namespaces_->made());
    }

    // Loads the ruleset in place of what the namespace held.
    void load(const std::string& ruleset) {
        // The name is fixed and each load overwrites the file. The test with the changing ruleset
        // loads this same path again, so the two must stay in step.
        const auto script = files_.path() / "ruleset.nft";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before nft opens it. The flush stands in the same file as the tables, so nft
        // commits both as one transaction.
        std::ofstream(script) << "flush ruleset\n" << ruleset;
        const ProgramResult loaded =
            runProgram(inNamespace(namespaces_->host(), {nftTool(), "-f", script.string()}));
        ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
    }

    std::string listing() {
        const ProgramResult listed =
            runProgram(inNamespace(namespaces_->host(), {nftTool(), "list", "ruleset"}));
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions that return void.
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        return listed.out;
    }

    std::vector<std::string> overNetlink() {
        // A netlink socket belongs to the network namespace its thread is in when it is opened, so
        // this object has to be in place before the read and stay until it is done.
        ThreadInNamespace inside(namespaces_->host());
        EXPECT_TRUE(inside.entered());
        const auto read = halvorn::readOtherChains();
        EXPECT_TRUE(read.ok()) << read.status().message();
        // A failed read gives a list that matches no expectation. An empty list would pass for a
        // ruleset without chains.
        return read.ok() ? described(read.value()) : std::vector<std::string>{"not read"};
    }

    std::unique_ptr<NamespacePair> namespaces_;
    TempDir files_;
};

TEST_F(RulesetReader, NetlinkAndTheListingGiveTheSameChains) {
    for (const RulesetCase& c : cases()) {
        SCOPED_TRACE(c.name);
        load(c.ruleset);
        const std::string text = listing();
        // Each reader is held against the expectation rather than against the other, so a failure
        // tells which of the two is wrong, and a mistake they share is caught as well.
        EXPECT_EQ(described(halvorn::readChains(text)), c.chains) << text;
        EXPECT_EQ(overNetlink(), c.chains) << text;
    }
}

TEST_F(RulesetReader, AllTheCasesAtOnceReadAlike) {
    // Every table side by side: jumps stay in their table, and the order is
    // the kernel's.
    std::string all;
    // The cases carry no flush of their own, so they can be joined as they are; load() puts a
    // single one in front of them.
    for (const RulesetCase& c : cases()) all += c.ruleset;
    load(all);
    const std::string text = listing();
    const std::vector<std::string> fromText = described(halvorn::readChains(text));
    // Guards against two empty or cut-off lists agreeing with each other. The cases expect 13
    // chains between them.
    EXPECT_GT(fromText.size(), 10u);
    EXPECT_EQ(overNetlink(), fromText) << text;
}

TEST_F(RulesetReader, AReadWhileTheRulesetChangesIsWholeOrRefused) {
    // Another program replaces its table over and over while halvornd
    // reads: each read sees the table whole or not at all, or says that the
    // ruleset kept changing.
    load(R"(table ip churn {
	chain INPUT {
		type filter hook input priority filter; policy drop;
		tcp dport 1 accept
		tcp dport 2 accept
	}
}
)");
    // The two single ports are neighbours and join into 1-2. A read that caught only one of the
    // rules would say "tcp 1" or "tcp 2" and match none of the permitted outcomes.
    const std::string whole = "ip churn INPUT: input, policy drop; tcp 1-2";
    std::atomic<bool> done{false};
    // Only the reader thread writes this, and the test looks at it after the join, so it needs no
    // lock.
    std::vector<std::string> outcomes;
    // The reads get a thread of their own so that they overlap with the changes below. A failed
    // ASSERT in here leaves only this lambda, and the test then stops at the check for empty
    // outcomes.
    std::thread reader([&] {
        ThreadInNamespace inside(namespaces_->host());
        ASSERT_TRUE(inside.entered());
        // Ends at whichever comes first, 200 reads or the end of the changes.
        for (int i = 0; i < 200 && !done; ++i) {
            const auto read = halvorn::readOtherChains();
            if (!read.ok()) {
                // The message is kept as an outcome, so a read that fails for another reason than
                // a changing ruleset fails the test below.
                outcomes.push_back(read.status().message());
                continue;
            }
            const std::vector<std::string> chains = described(read.value());
            // "more" is not among the permitted outcomes: the namespace holds one table with one
            // chain, so a second chain would mean a read mixed from two states.
            outcomes.push_back(chains.empty() ? "none" : chains.size() == 1 ? chains[0] : "more");
        }
    });
    const auto gone = files_.path() / "delete.nft";
    std::ofstream(gone) << "delete table ip churn\n";
    // The delete needs the table to exist, so each round ends by loading it again for the next
    // one.
    for (int i = 0; i < 40; ++i) {
        // Gone, then back, each a transaction of its own.
        runProgram(inNamespace(namespaces_->host(), {nftTool(), "-f", gone.string()}));
        runProgram(inNamespace(namespaces_->host(),
                               {nftTool(), "-f", (files_.path() / "ruleset.nft").string()}));
    }
    // Set before the join, so the reader stops after its current read instead of going through
    // what is left of its 200.
    done = true;
    reader.join();
    // Without any outcome the loop below would check nothing and the test would pass.
    ASSERT_FALSE(outcomes.empty());
    for (const std::string& outcome : outcomes) {
        EXPECT_TRUE(outcome == whole || outcome == "none" ||
                    outcome == "the ruleset changed while it was read")
            << outcome;
    }
}

TEST_F(RulesetReader, AnEmptyRulesetHasNoChains) {
    // Leaves the script with the flush alone. Reading an empty ruleset has to succeed with no
    // chains, since an error would come back as "not read".
    load("");
    EXPECT_EQ(overNetlink(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrun::testing
