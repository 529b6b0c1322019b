// Which other firewalls' chains may drop the rules' connections, read from
// listings as nft writes them (each fixture was loaded into a kernel and
// listed back) by the tests' reader of the listing, which the daemon's
// netlink reader agrees with (tests/netns/ruleset_reader_test.cpp), and the
// advice query's bytes.

#include "halvorn/kernel/ruleset_advice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/le_bytes.h"
#include "support/nft_listing_text.h"
#include "support/temp_dir.h"

namespace halvorn {
namespace {

using kestrun::testing::TempDir;
using Ranges = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

// A host firewall's default: policy drop, only ssh let in.
constexpr const char* kHostFirewall = R"(table inet host_fw {
	chain input {
		type filter hook input priority filter; policy drop;
		ct state established,related accept
		iif "lo" accept
		tcp dport 22 accept
		counter packets 0 bytes 0 comment "the rest"
	}
}
)";

// A container engine's: its forward chain drops, its nat chains are its own.
constexpr const char* kEngine = R"(table ip engine {
	chain FORWARD {
		type filter hook forward priority filter; policy drop;
		jump ENGINE-USER
		iifname "br0" accept
	}

	chain ENGINE-USER {
		return
	}

	chain PREROUTING {
		type nat hook prerouting priority dstnat; policy accept;
	}
}
)";

// A zone firewall's: policy accept, and a reject at the end of the input
// chain after the zones' own ports; its forward chain drops.
constexpr const char* kZone = R"(table inet zone {
	chain filter_INPUT {
		type filter hook input priority filter + 10; policy accept;
		ct state { established, related } accept
		jump filter_INPUT_ZONES
		reject with icmpx admin-prohibited
	}

	chain filter_INPUT_ZONES {
		iifname "eth0" goto filter_IN_public
		goto filter_IN_public
	}

	chain filter_IN_public {
		tcp dport { 22, 8000-8010 } accept
	}

	chain filter_FORWARD {
		type filter hook forward priority filter + 10; policy drop;
		ct state established,related accept
		tcp dport 80 accept
	}
}
)";

// Incoming TCP 8080 to 80, 9000-9009 to 8000-8009 (which the zone lets in)
// and 8443 to another computer's 443.
KernelTable incomingTcp() {
    KernelTable table;
    table.table = Table::Tcp;
    table.inRedirect.fixed.push_back({8080, 8080, 80});
    for (std::uint16_t p = 9000; p <= 9009; ++p)
        table.inRedirect.ports.push_back({p, static_cast<std::uint16_t>(p - 1000)});
    ForwardElement forward;
    forward.first = forward.last = 8443;
    forward.target.bytes = {198, 18, 2, 2};
    forward.min = forward.max = 443;
    table.inForward.push_back(forward);
    return table;
}

// The zone table as zone firewalls write it for their own forwards: each
// chain accepts what a NAT translated, right after what is established.
std::string withDnatAccept(std::string listing) {
    for (const std::string after :
         {"ct state { established, related } accept\n", "ct state established,related accept\n"})
        listing.insert(listing.find(after) + after.size(), "\t\tct status dnat accept\n");
    return listing;
}

struct Case {
    const char* name;
    std::string listing;
    std::vector<Blocker> blockers;
};

TEST(RulesetAdvice, NamesTheChainsThatMayDropTranslatedConnections) {
    const std::vector<Case> cases = {
        {"host firewall",
         kHostFirewall,
         {{1, kHookInput, Table::Tcp, "host_fw", "input", "policy drop",
           Ranges{{8080, 8080}, {9000, 9009}}}}},
        {"container engine",
         kEngine,
         {{2, kHookForward, Table::Tcp, "engine", "FORWARD", "policy drop", Ranges{{8443, 8443}}}}},
        {"zone firewall",
         kZone,
         {{1, kHookInput, Table::Tcp, "zone", "filter_INPUT", "a final reject",
           Ranges{{8080, 8080}, {9011, 9011}}}}},
        {"zone firewall that accepts translated connections", withDnatAccept(kZone), {}},
        {"nothing else", "", {}},
    };
    // The zone lets 8000-8010 in (9000-9010 arrive there, but 9010 is no
    // rule's) and forwards port 80 only: 8443 goes to 443 and is dropped.
    std::vector<Blocker> zone = cases[2].blockers;
    zone[0].ports = {{8080, 8080}};
    zone.push_back({1, kHookForward, Table::Tcp, "zone", "filter_FORWARD", "policy drop",
                    Ranges{{8443, 8443}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Blocker> expected =
            std::string(c.name) == "zone firewall" ? zone : c.blockers;
        EXPECT_EQ(findBlockers(readChains(c.listing), {incomingTcp()}, {}), expected);
    }
}

TEST(RulesetAdvice, RulesThatMatchOnMoreThanItCanTellCoverNothing) {
    // An accept that also asks for an interface or an address may not take
    // the translated connections; a drop with conditions ends nothing.
    const std::string listing = R"(table ip f {
	chain INPUT {
		type filter hook input priority filter; policy drop;
		iifname "eth0" tcp dport 80 accept
		ip saddr 198.18.0.0/15 ct status dnat accept
		ct state established,related ct status dnat accept
		tcp dport 81 drop
		udp dport 80 accept
	}
}
)";
    const auto chains = readChains(listing);
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(chains[0].drops, "policy drop");
    EXPECT_FALSE(chains[0].acceptsTranslated);
    EXPECT_FALSE(chains[0].accepts(Table::Tcp, 80, false));
    EXPECT_TRUE(chains[0].accepts(Table::Udp, 80, false));
}

// Outgoing TCP 5000 to this computer's 80, 6000 to another computer's 443
// and 7000 to port 22 of the computer it was made to.
KernelTable outgoingTcp() {
    KernelTable table;
    table.table = Table::Tcp;
    table.outRedirect.fixed.push_back({5000, 5000, 80});
    ForwardElement forward;
    forward.first = forward.last = 6000;
    forward.target.bytes = {198, 18, 2, 2};
    forward.min = forward.max = 443;
    table.outForward.push_back(forward);
    table.outDnat.fixed.push_back({7000, 7000, 22});
    return table;
}

TEST(RulesetAdvice, OutgoingConnectionsMeetOutputPostroutingAndLoopbackInput) {
    // The loopback interface is what lets a connection this computer makes
    // to itself through: `iif "lo"` on input, `oif "lo"` on postrouting. On
    // output the interface is still the one it was routed to before its
    // translation, so `oif "lo"` there lets it through only by its port.
    const std::string listing = R"(table inet out_fw {
	chain output {
		type filter hook output priority filter; policy drop;
		ct state established,related accept
		oif "lo" accept
		tcp dport 22 accept
	}

	chain post {
		type filter hook postrouting priority filter; policy accept;
		oifname "eth9" drop
	}
}
table ip post_fw {
	chain POSTROUTING {
		type filter hook postrouting priority filter; policy drop;
		oifname { "lo", "br0" } accept
	}
}
table ip lo_less {
	chain INPUT {
		type filter hook input priority filter; policy drop;
		iifname != "lo" accept
		tcp dport 22 accept
	}
}
)";
    const std::vector<Blocker> expected = {
        {1, kHookOutput, Table::Tcp, "out_fw", "output", "policy drop",
         Ranges{{5000, 5000}, {6000, 6000}}, true},
        {2, kHookPostrouting, Table::Tcp, "post_fw", "POSTROUTING", "policy drop",
         Ranges{{6000, 6000}, {7000, 7000}}, true},
        {2, kHookInput, Table::Tcp, "lo_less", "INPUT", "policy drop", Ranges{{5000, 5000}}, true},
    };
    EXPECT_EQ(findBlockers(readChains(listing), {outgoingTcp()}, {}), expected);

    // A host firewall lets loopback in; a container engine's forward chain
    // never sees what this computer sends.
    EXPECT_EQ(findBlockers(readChains(kHostFirewall), {outgoingTcp()}, {}), std::vector<Blocker>{});
    EXPECT_EQ(findBlockers(readChains(kEngine), {outgoingTcp()}, {}), std::vector<Blocker>{});
}

TEST(RulesetAdvice, AnAcceptEarlierOrAnAcceptingPolicyDropsNothing) {
    const std::string listing = R"(table ip a {
	chain INPUT {
		type filter hook input priority filter; policy accept;
		tcp dport 9 drop
	}
}
table ip6 b {
	chain INPUT {
		type filter hook input priority filter; policy drop;
		accept
	}
}
table inet halvorn {
	chain forward {
		type filter hook forward priority filter; policy accept;
		meta nfproto ipv4 drop
	}
}
)";
    const auto chains = readChains(listing);
    ASSERT_EQ(chains.size(), 2u);  // halvornd's own table is not another firewall
    for (const ChainVerdict& chain : chains) EXPECT_EQ(chain.drops, "") << chain.table;
}

TEST(RulesetAdvice, ALegacyRulesetIsNamedForEveryTranslatedPort) {
    TempDir proc;
    std::ofstream(proc.path() / "ip_tables_names") << "filter\nnat\n";
    std::ofstream(proc.path() / "ip6_tables_names") << "filter\n";
    const std::vector<std::string> legacy = legacyIptablesTables(proc.path().string());
    EXPECT_EQ(legacy, (std::vector<std::string>{"filter", "nat"}));
    EXPECT_TRUE(legacyIptablesTables((proc.path() / "none").string()).empty());
    const std::vector<Blocker> blockers = findBlockers({}, {incomingTcp()}, legacy);
    ASSERT_EQ(blockers.size(), 1u);
    EXPECT_EQ(blockers[0].reason, "legacy ruleset");
    EXPECT_EQ(blockers[0].nftTable, "filter, nat");
    EXPECT_EQ(blockers[0].ports, (Ranges{{8080, 8080}, {8443, 8443}, {9000, 9009}}));
    EXPECT_FALSE(blockers[0].outgoing);
    const std::vector<Blocker> outgoing = findBlockers({}, {outgoingTcp()}, legacy);
    ASSERT_EQ(outgoing.size(), 1u);
    EXPECT_EQ(outgoing[0].ports, (Ranges{{5000, 5000}, {6000, 6000}, {7000, 7000}}));
    EXPECT_TRUE(outgoing[0].outgoing);
}

TEST(RulesetAdvice, TheAnswerIsCountThenEachRecordWithItsRanges) {
    const Blocker input{
        1, kHookInput, Table::Udp, "t", "in", "policy drop", Ranges{{53, 53}, {1000, 1099}}};
    const std::vector<std::uint8_t> expected = {
        1,   0, 0,   0,                   // one record
        1,   1, 17,  0,                   // inet, input, UDP, incoming
        1,   0, 't', 2,   0,   'i', 'n',  // table, chain
        11,  0, 'p', 'o', 'l', 'i', 'c', 'y',  ' ',  'd',  'r', 'o',
        'p', 2, 0,   53,  0,   53,  0,   0xE8, 0x03, 0x4B, 0x04};  // two ranges
    EXPECT_EQ(encodeBlockers({input}, false), expected);
    EXPECT_EQ(encodeBlockers({}, false), (std::vector<std::uint8_t>{0, 0, 0, 0}));

    // A client that asked for every hook also learns of the outgoing rules'
    // chains and the postrouting hook; one that did not is told of what it
    // knows, as before.
    const Blocker output{2,   kHookOutput,    Table::Tcp,     "t",
                         "o", "a final drop", Ranges{{7, 7}}, true};
    const Blocker postrouting{2,   kHookPostrouting, Table::Tcp,    "t",
                              "p", "policy drop",    Ranges{{8, 8}}};
    EXPECT_EQ(encodeBlockers({output, input, postrouting}, false), expected);
    const std::vector<std::uint8_t> all = encodeBlockers({output, input, postrouting}, true);
    ASSERT_GE(all.size(), 8u);
    EXPECT_EQ(kestrun::le::getU32(all.data()), 3u);
    EXPECT_EQ((std::vector<std::uint8_t>(all.begin() + 4, all.begin() + 8)),
              (std::vector<std::uint8_t>{2, kHookOutput, 6, 1}));
}

}  // namespace
}  // namespace halvorn
