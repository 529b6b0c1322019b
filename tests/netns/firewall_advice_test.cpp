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

}  // namespace
}  // namespace kestrun::testing
