// Another firewall beside halvornd's tables: shapes of other programs'
// tables, written with nft in the host namespace, and what kestrunctl apply
// and status say of them, with a real connection to see whether the chain
// the advice names really drops it. They need root; elsewhere they skip with
// the reason.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "netns_support.h"
#include "rules/rule_file.h"
#include "rules/rule_set.h"
#include "rules/target_address.h"
#include "support/processes.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"
#include "three_namespaces.h"

namespace kestrun::testing {
namespace {

const std::string kKestrunctl = KESTRUNCTL_PATH;
const std::string kProbe = NETNS_PROBE_PATH;

struct FirewallShape {
    const char* name;
    const char* ruleset;  // for nft -f, in the host namespace; empty: none
    // What kestrunctl apply writes to standard error after the success.
    const char* warning;
    // Where a connection to 8080 lands: "host 80" through the rule, "none"
    // when the other firewall drops it.
    const char* lands;
    // What kestrunctl status says of it, after the socket's path; empty:
    // nothing.
    const char* status = "";
};

void PrintTo(const FirewallShape& shape, std::ostream* os) { *os << shape.name; }

class FirewallAdvice : public ::testing::TestWithParam<FirewallShape> {
  protected:
    void SetUp() override {
        if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
        namespaces_ = std::make_unique<NamespacePair>();
        ASSERT_TRUE(namespaces_->made());
        if (*GetParam().ruleset != '\0') {
            const auto script = files_ / "firewall.nft";
            std::ofstream(script) << GetParam().ruleset;
            const ProgramResult loaded =
                runProgram(inNamespace(host(), {nftTool(), "-f", script.string()}));
            ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
        }
        rules::RuleSet set;
        set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
        ASSERT_EQ(rules::writeRuleFile(rules_, set), rules::WriteResult::Ok);
        listener_ = std::make_unique<RunningProgram>(
            inNamespace(host(), {kProbe, "listen", "host", "80", "8080"}));
        ASSERT_TRUE(listener_->waitForOutput("ready\n")) << listener_->err();
        daemon_ = std::make_unique<NftDaemon>(host(), device_.path(), state_.path());
        ASSERT_TRUE(daemon_->up());
    }

    void TearDown() override {
        listener_.reset();
        daemon_.reset();
    }

    const std::string& host() const { return namespaces_->host(); }

    ProgramResult kestrunctl(std::vector<std::string> args) {
        args.insert(args.begin(), kKestrunctl);
        return runProgram(args, {"HALVORN_DEVICE_DIR=" + device_.path().string()});
    }

    std::string incoming8080() {
        const ProgramResult r = runProgram(
            inNamespace(namespaces_->remote(), {kProbe, "ask", "tcp", kHostAddress, "8080"}));
        std::string answer = r.out;
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }

    std::string socket() const { return (device_.path() / "Halvorn").string(); }

    std::unique_ptr<NamespacePair> namespaces_;
    TempDir device_, state_, files_;
    const std::filesystem::path rules_ = files_ / "rules.Kestrun";
    std::unique_ptr<RunningProgram> listener_;
    std::unique_ptr<NftDaemon> daemon_;
};

// status has no rule file: it names the ports instead, after the driver's
// line, and keeps its exit code 0 while the rules are in force.
TEST_P(FirewallAdvice, ApplyAndStatusWarnOfAChainThatDropsTheTranslatedConnections) {
    const FirewallShape& shape = GetParam();
    const ProgramResult applied = kestrunctl({"apply", rules_.string()});
    EXPECT_EQ(applied.exitCode, 0) << applied.err;
    EXPECT_EQ(applied.out, "Rules have been applied successfully!\n");
    EXPECT_EQ(applied.err, shape.warning);

    const ProgramResult status = kestrunctl({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    std::string expected =
        socket() + ": driver interface 0x0004002700000000 (4.39.0.0), compatible\n";
    if (*shape.status != '\0') expected += socket() + ": " + shape.status + "\n";
    EXPECT_EQ(status.out, expected);
    EXPECT_EQ(status.err, "");

    EXPECT_EQ(incoming8080(), shape.lands);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FirewallAdvice,
    ::testing::Values(
        FirewallShape{"HostFirewallWithPolicyDrop",
                      "table inet host_fw {\n"
                      "  chain input {\n"
                      "    type filter hook input priority 0; policy drop;\n"
                      "    ct state established,related accept\n"
                      "    iif \"lo\" accept\n"
                      "    tcp dport 22 accept\n"
                      "  }\n"
                      "}\n",
                      "The rules are in force, but another firewall may drop the connections of "
                      "rule 1: table inet host_fw, chain input (input hook) drops what it does "
                      "not accept.\n",
                      "none",
                      "another firewall may drop connections to incoming TCP port 8080: table "
                      "inet host_fw, chain input (input hook) drops what it does not accept."},
        // A container engine's tables: a forward filter and a NAT chain,
        // nothing on the input hook.
        FirewallShape{"ContainerEngineForwardOnly",
                      "table ip engine {\n"
                      "  chain FORWARD { type filter hook forward priority 0; policy drop; }\n"
                      "  chain PREROUTING { type nat hook prerouting priority -100; policy "
                      "accept; }\n"
                      "}\n",
                      "", "host 80"},
        FirewallShape{"ZoneFirewall",
                      "table inet zone {\n"
                      "  chain input { type filter hook input priority 0; policy drop; }\n"
                      "  chain forward { type filter hook forward priority 0; policy drop; }\n"
                      "}\n",
                      "The rules are in force, but another firewall may drop the connections of "
                      "rule 1: table inet zone, chain input (input hook) drops what it does not "
                      "accept.\n",
                      "none",
                      "another firewall may drop connections to incoming TCP port 8080: table "
                      "inet zone, chain input (input hook) drops what it does not accept."},
        FirewallShape{"ZoneFirewallThatAcceptsTranslatedConnections",
                      "table inet zone {\n"
                      "  chain input {\n"
                      "    type filter hook input priority 0; policy drop;\n"
                      "    ct status dnat accept\n"
                      "  }\n"
                      "  chain forward { type filter hook forward priority 0; policy drop; }\n"
                      "}\n",
                      "", "host 80"},
        FirewallShape{"NoOtherFirewall", "", "", "host 80"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The container engine's forward filter does drop what a rule sends to
// another computer: that rule is warned about, by its hook.
TEST(FirewallAdviceForwarding, AForwardFilterThatDropsIsNamedForARuleToAnotherComputer) {
    if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
    ThreeNamespaces namespaces;
    ASSERT_TRUE(namespaces.made());
    TempDir device, state, files;
    const auto script = files / "engine.nft";
    std::ofstream(script)
        << "table ip engine {\n"
           "  chain FORWARD { type filter hook forward priority 0; policy drop; }\n"
           "}\n";
    const ProgramResult loaded =
        runProgram(inNamespace(namespaces.self(), {nftTool(), "-f", script.string()}));
    ASSERT_EQ(loaded.exitCode, 0) << loaded.err;

    rules::RuleSet set;
    set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}),
               *rules::parseTargetAddress(kTarget.v4));
    set.append(rule({.first = 8081, .last = 8081, .to = 80, .id = 2}));  // stays here
    const auto file = files / "rules.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(file, set), rules::WriteResult::Ok);
    RunningProgram listener(inNamespace(namespaces.target(), {kProbe, "listen", "target", "80"}));
    ASSERT_TRUE(listener.waitForOutput("ready\n")) << listener.err();
    NftDaemon daemon(namespaces.self(), device.path(), state.path());
    ASSERT_TRUE(daemon.up());

    const ProgramResult applied = runProgram({kKestrunctl, "apply", file.string()},
                                             {"HALVORN_DEVICE_DIR=" + device.path().string()});
    EXPECT_EQ(applied.exitCode, 0) << applied.err;
    EXPECT_EQ(applied.err,
              "The rules are in force, but another firewall may drop the connections of rule 1: "
              "table ip engine, chain FORWARD (forward hook) drops what it does not accept.\n");
    const ProgramResult asked = runProgram(
        inNamespace(namespaces.client(), {kProbe, "ask", "tcp", kThisToClient.v4, "8080"}));
    EXPECT_EQ(asked.out, "none\n");
}

// Outgoing rules' connections meet the output hook with their translated
// port; one sent to another computer then leaves, one reflected to this
// computer comes back in on the input hook over loopback. A strict firewall
// drops both until it lets their ports out and loopback in. Its `oif "lo"`
// on output lets neither out: there the interface is still the one the
// connection was first routed to.
TEST(FirewallAdviceOutgoing, OutputAndLoopbackInputChainsAreNamedForOutgoingRules) {
    if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
    NamespacePair namespaces;
    ASSERT_TRUE(namespaces.made());
    TempDir device, state, files;
    const auto load = [&](const std::string& outputAccepts, const std::string& inputAccepts) {
        const auto script = files / "strict.nft";
        std::ofstream(script) << "table inet strict\n"
                                 "delete table inet strict\n"
                                 "table inet strict {\n"
                                 "  chain output {\n"
                                 "    type filter hook output priority 0; policy drop;\n"
                                 "    ct state established,related accept\n"
                                 "    oif \"lo\" accept\n"
                              << outputAccepts
                              << "    tcp dport 22 accept\n"
                                 "  }\n"
                                 "  chain input {\n"
                                 "    type filter hook input priority 0; policy drop;\n"
                                 "    ct state established,related accept\n"
                              << inputAccepts
                              << "    tcp dport 22 accept\n"
                                 "  }\n"
                                 "}\n";
        return runProgram(inNamespace(namespaces.host(), {nftTool(), "-f", script.string()}));
    };
    ASSERT_EQ(load("", "").exitCode, 0);

    rules::RuleSet set;
    set.append(rule({.outgoing = true, .first = 8080, .last = 8080, .to = 80, .id = 1}));
    set.append(rule(
        {.outgoing = true, .first = 9090, .last = 9090, .to = 90, .reflection = true, .id = 2}));
    const auto file = files / "rules.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(file, set), rules::WriteResult::Ok);
    RunningProgram remote(inNamespace(namespaces.remote(), {kProbe, "listen", "remote", "80"}));
    ASSERT_TRUE(remote.waitForOutput("ready\n")) << remote.err();
    RunningProgram local(inNamespace(namespaces.host(), {kProbe, "listen", "host", "90"}));
    ASSERT_TRUE(local.waitForOutput("ready\n")) << local.err();
    NftDaemon daemon(namespaces.host(), device.path(), state.path());
    ASSERT_TRUE(daemon.up());
    const std::vector<std::string> env = {"HALVORN_DEVICE_DIR=" + device.path().string()};
    const auto ask = [&](const char* port) {
        return runProgram(
                   inNamespace(namespaces.host(), {kProbe, "ask", "tcp", kRemoteAddress, port}))
            .out;
    };

    const ProgramResult applied = runProgram({kKestrunctl, "apply", file.string()}, env);
    EXPECT_EQ(applied.exitCode, 0) << applied.err;
    EXPECT_EQ(applied.err,
              "The rules are in force, but another firewall may drop the connections of rules 1 "
              "and 2: table inet strict, chain output (output hook) drops what it does not "
              "accept.\nAnother firewall may also drop the connections of rule 2: table inet "
              "strict, chain input (input hook) drops what it does not accept.\n");
    EXPECT_EQ(ask("8080"), "none\n");
    EXPECT_EQ(ask("9090"), "none\n");
    const ProgramResult json = runProgram({kKestrunctl, "status", file.string(), "--json"}, env);
    EXPECT_NE(json.out.find("{\"rules\": [1, 2], \"direction\": \"outgoing\", \"protocol\": "
                            "\"tcp\", \"family\": \"inet\", \"table\": \"strict\", "
                            "\"chain\": \"output\", \"hook\": \"output\""),
              std::string::npos)
        << json.out;

    // Loopback let in, but not let out: the output chain is still named for
    // both, and does drop the reflected one.
    ASSERT_EQ(load("", "    iif \"lo\" accept\n").exitCode, 0);
    const ProgramResult loopbackIn = runProgram({kKestrunctl, "apply", file.string()}, env);
    EXPECT_EQ(loopbackIn.err,
              "The rules are in force, but another firewall may drop the connections of rules 1 "
              "and 2: table inet strict, chain output (output hook) drops what it does not "
              "accept.\n");
    EXPECT_EQ(ask("9090"), "none\n");

    // Let out by the ports they were translated to, and loopback let in:
    // nothing is named, and both arrive.
    ASSERT_EQ(load("    tcp dport { 80, 90 } accept\n", "    iif \"lo\" accept\n").exitCode, 0);
    const ProgramResult again = runProgram({kKestrunctl, "apply", file.string()}, env);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(ask("8080"), "remote 80\n");
    EXPECT_EQ(ask("9090"), "host 90\n");
}

}  // namespace
}  // namespace kestrun::testing
