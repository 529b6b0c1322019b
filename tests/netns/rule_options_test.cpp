// Rules with options through halvornd --backend nft, with real connections
// between the three namespaces of three_namespaces.h: a rule that takes only
// some sources, one that takes only one interface, and one that sends its
// connections to another computer keeping the client's address. They need
// root; elsewhere they skip.

#include "rules/rule_options.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "driver/apply.h"
#include "driver/channel_unix.h"
#include "netns_support.h"
#include "rules/rule_file.h"
#include "rules/rule_set.h"
#include "support/processes.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"
#include "three_namespaces.h"

namespace kestrun::testing {
namespace {

const std::string kProbe = NETNS_PROBE_PATH;
const std::string kKestrunctl = KESTRUNCTL_PATH;

rules::SourceNetwork sourceOf(const char* text) {
    return std::get<rules::SourceNetwork>(rules::parseSourceNetwork(text));
}

class RuleOptionsNft : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
        namespaces_ = std::make_unique<ThreeNamespaces>();
        ASSERT_TRUE(namespaces_->made());
        daemon_ = std::make_unique<NftDaemon>(namespaces_->self(), deviceDir_.path(),
                                              stateDir_.path(), std::vector<std::string>{});
        ASSERT_TRUE(daemon_->up());
        for (const auto& [ns, name] : {std::pair{&namespaces_->self(), "this"},
                                       std::pair{&namespaces_->target(), "target"}}) {
            auto program = std::make_unique<RunningProgram>(
                inNamespace(*ns, {kProbe, "listen-peer", name, "80", "81", "8080"}));
            ASSERT_TRUE(program->waitForOutput("ready\n")) << program->err();
            listeners_.push_back(std::move(program));
        }
    }

    void TearDown() override {
        listeners_.clear();
        daemon_.reset();
    }

    driver::ApplyOutcome apply(const rules::RuleSet& rules) {
        driver::UnixDeviceChannel channel(deviceDir_.path());
        driver::DriverDevice device(channel);
        device.open();
        driver::NoMonitor monitor;
        return driver::applyRules(rules, {}, device, monitor);
    }

    // A connection (TCP) or a datagram (UDP) from the namespace `from`, from
    // its address `source` when one is given.
    std::string ask(const std::string& from, const std::string& to, std::uint16_t port,
                    const std::string& source = "", const std::string& protocol = "tcp") {
        std::vector<std::string> argv{kProbe, "ask", protocol, to, std::to_string(port)};
        if (!source.empty())
            argv = {kProbe, "ask-from", source, protocol, to, std::to_string(port)};
        const ProgramResult r = runProgram(inNamespace(from, argv));
        std::string answer = r.out;
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }

    std::unique_ptr<ThreeNamespaces> namespaces_;
    TempDir deviceDir_, stateDir_, filesDir_;
    std::unique_ptr<NftDaemon> daemon_;
    std::vector<std::unique_ptr<RunningProgram>> listeners_;
};

// The client (198.18.1.2 on veth-c, and a second address 198.18.1.3) and the
// target (198.18.2.2 on veth-t) connect to this computer; each rule takes
// some of them only, and the others fall through to the next rule that
// takes the port, or to none.
TEST_F(RuleOptionsNft, SourcesAndInterfacesChooseTheirConnections) {
    ASSERT_EQ(runProgram({ipTool(), "-n", namespaces_->client(), "addr", "add", "198.18.1.3/24",
                          "dev", "veth-c"})
                  .exitCode,
              0);
    const std::string& client = namespaces_->client();
    const std::string& target = namespaces_->target();
    const std::string fromClient = std::string(" from ") + kClient.v4;
    const std::string fromTarget = std::string(" from ") + kTarget.v4;
    struct Case {
        const char* name;
        rules::RuleOptions first;  // 8080 -> 80 with these options
        bool fallback;             // then 8080 -> 81 without
        const char* client;
        const char* second;  // the client from 198.18.1.3
        const char* target;  // over IPv4 and IPv6 alike
    };
    rules::RuleOptions bySource;
    bySource.sources = {sourceOf("198.18.1.2/32")};
    rules::RuleOptions byNetwork;
    byNetwork.sources = {sourceOf("198.18.2.0/24"), sourceOf("2001:2:0:2::/64")};
    rules::RuleOptions byInterface;
    byInterface.interfaceName = "veth-c";
    rules::RuleOptions elsewhere;
    elsewhere.interfaceName = "eth7";
    const std::vector<Case> cases = {
        {"one source", bySource, false, "this 80", "this 8080", "this 8080"},
        {"one source, then a rule for all", bySource, true, "this 80", "this 81", "this 81"},
        {"another network", byNetwork, true, "this 81", "this 81", "this 80"},
        {"its interface", byInterface, false, "this 80", "this 80", "this 8080"},
        {"an interface that is not there", elsewhere, true, "this 81", "this 81", "this 81"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rules::RuleSet set;
        ASSERT_TRUE(set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}), std::nullopt,
                               c.first));
        if (c.fallback) set.append(rule({.first = 8080, .last = 8080, .to = 81, .id = 2}));
        const driver::ApplyOutcome outcome = apply(set);
        ASSERT_EQ(outcome.result, driver::ApplyResult::Applied)
            << (outcome.message ? outcome.message->text : "");
        EXPECT_EQ(ask(client, kThisToClient.v4, 8080), c.client + fromClient);
        EXPECT_EQ(ask(client, kThisToClient.v4, 8080, "198.18.1.3"),
                  std::string(c.second) + " from 198.18.1.3");
        EXPECT_EQ(ask(target, kThisToTarget.v4, 8080), c.target + fromTarget);
        EXPECT_EQ(ask(target, kThisToTarget.v6, 8080),
                  std::string(c.target) + " from " + kTarget.v6);
    }
    // The same rules on UDP: each datagram's answer says where it landed.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("udp, ") + c.name);
        rules::RuleSet set;
        ASSERT_TRUE(set.append(rule({.tcp = false, .first = 8080, .last = 8080, .to = 80, .id = 1}),
                               std::nullopt, c.first));
        if (c.fallback)
            set.append(rule({.tcp = false, .first = 8080, .last = 8080, .to = 81, .id = 2}));
        const driver::ApplyOutcome outcome = apply(set);
        ASSERT_EQ(outcome.result, driver::ApplyResult::Applied)
            << (outcome.message ? outcome.message->text : "");
        EXPECT_EQ(ask(client, kThisToClient.v4, 8080, "", "udp"), c.client);
        EXPECT_EQ(ask(client, kThisToClient.v4, 8080, "198.18.1.3", "udp"), c.second);
        EXPECT_EQ(ask(target, kThisToTarget.v4, 8080, "", "udp"), c.target);
        EXPECT_EQ(ask(target, kThisToTarget.v6, 8080, "", "udp"), c.target);
    }
}

// An alert of a rule on one interface comes for the connections it takes,
// and not for those on another interface, which it leaves as they came.
TEST_F(RuleOptionsNft, AlertsComeOnlyForTheConnectionsARuleTakes) {
    rules::RuleOptions byInterface;
    byInterface.interfaceName = "veth-c";
    rules::RuleSet set;
    ASSERT_TRUE(set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}), std::nullopt,
                           byInterface));
    const auto file = filesDir_.path() / "options.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(file, set), rules::WriteResult::Ok);
    RunningProgram watch({kKestrunctl, "apply", file.string(), "--notify", "incoming", "--watch"},
                         {"HALVORN_DEVICE_DIR=" + deviceDir_.path().string()});
    ASSERT_TRUE(watch.waitForOutput("Rules have been applied successfully!\n")) << watch.err();
    EXPECT_EQ(ask(namespaces_->target(), kThisToTarget.v4, 8080),
              std::string("this 8080 from ") + kTarget.v4);
    EXPECT_EQ(ask(namespaces_->client(), kThisToClient.v4, 8080),
              std::string("this 80 from ") + kClient.v4);
    EXPECT_TRUE(
        watch.waitForOutput(std::string("Incoming TCP translated ") + kClient.v4 + " : 8080\n"))
        << watch.out();
    EXPECT_EQ(watch.signalAndWait(SIGTERM), 0);
    EXPECT_EQ(watch.out().find(kTarget.v4), std::string::npos) << watch.out();
}

// A connection sent to the target keeps the client's address when its rule
// says so, and reaches it from this computer's otherwise. The target routes
// the client's network back through this computer.
TEST_F(RuleOptionsNft, KeepingTheClientsAddress) {
    ASSERT_TRUE(namespaces_->routeAcross());
    const std::string& client = namespaces_->client();
    const auto target = *rules::parseTargetAddress(kTarget.v4);
    rules::RuleOptions keep;
    keep.keepClientAddress = true;
    rules::RuleSet set;
    ASSERT_TRUE(set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}), target, keep));
    set.append(rule({.first = 8081, .last = 8081, .to = 81, .id = 2}), target);
    const driver::ApplyOutcome outcome = apply(set);
    ASSERT_EQ(outcome.result, driver::ApplyResult::Applied)
        << (outcome.message ? outcome.message->text : "");
    EXPECT_EQ(ask(client, kThisToClient.v4, 8080), std::string("target 80 from ") + kClient.v4);
    EXPECT_EQ(ask(client, kThisToClient.v4, 8081),
              std::string("target 81 from ") + kThisToTarget.v4);
}

}  // namespace
}  // namespace kestrun::testing
