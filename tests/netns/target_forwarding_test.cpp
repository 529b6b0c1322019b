// Rules that send connections to another computer, with real traffic between
// three network namespaces the test makes:
//
//   client  198.18.1.2, 2001:2:0:1::2   veth  ->  this computer's 198.18.1.1
//   this    198.18.1.1, 2001:2:0:1::1 and 198.18.2.1, 2001:2:0:2::1 (halvornd)
//   target  198.18.2.2, 2001:2:0:2::2   veth  ->  this computer's 198.18.2.1
//
// The target has no route to the client, so a reply reaches the client only
// when this computer took the connection's source (masquerade). Rule sets are
// built in code and applied through the core (driver::applyRules) to halvornd
// --backend nft inside "this". They need root; elsewhere they skip.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver/apply.h"
#include "driver/channel_unix.h"
#include "netns_support.h"
#include "rules/rule_set.h"
#include "support/processes.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"
#include "three_namespaces.h"

namespace kestrun::testing {
namespace {

const std::string kProbe = NETNS_PROBE_PATH;

rules::TargetAddress targetAddress(bool ipv6) {
    return *rules::parseTargetAddress(ipv6 ? kTarget.v6 : kTarget.v4);
}

class TargetForwarding : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
        namespaces_ = std::make_unique<ThreeNamespaces>();
        ASSERT_TRUE(namespaces_->made());
    }

    void TearDown() override {
        listeners_.clear();
        daemon_.reset();
    }

    void startDaemon(std::vector<std::string> options = {}) {
        daemon_ = std::make_unique<NftDaemon>(namespaces_->self(), deviceDir_.path(),
                                              stateDir_.path(), std::move(options));
        ASSERT_TRUE(daemon_->up());
    }

    driver::ApplyOutcome apply(const rules::RuleSet& rules) {
        driver::UnixDeviceChannel channel(deviceDir_.path());
        driver::DriverDevice device(channel);
        device.open();
        driver::NoMonitor monitor;
        return driver::applyRules(rules, {}, device, monitor);
    }

    // "this PORT" and "target PORT" answer on every port, TCP and UDP, v4 and v6.
    void listen(const std::set<std::uint16_t>& ports) {
        for (const auto& [ns, name] : {std::pair{&namespaces_->self(), "this"},
                                       std::pair{&namespaces_->target(), "target"}}) {
            std::vector<std::string> argv{kProbe, "listen", name};
            for (const std::uint16_t port : ports) argv.push_back(std::to_string(port));
            auto program = std::make_unique<RunningProgram>(inNamespace(*ns, argv));
            ASSERT_TRUE(program->waitForOutput("ready\n")) << program->err();
            listeners_.push_back(std::move(program));
        }
    }

    std::string ask(const std::string& from, bool tcp, const std::string& to, std::uint16_t port) {
        const ProgramResult r = runProgram(
            inNamespace(from, {kProbe, "ask", tcp ? "tcp" : "udp", to, std::to_string(port)}));
        std::string answer = r.out;
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }

    // The forwarding switch of this computer's namespace.
    std::string forwarding(bool ipv6) {
        const ProgramResult r = runProgram(inNamespace(
            namespaces_->self(), {"/bin/cat", ipv6 ? "/proc/sys/net/ipv6/conf/all/forwarding"
                                                   : "/proc/sys/net/ipv4/ip_forward"}));
        return r.out.substr(0, 1);
    }

    void setForwarding(bool ipv6, bool on) {
        ASSERT_EQ(runProgram(inNamespace(namespaces_->self(),
                                         {"/bin/sh", "-c",
                                          std::string("echo ") + (on ? "1" : "0") + " > " +
                                              (ipv6 ? "/proc/sys/net/ipv6/conf/all/forwarding"
                                                    : "/proc/sys/net/ipv4/ip_forward")}))
                      .exitCode,
                  0);
    }

    // Routes that would let the client reach the target through this
    // computer, were it to route for it.
    void routeAcross() { EXPECT_TRUE(namespaces_->routeAcross()); }

    std::unique_ptr<ThreeNamespaces> namespaces_;
    TempDir deviceDir_, stateDir_;
    std::unique_ptr<NftDaemon> daemon_;
    std::vector<std::unique_ptr<RunningProgram>> listeners_;
};

// One rule set for every case: incoming TCP 8080 -> 198.18.2.2:80, incoming
// UDP 5353 -> 198.18.2.2:53, incoming TCP 8443 -> [2001:2:0:2::2]:443,
// incoming TCP 9000-9009 shifted to 7000-7009 on 198.18.2.2, outgoing TCP
// 6000 -> 198.18.2.2:81, outgoing UDP 6001 -> [2001:2:0:2::2]:53.
rules::RuleSet sendingRules() {
    rules::RuleSet set;
    set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}), targetAddress(false));
    set.append(rule({.tcp = false, .first = 5353, .last = 5353, .to = 53, .id = 2}),
               targetAddress(false));
    set.append(rule({.first = 8443, .last = 8443, .to = 443, .id = 3}), targetAddress(true));
    set.append(rule({.first = 9000, .last = 9009, .to = 7000, .single = false, .id = 4}),
               targetAddress(false));
    set.append(rule({.outgoing = true, .first = 6000, .last = 6000, .to = 81, .id = 5}),
               targetAddress(false));
    set.append(
        rule({.tcp = false, .outgoing = true, .first = 6001, .last = 6001, .to = 53, .id = 6}),
        targetAddress(true));
    set.append(rule({.first = 8081, .last = 8081, .to = 80, .id = 7}));  // stays here
    return set;
}

TEST_F(TargetForwarding, ConnectionsReachTheOtherComputerAndNothingElseIsRouted) {
    startDaemon();
    listen({53, 80, 81, 443, 7000, 7009, 8080});
    ASSERT_EQ(forwarding(false), "0");
    ASSERT_EQ(forwarding(true), "0");
    const driver::ApplyOutcome outcome = apply(sendingRules());
    ASSERT_EQ(outcome.result, driver::ApplyResult::Applied) << outcome.message->text;
    EXPECT_EQ(forwarding(false), "1");
    EXPECT_EQ(forwarding(true), "1");

    const std::string& client = namespaces_->client();
    const std::string& self = namespaces_->self();
    struct Case {
        const std::string* from;
        bool tcp;
        std::string to;
        std::uint16_t port;
        const char* lands;
    };
    const std::vector<Case> cases = {
        {&client, true, kThisToClient.v4, 8080, "target 80"},
        {&client, false, kThisToClient.v4, 5353, "target 53"},
        {&client, true, kThisToClient.v6, 8443, "target 443"},
        {&client, true, kThisToClient.v4, 9000, "target 7000"},
        {&client, true, kThisToClient.v4, 9009, "target 7009"},
        // Only the family of the rule's address is sent on; the other one
        // is left as it came.
        {&client, true, kThisToClient.v6, 8080, "this 8080"},
        // A rule without an address keeps its connections here.
        {&client, true, kThisToClient.v4, 8081, "this 80"},
        // Outgoing: connections this computer starts, whatever their address.
        {&self, true, kClient.v4, 6000, "target 81"},
        {&self, false, kClient.v6, 6001, "target 53"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ask(*c.from, c.tcp, c.to, c.port), c.lands)
            << (c.tcp ? "tcp " : "udp ") << c.to << " " << c.port;
    }

    // With routes both ways, the client could reach the target through this
    // computer if it routed for it: it does not, though forwarding is on.
    routeAcross();
    EXPECT_EQ(ask(client, true, kTarget.v4, 80), "none");
    EXPECT_EQ(ask(client, false, kTarget.v4, 53), "none");
    EXPECT_EQ(ask(client, true, kTarget.v6, 443), "none");
    EXPECT_EQ(ask(client, true, kThisToClient.v4, 8080), "target 80") << "still forwarded";

    // Rules without addresses: forwarding goes off again, and so do the forwards.
    rules::RuleSet plain;
    plain.append(rule({.first = 8080, .last = 8080, .to = 80}));
    ASSERT_EQ(apply(plain).result, driver::ApplyResult::Applied);
    EXPECT_EQ(forwarding(false), "0");
    EXPECT_EQ(forwarding(true), "0");
    EXPECT_EQ(ask(client, true, kThisToClient.v4, 8080), "this 80");
    EXPECT_EQ(ask(client, true, kThisToClient.v4, 9000), "none");
}

// A host that routes already keeps routing as it did: nothing is dropped,
// and the switch stays on when the rules go.
TEST_F(TargetForwarding, AHostThatRoutesAlreadyKeepsItsSettingsAndItsTraffic) {
    setForwarding(false, true);
    startDaemon();
    listen({80});
    routeAcross();
    ASSERT_EQ(apply(sendingRules()).result, driver::ApplyResult::Applied);
    const std::string& client = namespaces_->client();
    EXPECT_EQ(ask(client, true, kThisToClient.v4, 8080), "target 80");
    EXPECT_EQ(ask(client, true, kTarget.v4, 80), "target 80") << "routed as before";
    EXPECT_EQ(ask(client, true, kTarget.v6, 80), "none") << "IPv6 was not routed before";
    ASSERT_EQ(apply({}).result, driver::ApplyResult::Applied);
    EXPECT_EQ(forwarding(false), "1");
    EXPECT_EQ(forwarding(true), "0");
    EXPECT_EQ(ask(client, true, kTarget.v4, 80), "target 80");
}

// Stopped with --flush-on-exit, the daemon takes its table away and puts the
// switches back; killed, it leaves both, and its next run still knows that
// it switched them on.
TEST_F(TargetForwarding, TheSwitchesGoBackWhenTheDaemonLeavesOrAfterItsNextStart) {
    startDaemon({"--flush-on-exit"});
    ASSERT_EQ(apply(sendingRules()).result, driver::ApplyResult::Applied);
    ASSERT_EQ(forwarding(false), "1");
    EXPECT_EQ(daemon_->stop(SIGTERM), 0);
    EXPECT_EQ(forwarding(false), "0");
    EXPECT_EQ(forwarding(true), "0");

    startDaemon();
    listen({80});
    ASSERT_EQ(apply(sendingRules()).result, driver::ApplyResult::Applied);
    daemon_->stop(SIGKILL);
    EXPECT_EQ(forwarding(false), "1") << "a killed daemon leaves its rules and the switch";
    routeAcross();
    EXPECT_EQ(ask(namespaces_->client(), true, kTarget.v4, 80), "none")
        << "and its table still routes nothing but its own";
    startDaemon();
    EXPECT_EQ(ask(namespaces_->client(), true, kThisToClient.v4, 8080), "target 80")
        << "the stored rules are back";
    ASSERT_EQ(apply({}).result, driver::ApplyResult::Applied);
    EXPECT_EQ(forwarding(false), "0");
    EXPECT_EQ(forwarding(true), "0");
}

}  // namespace
}  // namespace kestrun::testing
