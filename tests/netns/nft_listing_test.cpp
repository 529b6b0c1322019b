// What nft itself makes of halvornd's table: `nft list ruleset` and its JSON
// form show every rule whole, with nothing on stderr, and a rule set saved
// with either and loaded back by `nft -f` (halvornd stopped first, so that
// nothing puts its own rules back) sends real connections where halvornd's
// rules sent them. Rules applied through the core, connections made with
// netns_probe between two namespaces. They need root; elsewhere they skip.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/apply.h"
#include "driver/channel_unix.h"
#include "netns_support.h"
#include "rules/rule_set.h"
#include "rules/target_address.h"
#include "support/processes.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"

namespace kestrun::testing {
namespace {

const std::string kProbe = NETNS_PROBE_PATH;

// Rules of every form the maps take: a port, a range onto one port, shifted
// incoming ranges up (TCP) and down (UDP), a reflected shifted outgoing
// range, an outgoing shifted range to the remote, a reflection that keeps
// the port.
rules::RuleSet mapRules() {
    rules::RuleSet set;
    for (const rules::ForwardingRule& r : {
             rule({.first = 8080, .last = 8080, .to = 80, .id = 1}),
             rule({.first = 8443, .last = 8444, .to = 443, .id = 2}),
             rule({.first = 9000, .last = 9099, .to = 9500, .single = false, .id = 3}),
             rule({.tcp = false, .first = 1000, .last = 1099, .to = 100, .single = false, .id = 4}),
             rule({.outgoing = true,
             .first = 5000,
             .last = 5009,
             .to = 6000,
             .single = false,
             .reflection = true,
             .id = 5}),
             rule({.tcp = false,
             .outgoing = true,
             .first = 27015,
             .last = 27016,
             .to = 28015,
             .single = false,
             .id = 6}),
             rule({.outgoing = true,
             .first = 4000,
             .last = 4001,
             .to = 4000,
             .single = false,
             .reflection = true,
             .id = 7}),
         })
        set.append(r);
    return set;
}

// Besides those, rules that send connections to another computer: one port,
// a shifted range, and an outgoing one to an IPv6 address. No connection is
// made to them; only their listing counts.
rules::RuleSet withForwards() {
    rules::RuleSet set = mapRules();
    set.append(rule({.first = 3000, .last = 3000, .to = 30, .id = 8}),
               rules::parseTargetAddress("198.18.5.5"));
    set.append(rule({.first = 3100, .last = 3199, .to = 3200, .single = false, .id = 9}),
               rules::parseTargetAddress("198.18.5.5"));
    set.append(
        rule({.tcp = false, .outgoing = true, .first = 3300, .last = 3300, .to = 33, .id = 10}),
        rules::parseTargetAddress("2001:2:0:5::5"));
    return set;
}

struct Connection {
    bool tcp = true;
    bool outgoing = false;
    std::uint16_t port = 0;
    bool ipv6 = false;
    const char* lands = "";  // "host 80", "remote 28015"

    std::string text() const {
        return std::string(tcp ? "tcp " : "udp ") + (outgoing ? "outgoing " : "incoming ") +
               std::to_string(port) + (ipv6 ? " (IPv6)" : "");
    }
};

// Sampled ports of each of mapRules()'s rules, at both ends and inside, and
// just outside them.
const std::vector<Connection> kConnections = {
    {true, false, 8080, false, "host 80"},       {true, false, 8081, false, "host 8081"},
    {true, false, 8444, false, "host 443"},      {true, false, 9000, false, "host 9500"},
    {true, false, 9042, false, "host 9542"},     {true, false, 9099, false, "host 9599"},
    {true, false, 9100, false, "host 9100"},     {true, false, 9042, true, "host 9542"},
    {false, false, 1000, false, "host 100"},     {false, false, 1099, false, "host 199"},
    {false, false, 1100, false, "host 1100"},    {true, true, 5000, false, "host 6000"},
    {true, true, 5009, false, "host 6009"},      {true, true, 5010, false, "remote 5010"},
    {true, true, 5003, true, "host 6003"},       {false, true, 27015, false, "remote 28015"},
    {false, true, 27016, false, "remote 28016"}, {true, true, 4001, false, "host 4001"},
};

// The rule lines of a text listing: those inside a chain, but its type line.
std::vector<std::string> ruleLines(const std::string& listing) {
    std::vector<std::string> rules;
    std::istringstream lines(listing);
    bool inChain = false;
    for (std::string line; std::getline(lines, line);) {
        line.erase(0, line.find_first_not_of('\t'));
        if (line.rfind("chain ", 0) == 0) {
            inChain = true;
        } else if (line == "}") {
            inChain = false;
        } else if (inChain && !line.empty() && line.rfind("type ", 0) != 0) {
            rules.push_back(line);
        }
    }
    return rules;
}

bool hasStatement(const std::string& rule) {
    for (const char* statement :
         {"redirect", "dnat", "masquerade", "accept", "drop", "log", "ct mark set", "update @"}) {
        if (rule.find(statement) != std::string::npos) return true;
    }
    return false;
}

// The rules of a JSON listing, one string each.
std::vector<std::string> jsonRules(const std::string& listing) {
    std::vector<std::string> rules;
    const std::string start = "{\"rule\": {";
    for (std::size_t at = listing.find(start); at != std::string::npos;) {
        const std::size_t next = listing.find(start, at + 1);
        rules.push_back(listing.substr(at, next == std::string::npos ? next : next - at));
        at = next;
    }
    return rules;
}

class NftListing : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
        namespaces_ = std::make_unique<NamespacePair>();
        ASSERT_TRUE(namespaces_->made());
        daemon_ =
            std::make_unique<NftDaemon>(namespaces_->host(), deviceDir_.path(), stateDir_.path());
        ASSERT_TRUE(daemon_->up());
    }

    void TearDown() override {
        listeners_.clear();
        daemon_.reset();
    }

    void apply(const rules::RuleSet& rules) {
        driver::UnixDeviceChannel channel(deviceDir_.path());
        driver::DriverDevice device(channel);
        device.open();
        driver::NoMonitor monitor;
        ASSERT_EQ(driver::applyRules(rules, {}, device, monitor).result,
                  driver::ApplyResult::Applied);
    }

    ProgramResult nft(std::vector<std::string> args) {
        args.insert(args.begin(), nftTool());
        return runProgram(inNamespace(namespaces_->host(), args));
    }

    // `nft list ruleset`, or its JSON form; nothing may be written to stderr.
    std::string listing(bool json) {
        const ProgramResult r = json ? nft({"-j", "list", "ruleset"}) : nft({"list", "ruleset"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "") << (json ? "nft -j list ruleset" : "nft list ruleset");
        return r.out;
    }

    // Both namespaces answer on every port the connections land on.
    void listen() {
        std::set<std::uint16_t> ports;
        for (const Connection& c : kConnections) {
            const std::string lands = c.lands;
            ports.insert(static_cast<std::uint16_t>(std::stoi(lands.substr(lands.find(' ') + 1))));
        }
        for (const auto& [ns, name] : {std::pair{&namespaces_->host(), "host"},
                                       std::pair{&namespaces_->remote(), "remote"}}) {
            std::vector<std::string> argv{kProbe, "listen", name};
            for (const std::uint16_t port : ports) argv.push_back(std::to_string(port));
            auto program = std::make_unique<RunningProgram>(inNamespace(*ns, argv));
            ASSERT_TRUE(program->waitForOutput("ready\n")) << program->err();
            listeners_.push_back(std::move(program));
        }
    }

    // Outgoing connections start on the host for the remote's address,
    // incoming ones on the remote for the host's.
    void expectEveryConnectionLands() {
        for (const Connection& c : kConnections) {
            const std::string& from = c.outgoing ? namespaces_->host() : namespaces_->remote();
            const char* to = c.outgoing ? (c.ipv6 ? kRemoteAddress6 : kRemoteAddress)
                                        : (c.ipv6 ? kHostAddress6 : kHostAddress);
            const ProgramResult r = runProgram(inNamespace(
                from, {kProbe, "ask", c.tcp ? "tcp" : "udp", to, std::to_string(c.port)}));
            EXPECT_EQ(r.out, std::string(c.lands) + "\n") << c.text();
        }
    }

    std::unique_ptr<NamespacePair> namespaces_;
    TempDir deviceDir_, stateDir_, files_;
    std::unique_ptr<NftDaemon> daemon_;
    std::vector<std::unique_ptr<RunningProgram>> listeners_;
};

TEST_F(NftListing, ShowsEveryRuleWithItsStatement) {
    apply(withForwards());
    const std::vector<std::string> rules = ruleLines(listing(false));
    for (const std::string& rule : rules) EXPECT_TRUE(hasStatement(rule)) << rule;
    // The maps' rules, each with its map, and the rules that send
    // connections to the other computer, each with its address.
    for (const std::string map : {"tcp_in_redirect", "tcp_in_redirect_port", "udp_in_redirect_port",
                                  "tcp_out_redirect_port", "udp_out_dnat_port", "tcp_out_same"}) {
        int found = 0;
        for (const std::string& rule : rules)
            found += (rule + " ").find("@" + map + " ") != std::string::npos;
        EXPECT_EQ(found, 1) << map;
    }
    int forwards = 0;
    for (const std::string& rule : rules) {
        forwards += rule.find("dnat ip to 198.18.5.5:") != std::string::npos ||
                    rule.find("dnat ip6 to [2001:2:0:5::5]:") != std::string::npos;
    }
    EXPECT_GE(forwards, 3);

    const std::vector<std::string> json = jsonRules(listing(true));
    EXPECT_EQ(json.size(), rules.size());
    for (const std::string& rule : json) {
        bool stated = false;
        for (const char* key : {"\"redirect\"", "\"dnat\"", "\"masquerade\"", "\"accept\"",
                                "\"drop\"", "\"log\"", "\"mangle\"", "\"set\""})
            stated = stated || rule.find(key) != std::string::npos;
        EXPECT_TRUE(stated) << rule;
    }
}

// A plain map, sized for every port, costs the kernel its hash table while
// it exists: it exists only while it holds elements, also after a restart
// and a change to a rule set without shifted ranges.
TEST_F(NftListing, APlainMapExistsOnlyWhileItHoldsElements) {
    const auto portMaps = [&]() {
        std::set<std::string> maps;
        std::istringstream lines(listing(false));
        for (std::string line; std::getline(lines, line);) {
            line.erase(0, line.find_first_not_of('\t'));
            if (line.rfind("map ", 0) == 0 && line.find("_port ") != std::string::npos)
                maps.insert(line.substr(4, line.find(' ', 4) - 4));
        }
        return maps;
    };
    rules::RuleSet one;
    one.append(rule({.first = 9000, .last = 9099, .to = 9500, .single = false, .id = 1}));
    rules::RuleSet fixed;
    fixed.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));

    apply(mapRules());
    EXPECT_EQ(portMaps(), (std::set<std::string>{"tcp_in_redirect_port", "tcp_out_redirect_port",
                                                 "udp_in_redirect_port", "udp_out_dnat_port"}));
    apply(one);
    EXPECT_EQ(portMaps(), (std::set<std::string>{"tcp_in_redirect_port"}));
    // A new daemon on the same state folder starts from what it stored.
    ASSERT_EQ(daemon_->stop(), 0);
    daemon_ = std::make_unique<NftDaemon>(namespaces_->host(), deviceDir_.path(), stateDir_.path());
    ASSERT_TRUE(daemon_->up());
    EXPECT_EQ(portMaps(), (std::set<std::string>{"tcp_in_redirect_port"}));
    apply(fixed);
    EXPECT_EQ(portMaps(), std::set<std::string>{});
    apply(rules::RuleSet{});
    EXPECT_EQ(portMaps(), std::set<std::string>{});
}

TEST_F(NftListing, ARuleSetSavedAndLoadedBackByNftSendsConnectionsAlike) {
    apply(mapRules());
    ASSERT_NO_FATAL_FAILURE(listen());
    expectEveryConnectionLands();
    ASSERT_EQ(daemon_->stop(), 0);
    const std::string original = withoutCounts(listing(false));
    ASSERT_NE(original.find("table inet halvorn"), std::string::npos);

    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "nft -j" : "nft");
        const std::string file = (files_.path() / (json ? "saved.json" : "saved.nft")).string();
        std::ofstream(file) << listing(json);
        ASSERT_EQ(nft({"flush", "ruleset"}).exitCode, 0);
        const ProgramResult loaded = json ? nft({"-j", "-f", file}) : nft({"-f", file});
        ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
        EXPECT_EQ(loaded.err, "");
        EXPECT_EQ(withoutCounts(listing(false)), original);
        expectEveryConnectionLands();
    }
}

}  // namespace
}  // namespace kestrun::testing
