// A rule that sends its connections to one of this computer's own addresses,
// applied with kestrunctl to halvornd --backend nft inside the host
// namespace of a NamespacePair: refused at Apply with the reason on standard
// error, the rules in force as they were. The other end's addresses, and
// others of the host's subnet, are targets. They need root; elsewhere they
// skip.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "halvorn/kernel/own_addresses.h"
#include "netns_support.h"
#include "rules/rule_file.h"
#include "rules/rule_set.h"
#include "rules/target_address.h"
#include "support/processes.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"

namespace kestrun::testing {
namespace {

// Drives kestrunctl and halvornd together and judges each Apply by exit code, both output streams
// and the nft ruleset listed before and after it. The fixture gives each test a fresh daemon, and
// rules reach it as a file that kestrunctl reads. The last test sends no rules: it calls
// halvornd's address reader directly, from a thread inside the host namespace.
const std::string kKestrunctl = KESTRUNCTL_PATH;

class OwnAddress : public ::testing::Test {
  protected:
    // A skip or a failed ASSERT here keeps the test body from running, so the bodies can take
    // namespaces_ and daemon_ as set.
    void SetUp() override {
        if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
        namespaces_ = std::make_unique<NamespacePair>();
        ASSERT_TRUE(namespaces_->made());
        daemon_ = std::make_unique<NftDaemon>(namespaces_->host(), device_.path(), state_.path());
        ASSERT_TRUE(daemon_->up());
    }

    // Runs after a skipped SetUp too; daemon_ is null then and reset() does nothing.
    void TearDown() override { daemon_.reset(); }

    // TCP 8080 and UDP 5353 sent to the other end, and `extra`.
    ProgramResult apply(const std::vector<std::pair<RuleFields, const char*>>& extra) {
        rules::RuleSet set;
        set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}),
                   *rules::parseTargetAddress(kRemoteAddress));
        set.append(rule({.tcp = false, .first = 5353, .last = 5353, .to = 53, .id = 2}),
                   *rules::parseTargetAddress(kRemoteAddress));
        // Each target has to parse, since the result is dereferenced at once.
        for (const auto& [fields, target] : extra)
            set.append(rule(fields), *rules::parseTargetAddress(target));
        const auto file = files_.path() / "rules.Kestrun";
        EXPECT_EQ(rules::writeRuleFile(file, set), rules::WriteResult::Ok);
        // kestrunctl isn't started in the host namespace, as nft is below: it finds the daemon
        // through the device folder, not over the network.
        return runProgram({kKestrunctl, "apply", file.string()},
                          {"HALVORN_DEVICE_DIR=" + device_.path().string()});
    }

    std::string ruleset() {
        const ProgramResult r =
            runProgram(inNamespace(namespaces_->host(), {nftTool(), "list", "ruleset"}));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Listings are compared as whole strings, and counters can move without a rule changing.
        return withoutCounts(r.out);
    }

    std::unique_ptr<NamespacePair> namespaces_;
    TempDir device_, state_, files_;
    std::unique_ptr<NftDaemon> daemon_;
};

// One extra rule to try on top of the two base rules, and how its Apply should end.
struct TargetCase {
    const char* name;
    bool tcp;
    const char* target;
    const char* refusal;  // what kestrunctl apply writes to standard error; empty: applied
};

TEST_F(OwnAddress, AnAddressOfThisComputerIsRefusedAndTheRulesInForceStay) {
    const std::vector<TargetCase> cases = {
        {"own IPv4", true, kHostAddress,
         "Unable to apply rules-1 to the device!\n198.18.0.2 is an address of this computer: a "
         "rule that sends connections to it should leave the address out, which keeps them "
         "here.\n"},
        {"own IPv6", true, kHostAddress6,
         "Unable to apply rules-1 to the device!\n2001:2::2 is an address of this computer: a "
         "rule that sends connections to it should leave the address out, which keeps them "
         "here.\n"},
        {"own IPv4, UDP", false, kHostAddress,
         "Unable to apply rules-2 to the device!\n198.18.0.2 is an address of this computer: a "
         "rule that sends connections to it should leave the address out, which keeps them "
         "here.\n"},
        {"another of the subnet", true, "198.18.0.3", ""},
        {"the other namespace's IPv6", true, kRemoteAddress6, ""},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult before = apply({});
        ASSERT_EQ(before.exitCode, 0) << before.err;
        const std::string inForce = ruleset();
        // Without this, two empty listings would compare equal and a refusal would seem to have
        // kept the rules.
        ASSERT_NE(inForce.find("dnat ip to 198.18.0.1:80"), std::string::npos) << inForce;

        // Port 9090 is in neither base rule, so an accepted case must change the listing. The
        // protocol decides the name in the refusal: rules-1 for TCP, rules-2 for UDP.
        const ProgramResult r =
            apply({{{.tcp = c.tcp, .first = 9090, .last = 9090, .to = 90, .id = 3}, c.target}});
        if (*c.refusal == '\0') {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.out, "Rules have been applied successfully!\n");
            EXPECT_NE(ruleset(), inForce);
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.refusal);
            EXPECT_EQ(ruleset(), inForce);
        }
    }
    // Stopped first, so that the log is read after the daemon's last line.
    daemon_->stop();
    EXPECT_NE(daemon_->log().find("halvornd: refused rules-1: 198.18.0.2 is an address of this "
                                  "computer"),
              std::string::npos)
        << daemon_->log();
}

// What halvornd reads there: both of the host's addresses and its
// loopback's, and neither of the other end's.
TEST_F(OwnAddress, TheHostNamespaceHoldsItsOwnAddressesOnly) {
    std::vector<std::string> texts;
    {
        // A thread's network namespace decides which addresses it sees, so the read has to happen
        // while inHost is alive.
        ThreadInNamespace inHost(namespaces_->host());
        ASSERT_TRUE(inHost.entered());
        const halvorn::Result<std::vector<halvorn::TargetAddress>> own =
            halvorn::readOwnAddresses();
        ASSERT_TRUE(own.ok()) << own.status().message();
        for (const halvorn::TargetAddress& address : own.value()) {
            // The daemon and the client each have their own address type; copying the fields lets
            // the client's formatter give text to compare.
            rules::TargetAddress client;
            client.ipv6 = address.ipv6;
            client.bytes = address.bytes;
            texts.push_back(rules::targetAddressText(client));
        }
    }
    // Asks only that these are present, so a further address, such as an IPv6 link-local one,
    // doesn't fail the test.
    for (const char* own : {kHostAddress, kHostAddress6, "127.0.0.1", "::1"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), own), texts.end()) << own;
    for (const char* other : {kRemoteAddress, kRemoteAddress6})
        EXPECT_EQ(std::find(texts.begin(), texts.end(), other), texts.end()) << other;
}

}  // namespace
}  // namespace kestrun::testing
