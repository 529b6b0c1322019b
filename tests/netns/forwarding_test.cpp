// Real traffic through halvornd's nft backend, between two network namespaces
// the test makes: rules applied with kestrunctl, connections made with
// netns_probe, and the answer of each connection saying where it landed.
// They need root; elsewhere they skip with the reason.

#include <gtest/gtest.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <netinet/in.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvorn/kernel/nflog_watcher.h"
#include "netns_support.h"
#include "rules/rule_file.h"
#include "support/processes.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"

namespace kestrun::testing {
namespace {

const std::string kKestrunctl = KESTRUNCTL_PATH;
const std::string kHalvornd = HALVORND_PATH;
const std::string kProbe = NETNS_PROBE_PATH;

struct Probe {
    bool tcp = true;
    bool outgoing = false;
    std::uint16_t port = 0;
    bool ipv6 = false;

    std::string text() const {
        return std::string(tcp ? "tcp " : "udp ") + (outgoing ? "outgoing " : "incoming ") +
               std::to_string(port) + (ipv6 ? " (IPv6)" : "");
    }
};

class Forwarding : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
        namespaces_ = std::make_unique<NamespacePair>();
        ASSERT_TRUE(namespaces_->made());
    }

    void TearDown() override {
        listeners_.clear();
        daemon_.reset();
    }

    std::string writeRules(const std::vector<rules::ForwardingRule>& list) {
        rules::RuleSet set;
        for (const auto& rule : list) set.append(rule);
        const auto path = files_ / ("rules-" + std::to_string(++files) + ".Kestrun");
        EXPECT_EQ(rules::writeRuleFile(path, set), rules::WriteResult::Ok);
        return path.string();
    }

    void startDaemon(std::vector<std::string> options = {}) {
        daemon_.reset();
        daemon_ = std::make_unique<NftDaemon>(namespaces_->host(), deviceDir_.path(),
                                              stateDir_.path(), std::move(options));
    }

    ProgramResult kestrunctl(const TempDir& deviceDir, std::vector<std::string> args) {
        args.insert(args.begin(), kKestrunctl);
        return runProgram(args, {"HALVORN_DEVICE_DIR=" + deviceDir.path().string()});
    }

    void apply(const std::string& file, const TempDir& deviceDir) {
        const ProgramResult r = kestrunctl(deviceDir, {"apply", file});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(r.out, "Rules have been applied successfully!\n");
    }

    // kestrunctl apply --watch with every alert on, for three rules: incoming
    // 8080 to 80, outgoing 7000 to 70, outgoing 5000-5009 to 6000-6009 reflected.
    std::unique_ptr<RunningProgram> watchAlertingRules() {
        const std::string file = writeRules({
            rule({.first = 8080, .last = 8080, .to = 80, .id = 1}),
            rule({.outgoing = true, .first = 7000, .last = 7000, .to = 70, .id = 2}),
            rule({.outgoing = true,
                  .first = 5000,
                  .last = 5009,
                  .to = 6000,
                  .single = false,
                  .reflection = true,
                  .id = 3}),
        });
        return std::make_unique<RunningProgram>(
            std::vector<std::string>{kKestrunctl, "apply", file, "--notify",
                                     "incoming,outgoing,reflection", "--watch"},
            std::vector<std::string>{"HALVORN_DEVICE_DIR=" + deviceDir_.path().string()});
    }

    // The file in force in a sim daemon of the test's (at simDir) and in
    // halvornd's nft backend, started here.
    void applyToSimAndNft(const std::string& file, const TempDir& simDir) {
        ASSERT_NO_FATAL_FAILURE(apply(file, simDir));
        startDaemon();
        ASSERT_TRUE(daemon_->up());
        ASSERT_NO_FATAL_FAILURE(apply(file, deviceDir_));
    }

    // Both namespaces answer on every port: "host PORT" or "remote PORT".
    void listen(const std::set<std::uint16_t>& ports) {
        for (const std::string* ns : {&namespaces_->host(), &namespaces_->remote()}) {
            std::vector<std::string> argv{kProbe, "listen",
                                          ns == &namespaces_->host() ? "host" : "remote"};
            for (const std::uint16_t port : ports) argv.push_back(std::to_string(port));
            auto program = std::make_unique<RunningProgram>(inNamespace(*ns, argv));
            ASSERT_TRUE(program->waitForOutput("ready\n")) << program->err();
            listeners_.push_back(std::move(program));
        }
    }

    // Where the connection landed: "host 80", "remote 70", or "none".
    // Outgoing connections start on the host for the remote's address,
    // incoming ones on the remote for the host's.
    std::string ask(const Probe& p) {
        const std::string& from = p.outgoing ? namespaces_->host() : namespaces_->remote();
        const char* to = p.outgoing ? (p.ipv6 ? kRemoteAddress6 : kRemoteAddress)
                                    : (p.ipv6 ? kHostAddress6 : kHostAddress);
        const ProgramResult r = runProgram(
            inNamespace(from, {kProbe, "ask", p.tcp ? "tcp" : "udp", to, std::to_string(p.port)}));
        std::string answer = r.out;
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }

    bool nftTableExists() {
        return runProgram(inNamespace(namespaces_->host(),
                                      {nftTool(), "list", "table", "inet", "halvorn"}))
                   .exitCode == 0;
    }

    std::unique_ptr<NamespacePair> namespaces_;
    TempDir deviceDir_, stateDir_, files_;
    std::unique_ptr<NftDaemon> daemon_;
    std::vector<std::unique_ptr<RunningProgram>> listeners_;
    int files = 0;
};

using kestrun::testing::rule;

// What conntrack says the kernel changed of the first tracked TCP connection
// with this original destination port: the address (IS_DNAT), the port
// (IS_DPAT).
struct NatFlags {
    bool address = false;
    bool port = false;
    bool operator==(const NatFlags&) const = default;
};

std::optional<NatFlags> natOf(const std::string& ns, std::uint16_t originalPort) {
    ThreadInNamespace inside(ns);
    if (!inside.entered()) return std::nullopt;
    nfct_handle* handle = nfct_open(CONNTRACK, 0);
    if (handle == nullptr) return std::nullopt;
    struct Search {
        std::uint16_t port;
        std::optional<NatFlags> found;
    } search{originalPort, std::nullopt};
    nfct_callback_register(
        handle, NFCT_T_ALL,
        [](enum nf_conntrack_msg_type, struct nf_conntrack* ct, void* data) {
            auto* s = static_cast<Search*>(data);
            if (!s->found && nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO) == IPPROTO_TCP &&
                ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST)) == s->port) {
                s->found = NatFlags{nfct_getobjopt(ct, NFCT_GOPT_IS_DNAT) == 1,
                                    nfct_getobjopt(ct, NFCT_GOPT_IS_DPAT) == 1};
            }
            return static_cast<int>(NFCT_CB_CONTINUE);
        },
        &search);
    std::uint32_t family = AF_INET;
    nfct_query(handle, NFCT_Q_DUMP, &family);
    nfct_close(handle);
    return search.found;
}

// Rules of every shape: a single port, a port-only outgoing translation, a
// shifted range with and without reflection, UDP both ways, a range onto one
// port, a switched-off rule and an identity rule.
std::vector<rules::ForwardingRule> everyShape() {
    return {
        rule({.first = 8080, .last = 8080, .to = 80, .id = 1}),
        rule({.outgoing = true, .first = 7000, .last = 7000, .to = 70, .id = 2}),
        rule({.outgoing = true,
              .first = 5000,
              .last = 5009,
              .to = 6000,
              .single = false,
              .reflection = true,
              .id = 3}),
        rule({.outgoing = true, .first = 5100, .last = 5109, .to = 5200, .single = false, .id = 4}),
        rule({.tcp = false, .first = 5353, .last = 5353, .to = 53, .id = 5}),
        rule({.tcp = false,
              .outgoing = true,
              .first = 27015,
              .last = 27016,
              .to = 28015,
              .single = false,
              .id = 6}),
        rule({.first = 9090, .last = 9090, .to = 90, .enabled = false, .id = 7}),
        rule({.outgoing = true, .first = 7100, .last = 7100, .to = 7100, .id = 8}),
        rule({.first = 8443, .last = 8444, .to = 443, .id = 9}),
        rule({.tcp = false,
              .outgoing = true,
              .first = 4000,
              .last = 4000,
              .to = 4001,
              .reflection = true,
              .id = 10}),
    };
}

const std::vector<Probe> kConnections = {
    {true, false, 8080},      {true, false, 8081},        {true, true, 8080},
    {true, true, 7000},       {true, true, 5000},         {true, true, 5009},
    {true, true, 5010},       {true, true, 6005},         {true, true, 5100},
    {true, true, 5105},       {false, false, 5353},       {false, true, 5353},
    {false, true, 27015},     {false, true, 27016},       {true, false, 9090},
    {true, true, 7100},       {true, false, 8443},        {true, false, 8444},
    {false, true, 4000},      {true, false, 8080, true},  {true, true, 7000, true},
    {true, true, 5003, true}, {false, true, 27016, true},
};

const std::set<std::uint16_t> kPorts = {53,   70,   80,   90,    443,   4000,  4001, 5000,
                                        5003, 5009, 5010, 5100,  5105,  5200,  5205, 5353,
                                        6000, 6003, 6005, 6009,  7000,  7100,  8080, 8081,
                                        8443, 8444, 9090, 27015, 27016, 28015, 28016};

// Where the sim backend's answer puts a connection, in the probe's terms.
std::string predicted(const Probe& p, const std::string& simulated) {
    std::uint16_t port = p.port;
    const std::size_t at = simulated.find("translated to ");
    if (at != std::string::npos)
        port = static_cast<std::uint16_t>(std::stoi(simulated.substr(at + 14)));
    const bool local = !p.outgoing || simulated.find("reflected") != std::string::npos;
    return (local ? "host " : "remote ") + std::to_string(port);
}

TEST_F(Forwarding, SimAndNftAgreeOnEveryConnectionOfTheTable) {
    const std::string file = writeRules(everyShape());
    TempDir simDir;
    Daemon sim(kHalvornd, simDir.path());
    ASSERT_NO_FATAL_FAILURE(applyToSimAndNft(file, simDir));
    listen(kPorts);

    for (const Probe& p : kConnections) {
        const ProgramResult simulated = runProgram(
            {kHalvornd, "simulate", "--device-dir", simDir.path().string(), p.tcp ? "tcp" : "udp",
             p.outgoing ? "outgoing" : "incoming", std::to_string(p.port), kRemoteAddress});
        ASSERT_EQ(simulated.exitCode, 0) << simulated.err;
        EXPECT_EQ(ask(p), predicted(p, simulated.out))
            << p.text() << ": sim says " << simulated.out;
    }
}

// Every port shifted: TCP up by 535 (1-65000 to 536-65535), UDP down by 999
// (1000-65000 to 1-64001), outgoing and incoming. The kernel holds each as
// one map element a port; sampled connections land where the sim backend
// says.
std::vector<rules::ForwardingRule> everyPortShifted() {
    std::vector<rules::ForwardingRule> list;
    std::uint32_t id = 0;
    for (const bool outgoing : {true, false}) {
        list.push_back(rule({.outgoing = outgoing,
                             .first = 1,
                             .last = 65000,
                             .to = 536,
                             .single = false,
                             .id = ++id}));
        list.push_back(rule({.tcp = false,
                             .outgoing = outgoing,
                             .first = 1000,
                             .last = 65000,
                             .to = 1,
                             .single = false,
                             .id = ++id}));
    }
    return list;
}

TEST_F(Forwarding, EveryPortOfAWideShiftLandsWhereTheSimSays) {
    const std::string file = writeRules(everyPortShifted());
    TempDir simDir;
    Daemon sim(kHalvornd, simDir.path());
    ASSERT_NO_FATAL_FAILURE(applyToSimAndNft(file, simDir));

    std::vector<Probe> probes;
    std::set<std::uint16_t> ports;
    for (const bool tcp : {true, false}) {
        for (const bool outgoing : {true, false}) {
            for (const std::uint16_t port :
                 {1, 2, 999, 1000, 1001, 20000, 40000, 64999, 65000, 65001, 65535}) {
                probes.push_back({tcp, outgoing, port});
            }
            probes.push_back({tcp, outgoing, 33333, true});
        }
    }
    std::map<std::string, std::string> expected;
    for (const Probe& p : probes) {
        const ProgramResult simulated = runProgram(
            {kHalvornd, "simulate", "--device-dir", simDir.path().string(), p.tcp ? "tcp" : "udp",
             p.outgoing ? "outgoing" : "incoming", std::to_string(p.port), kRemoteAddress});
        ASSERT_EQ(simulated.exitCode, 0) << simulated.err;
        expected[p.text()] = predicted(p, simulated.out);
        ports.insert(static_cast<std::uint16_t>(
            std::stoi(expected[p.text()].substr(expected[p.text()].find(' ') + 1))));
    }
    listen(ports);
    for (const Probe& p : probes) EXPECT_EQ(ask(p), expected[p.text()]) << p.text();
    // A spot check that the sim moved what it should: TCP up, UDP down.
    EXPECT_EQ(expected[(Probe{true, true, 1000}).text()], "remote 1535");
    EXPECT_EQ(expected[(Probe{false, false, 1000}).text()], "host 1");
    EXPECT_EQ(expected[(Probe{false, true, 999}).text()], "remote 999");
}

// The same table written out, so a change in the sim cannot hide a change in
// the kernel's rules.
TEST_F(Forwarding, ConnectionsLandWhereTheirRulesSay) {
    startDaemon();
    ASSERT_TRUE(daemon_->up());
    apply(writeRules(everyShape()), deviceDir_);
    listen(kPorts);
    const std::vector<std::pair<Probe, std::string>> cases = {
        {{true, false, 8080}, "host 80"},        // incoming, to its target
        {{true, false, 8081}, "host 8081"},      // no rule
        {{true, true, 8080}, "remote 8080"},     // the rule is for incoming only
        {{true, true, 7000}, "remote 70"},       // outgoing: the remote address kept
        {{true, true, 5000}, "host 6000"},       // a shifted range, reflected
        {{true, true, 5009}, "host 6009"},       // ... its other end
        {{true, true, 5010}, "remote 5010"},     // just outside it
        {{true, true, 5105}, "remote 5205"},     // a shifted range to the remote
        {{false, false, 5353}, "host 53"},       // UDP incoming
        {{false, true, 27015}, "remote 28015"},  // UDP shifted range
        {{false, true, 27016}, "remote 28016"},
        {{false, true, 4000}, "host 4001"},      // UDP reflected
        {{true, false, 9090}, "host 9090"},      // a switched-off rule changes nothing
        {{true, true, 7100}, "remote 7100"},     // nor does an identity rule
        {{true, false, 8444}, "host 443"},       // a range onto one port
        {{true, false, 8080, true}, "host 80"},  // IPv6 likewise
        {{true, true, 7000, true}, "remote 70"},
        {{true, true, 5003, true}, "host 6003"},
        {{false, true, 27016, true}, "remote 28016"},
    };
    for (const auto& [probe, where] : cases) EXPECT_EQ(ask(probe), where) << probe.text();
}

TEST_F(Forwarding, ASecondApplyReplacesTheFirstRules) {
    startDaemon();
    ASSERT_TRUE(daemon_->up());
    listen({80, 81, 90, 8080, 9000});
    apply(writeRules({rule({.first = 8080, .last = 8080, .to = 80, .id = 1}),
                      rule({.first = 9000, .last = 9000, .to = 90, .id = 2})}),
          deviceDir_);
    EXPECT_EQ(ask({true, false, 8080}), "host 80");
    EXPECT_EQ(ask({true, false, 9000}), "host 90");

    apply(writeRules({rule({.first = 8080, .last = 8080, .to = 81, .id = 1})}), deviceDir_);
    EXPECT_EQ(ask({true, false, 8080}), "host 81");
    EXPECT_EQ(ask({true, false, 9000}), "host 9000");

    apply(writeRules({}), deviceDir_);
    EXPECT_EQ(ask({true, false, 8080}), "host 8080");
}

TEST_F(Forwarding, TheLastRulesAreInForceAgainAfterARestart) {
    startDaemon({"--flush-on-exit"});
    ASSERT_TRUE(daemon_->up());
    listen({80, 8080});
    apply(writeRules({rule({.first = 8080, .last = 8080, .to = 80})}), deviceDir_);
    EXPECT_EQ(ask({true, false, 8080}), "host 80");

    // --flush-on-exit: the table goes with the daemon.
    EXPECT_EQ(daemon_->stop(), 0);
    EXPECT_NE(daemon_->log().find("removed the nft table inet halvorn"), std::string::npos)
        << daemon_->log();
    EXPECT_FALSE(nftTableExists());
    EXPECT_EQ(ask({true, false, 8080}), "host 8080");

    // Started again, it puts the stored rules in force without an Apply.
    startDaemon();
    ASSERT_TRUE(daemon_->up());
    EXPECT_EQ(ask({true, false, 8080}), "host 80");

    // Without the option the rules outlive the daemon, however it ends.
    EXPECT_EQ(daemon_->stop(), 0);
    EXPECT_TRUE(nftTableExists());
    EXPECT_EQ(ask({true, false, 8080}), "host 80");
    startDaemon();
    ASSERT_TRUE(daemon_->up());
    daemon_->stop(SIGKILL);
    EXPECT_EQ(ask({true, false, 8080}), "host 80");
}

TEST_F(Forwarding, ADamagedStateFileIsIgnoredAndTheTableStartsEmpty) {
    startDaemon();
    ASSERT_TRUE(daemon_->up());
    listen({80, 8080});
    apply(writeRules({rule({.first = 8080, .last = 8080, .to = 80})}), deviceDir_);
    EXPECT_EQ(daemon_->stop(SIGKILL), -1);
    std::ofstream(stateDir_ / "request-1.bin", std::ios::trunc) << "not a request";

    startDaemon();
    ASSERT_TRUE(daemon_->up());
    EXPECT_EQ(ask({true, false, 8080}), "host 8080");
    EXPECT_EQ(daemon_->stop(), 0);
    EXPECT_NE(daemon_->log().find("warning: ignoring"), std::string::npos) << daemon_->log();
}

TEST_F(Forwarding, AlertsOfRealConnectionsReachKestrunctlWatch) {
    startDaemon();
    ASSERT_TRUE(daemon_->up());
    listen({70, 80, 6003, 7000, 8080});
    const std::unique_ptr<RunningProgram> watching = watchAlertingRules();
    RunningProgram& watch = *watching;
    ASSERT_TRUE(watch.waitForOutput("Rules have been applied successfully!\n")) << watch.err();

    // The incoming connection goes to another port of the same address, the
    // outgoing one to another port of the remote, the reflected one to the
    // local host.
    EXPECT_EQ(ask({true, false, 8080}), "host 80");
    EXPECT_TRUE(watch.waitForOutput("Incoming TCP translated 198.18.0.1 : 8080\n")) << watch.out();
    EXPECT_EQ(ask({true, true, 7000}), "remote 70");
    EXPECT_TRUE(watch.waitForOutput("Outgoing TCP translated 198.18.0.1 : 7000\n")) << watch.out();
    EXPECT_EQ(ask({true, true, 5003}), "host 6003");
    EXPECT_TRUE(watch.waitForOutput("Outgoing TCP reflected 198.18.0.1 : 5003\n")) << watch.out();
    EXPECT_TRUE(watch.waitForOutput("Outgoing TCP translated 198.18.0.1 : 5003\n")) << watch.out();
    // Two of them are port-only translations to conntrack, one changed the
    // address as well; each raised its alert.
    EXPECT_EQ(natOf(namespaces_->host(), 8080), (NatFlags{false, true}));
    EXPECT_EQ(natOf(namespaces_->host(), 7000), (NatFlags{false, true}));
    EXPECT_EQ(natOf(namespaces_->host(), 5003), (NatFlags{true, true}));
    // A connection no rule matches raises nothing.
    EXPECT_EQ(ask({true, true, 8080}), "remote 8080");
    EXPECT_EQ(watch.signalAndWait(SIGTERM), 0);
    EXPECT_EQ(watch.out().find("8080\n", watch.out().find(": 5003\n")), std::string::npos)
        << watch.out();
}

// The same over IPv6: each alert names the peer by its IPv6 address, beside
// an IPv4 connection's alert that reads as before.
TEST_F(Forwarding, AlertsOfRealIpv6ConnectionsShowTheirAddress) {
    startDaemon();
    ASSERT_TRUE(daemon_->up());
    listen({70, 80, 6003, 7000, 8080});
    const std::unique_ptr<RunningProgram> watching = watchAlertingRules();
    RunningProgram& watch = *watching;
    ASSERT_TRUE(watch.waitForOutput("Rules have been applied successfully!\n")) << watch.err();

    // kRemoteAddress6 is 2001:2::1: the source of the incoming connection,
    // the destination of the outgoing ones.
    EXPECT_EQ(ask({true, false, 8080, true}), "host 80");
    EXPECT_TRUE(watch.waitForOutput("Incoming TCP translated 2001:2::1 : 8080\n")) << watch.out();
    EXPECT_EQ(ask({true, true, 7000, true}), "remote 70");
    EXPECT_TRUE(watch.waitForOutput("Outgoing TCP translated 2001:2::1 : 7000\n")) << watch.out();
    EXPECT_EQ(ask({true, true, 5003, true}), "host 6003");
    EXPECT_TRUE(watch.waitForOutput("Outgoing TCP reflected 2001:2::1 : 5003\n")) << watch.out();
    EXPECT_TRUE(watch.waitForOutput("Outgoing TCP translated 2001:2::1 : 5003\n")) << watch.out();
    EXPECT_EQ(ask({true, false, 8080}), "host 80");
    EXPECT_TRUE(watch.waitForOutput("Incoming TCP translated 198.18.0.1 : 8080\n")) << watch.out();
    EXPECT_EQ(watch.signalAndWait(SIGTERM), 0);
    EXPECT_EQ(watch.out().find("0.0.0.0"), std::string::npos) << watch.out();
}

// A peer's packets may carry IPv6 extension headers before the TCP header,
// which any program sets with setsockopt(IPV6_DSTOPTS). The kernel translates
// such a connection; with 104 bytes of destination options the watcher is
// copied the headers and the ports and raises its alert, and with 1024 bytes
// the ports lie past what the kernel copies, and the connection is counted
// as missed, never passed over.
TEST_F(Forwarding, AnIpv6ConnectionBehindDestinationOptionsRaisesItsAlertOrIsCounted) {
    startDaemon();
    ASSERT_TRUE(daemon_->up());
    listen({70, 80, 6003, 7000, 8080});
    const std::unique_ptr<RunningProgram> watching = watchAlertingRules();
    RunningProgram& watch = *watching;
    ASSERT_TRUE(watch.waitForOutput("Rules have been applied successfully!\n")) << watch.err();
    const auto askBehind = [&](const char* optionBytes) {
        const ProgramResult r = runProgram(inNamespace(
            namespaces_->remote(), {kProbe, "ask", "tcp", kHostAddress6, "8080", optionBytes}));
        return r.out + r.err;
    };
    EXPECT_EQ(askBehind("104"), "host 80\n");
    EXPECT_TRUE(watch.waitForOutput("Incoming TCP translated 2001:2::1 : 8080\n")) << watch.out();
    EXPECT_EQ(watch.out().find("more connection"), std::string::npos) << watch.out();
    EXPECT_EQ(askBehind("1024"), "host 80\n");
    EXPECT_TRUE(watch.waitForOutput("and 1 more connection\n")) << watch.out();
    EXPECT_EQ(watch.signalAndWait(SIGTERM), 0);
    EXPECT_EQ(daemon_->stop(), 0);
    EXPECT_NE(daemon_->log().find("halvornd: warning: a logged packet's ports could not be read; "
                                  "its connection is counted as missed\n"),
              std::string::npos)
        << daemon_->log();
}

// The end of a burst that overflowed the watcher's socket is counted without
// another connection: the watcher, its reads stalled while the burst comes
// (it is opened, with a small socket, and started only after), hears what
// fitted and counts the rest as missed, so that the two add up to the
// connections made. Before the marker the last gap waited for the next
// connection, and this wait ended with the count short.
TEST_F(Forwarding, TheEndOfABurstIsCountedWithoutAnotherConnection) {
    constexpr std::uint16_t kGroup = 4099;
    constexpr unsigned kBurst = 1500;
    startDaemon({"--log-group", std::to_string(kGroup)});
    ASSERT_TRUE(daemon_->up());
    ASSERT_EQ(kestrunctl(deviceDir_,
                         {"apply", writeRules({rule({.first = 8080, .last = 8080, .to = 80})}),
                          "--notify", "incoming"})
                  .exitCode,
              0);
    daemon_->stop(SIGKILL);  // its tables stay in force

    std::unique_ptr<halvorn::NflogWatcher> watcher;
    {
        ThreadInNamespace inside(namespaces_->host());
        ASSERT_TRUE(inside.entered());
        // Room for a few hundred messages; the kernel doubles what is asked.
        auto opened = halvorn::NflogWatcher::open(
            kGroup, [](std::string_view) {}, 16 << 10);
        ASSERT_TRUE(opened.ok()) << opened.status().message();
        watcher = opened.take();
    }
    // Nothing listens on the host's port 80: each connection is refused at once.
    const ProgramResult burst = runProgram(inNamespace(
        namespaces_->remote(), {kProbe, "burst", kHostAddress, "8080", std::to_string(kBurst)}));
    ASSERT_EQ(burst.out, "answered " + std::to_string(kBurst) + "\n") << burst.err;
    // The kernel sends the burst's last messages within its flush timeout;
    // with the socket full they are dropped, and only the marker can tell
    // of them. The group's line: number, port id, messages waiting, ...
    const auto waiting = [&]() -> std::optional<int> {
        const ProgramResult r = runProgram(
            inNamespace(namespaces_->host(), {"/bin/cat", "/proc/net/netfilter/nfnetlink_log"}));
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            unsigned group = 0, port = 0;
            int queued = 0;
            if (fields >> group >> port >> queued && group == kGroup) return queued;
        }
        return std::nullopt;
    };
    for (int i = 0; i < 500 && waiting() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(waiting(), 0);

    std::mutex mutex;
    std::condition_variable arrived;
    std::uint64_t heard = 0;
    std::uint64_t missed = 0;
    ASSERT_TRUE(watcher
                    ->start(
                        [&](const halvorn::Connection&) {
                            std::lock_guard lock(mutex);
                            ++heard;
                            arrived.notify_all();
                        },
                        [](std::uint64_t) {},
                        [&](std::uint64_t connections) {
                            std::lock_guard lock(mutex);
                            missed += connections;
                            arrived.notify_all();
                        })
                    .ok());
    {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return heard + missed >= kBurst; });
        EXPECT_GT(missed, 0u) << "the socket did not overflow";
        EXPECT_EQ(heard + missed, kBurst) << heard << " heard, " << missed << " missed";
    }
    // A connection after it is heard, and counts nothing missed again.
    EXPECT_EQ(
        runProgram(inNamespace(namespaces_->remote(), {kProbe, "burst", kHostAddress, "8080", "1"}))
            .out,
        "answered 1\n");
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return heard + missed > kBurst; });
    EXPECT_EQ(heard + missed, kBurst + 1);
    lock.unlock();
    watcher->stop();
}

// Two switched-on rules on one port, each direction: a real connection, over
// IPv4 or IPv6, is one object of kestrunctl apply --watch --json, of the rule
// that takes it, never one of each rule. A last connection to a rule of its
// own shows that everything before it has been printed.
TEST_F(Forwarding, AConnectionToAPortTwoRulesShareIsOneObject) {
    startDaemon();
    ASSERT_TRUE(daemon_->up());
    listen({70, 80, 99});
    const std::string file = writeRules({
        rule({.first = 8080, .last = 8080, .to = 80, .id = 1}),
        rule({.first = 8080, .last = 8080, .to = 81, .id = 2}),
        rule({.outgoing = true, .first = 7000, .last = 7000, .to = 70, .id = 3}),
        rule({.outgoing = true, .first = 7000, .last = 7000, .to = 71, .id = 4}),
        rule({.first = 9999, .last = 9999, .to = 99, .id = 5}),
    });
    RunningProgram watch({kKestrunctl, "apply", file, "--watch", "--json"},
                         {"HALVORN_DEVICE_DIR=" + deviceDir_.path().string()});
    ASSERT_TRUE(watch.waitForError("Rules have been applied successfully!\n")) << watch.err();

    EXPECT_EQ(ask({true, false, 8080}), "host 80");
    EXPECT_EQ(ask({true, false, 8080, true}), "host 80");
    EXPECT_EQ(ask({true, true, 7000}), "remote 70");
    EXPECT_EQ(ask({true, true, 7000, true}), "remote 70");
    EXPECT_EQ(ask({true, false, 9999}), "host 99");
    EXPECT_TRUE(watch.waitForOutput("\"port\":9999")) << watch.out();
    EXPECT_EQ(watch.signalAndWait(SIGTERM), 0) << watch.err();

    // {"time":"...","kind":...}: the time varies.
    const std::regex line(R"(\{"time":"[^"]*",(.*)\})");
    std::vector<std::string> objects;
    std::istringstream lines(watch.out());
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        objects.push_back(m[1]);
    }
    EXPECT_EQ(
        objects,
        (std::vector<std::string>{
            R"("kind":"Incoming TCP translated","address":"198.18.0.1","port":8080,"rule":1)",
            R"("kind":"Incoming TCP translated","address":"2001:2::1","port":8080,"rule":1)",
            R"("kind":"Outgoing TCP translated","address":"198.18.0.1","port":7000,"rule":3)",
            R"("kind":"Outgoing TCP translated","address":"2001:2::1","port":7000,"rule":3)",
            R"("kind":"Incoming TCP translated","address":"198.18.0.1","port":9999,"rule":5)"}));
}

// The kernel does work for the alert watch only while alerts can come, and
// only for the connections they report: halvornd never joins conntrack's
// event groups, and its watch table exists only while a program in force can
// produce records.
TEST_F(Forwarding, TheWatchTableExistsOnlyWhileAlertsCanCome) {
    // Whether a netfilter netlink socket in the host namespace is in one of
    // conntrack's event groups (1 to 6: new, update, destroy and their
    // expectations). halvornd's ruleset watch is in nf_tables' group (7),
    // which the kernel tells only of ruleset changes.
    const auto listening = [&] {
        const ProgramResult r =
            runProgram(inNamespace(namespaces_->host(), {"/bin/cat", "/proc/net/netlink"}));
        std::istringstream lines(r.out);
        std::string line;
        std::getline(lines, line);  // the column names
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string sk, protocol, port, groups;
            fields >> sk >> protocol >> port >> groups;
            if (protocol == "12" && (std::stoul(groups, nullptr, 16) & 0x3f) != 0) return true;
        }
        return false;
    };
    const auto watchTable = [&] {
        const ProgramResult r = runProgram(inNamespace(
            namespaces_->host(), {nftTool(), "list", "table", "inet", "halvorn_watch"}));
        return r.exitCode == 0 ? r.out : std::string();
    };
    startDaemon({"--flush-on-exit", "--log-group", "4097"});
    ASSERT_TRUE(daemon_->up());
    const std::string file = writeRules({rule({.first = 8080, .last = 8080, .to = 80})});
    EXPECT_EQ(watchTable(), "");
    ASSERT_EQ(kestrunctl(deviceDir_, {"apply", file, "--notify", "incoming"}).exitCode, 0);
    EXPECT_NE(watchTable().find("tcp dport 8080 fib daddr type local log group 4097"),
              std::string::npos)
        << watchTable();
    EXPECT_FALSE(listening());
    // A new program changes the chain in place: the same chain (its handle
    // kept) with the new ports, never a second copy hooked beside it.
    const auto chainHandle = [&] {
        const ProgramResult r =
            runProgram(inNamespace(namespaces_->host(), {nftTool(), "-a", "list", "chain", "inet",
                                                         "halvorn_watch", "prerouting"}));
        const std::size_t at = r.out.find("chain prerouting { # handle ");
        return at == std::string::npos ? std::string()
                                       : r.out.substr(at, r.out.find('\n', at) - at);
    };
    const std::string handle = chainHandle();
    ASSERT_NE(handle, "");
    const std::string wider = writeRules({rule({.first = 8080, .last = 8081, .to = 80})});
    ASSERT_EQ(kestrunctl(deviceDir_, {"apply", wider, "--notify", "incoming"}).exitCode, 0);
    EXPECT_NE(watchTable().find("tcp dport 8080-8081 fib daddr type local log group 4097"),
              std::string::npos)
        << watchTable();
    EXPECT_EQ(chainHandle(), handle);
    ASSERT_EQ(kestrunctl(deviceDir_, {"apply", file, "--notify", "none"}).exitCode, 0);
    EXPECT_EQ(watchTable(), "");
    // --flush-on-exit takes the watch away with the main table.
    ASSERT_EQ(kestrunctl(deviceDir_, {"apply", file, "--notify", "incoming"}).exitCode, 0);
    EXPECT_NE(watchTable(), "");
    EXPECT_EQ(daemon_->stop(), 0);
    EXPECT_EQ(watchTable(), "");
    EXPECT_FALSE(nftTableExists());
}

// What reaches the log group, read by the test itself with halvornd's own
// watcher once the daemon is gone (its tables stay in force): the
// connections alerts report, and nothing of any other.
TEST_F(Forwarding, OnlyTheConnectionsAlertsReportAreLogged) {
    constexpr std::uint16_t kGroup = 4098;
    startDaemon({"--log-group", std::to_string(kGroup)});
    ASSERT_TRUE(daemon_->up());
    listen({70, 80, 5353, 7000, 7100, 8080, 8081});
    const std::string file = writeRules({
        rule({.first = 8080, .last = 8080, .to = 80, .id = 1}),
        rule({.outgoing = true, .first = 7000, .last = 7000, .to = 70, .id = 2}),
        rule({.tcp = false, .first = 5353, .last = 5353, .to = 5353, .id = 3}),
    });
    ASSERT_EQ(kestrunctl(deviceDir_, {"apply", file, "--notify", "incoming,outgoing"}).exitCode, 0);
    daemon_->stop(SIGKILL);

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<halvorn::Connection> heard;
    std::unique_ptr<halvorn::NflogWatcher> watcher;
    {
        ThreadInNamespace inside(namespaces_->host());
        ASSERT_TRUE(inside.entered());
        auto opened = halvorn::NflogWatcher::open(kGroup, [](std::string_view) {});
        ASSERT_TRUE(opened.ok()) << opened.status().message();
        watcher = opened.take();
    }
    ASSERT_TRUE(watcher
                    ->start(
                        [&](const halvorn::Connection& c) {
                            std::lock_guard lock(mutex);
                            heard.push_back(c);
                            arrived.notify_all();
                        },
                        [](std::uint64_t) {})
                    .ok());

    // None of these is translated, nor reported: the kernel logs none of them.
    const std::vector<std::pair<Probe, std::string>> untouched = {
        {{true, false, 8081}, "host 8081"},   // no rule
        {{true, true, 8080}, "remote 8080"},  // the rule is for incoming only
        {{false, false, 5353}, "host 5353"},  // an identity rule
        {{true, true, 7100}, "remote 7100"},  // no rule, outgoing
    };
    for (const auto& [probe, where] : untouched) EXPECT_EQ(ask(probe), where) << probe.text();
    // These are, and are logged in the order they came.
    EXPECT_EQ(ask({true, false, 8080}), "host 80");
    EXPECT_EQ(ask({true, true, 7000}), "remote 70");
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(5), [&] { return heard.size() >= 2; });
    const std::vector<halvorn::Connection> expected = {
        {halvorn::Protocol::Tcp, halvorn::Direction::Incoming, 8080, 0xC6120001},
        {halvorn::Protocol::Tcp, halvorn::Direction::Outgoing, 7000, 0xC6120001},
    };
    ASSERT_EQ(heard.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        EXPECT_EQ(heard[i].protocol, expected[i].protocol);
        EXPECT_EQ(heard[i].direction, expected[i].direction);
        EXPECT_EQ(heard[i].port, expected[i].port);
        EXPECT_EQ(heard[i].peer, expected[i].peer);
    }
    lock.unlock();

    // Held by someone else, the group is a clear refusal at start.
    RunningProgram refused(inNamespace(
        namespaces_->host(),
        {kHalvornd, "--backend", "nft", "--device-dir", deviceDir_.path().string(), "--state-dir",
         stateDir_.path().string(), "--log-group", std::to_string(kGroup)}));
    EXPECT_EQ(refused.waitForExit(std::chrono::seconds(30)), 1);
    EXPECT_EQ(refused.err(),
              "halvornd: the kernel refused log group 4098: another program holds it (choose "
              "another with --log-group)\n");
    watcher->stop();
}

TEST_F(Forwarding, TheDaemonKeepsOnlyNetAdmin) {
    startDaemon();
    ASSERT_TRUE(daemon_->up());
    const pid_t pid = daemon_->pid();
    ASSERT_GT(pid, 0);
    const auto readStatus = [pid] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::map<std::string, std::string> fields;
        std::string line;
        while (std::getline(status, line)) {
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            fields[line.substr(0, colon)] = value;
        }
        return fields;
    };
    // The socket takes connections from its bind on; the daemon lets go of
    // its privileges just after, before it serves any of them.
    std::map<std::string, std::string> fields = readStatus();
    for (int i = 0; i < 500 && fields["CapEff"] != "0000000000001000"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fields = readStatus();
    }
    EXPECT_EQ(fields["CapEff"], "0000000000001000");
    EXPECT_EQ(fields["CapPrm"], "0000000000001000");
    EXPECT_EQ(fields["CapBnd"], "0000000000001000");
    EXPECT_EQ(fields["CapInh"], "0000000000000000");
    EXPECT_EQ(fields["CapAmb"], "0000000000000000");
    EXPECT_EQ(fields["NoNewPrivs"], "1");
    // And with only that it still does its work.
    listen({80, 8080});
    apply(writeRules({rule({.first = 8080, .last = 8080, .to = 80})}), deviceDir_);
    EXPECT_EQ(ask({true, false, 8080}), "host 80");
}

}  // namespace
}  // namespace kestrun::testing
