// The count query (0x2240F8), the advice query (0x2240F4) and the program
// digests behind kestrunctl status FILE, of halvornd's nft backend, asked on
// the wire while real connections come through an incoming rule: the counts
// are the connections made and answered, and a host firewall that drops what
// it does not accept is named, with the port, while the connections it drops
// are counted and not answered. Two namespaces; they need root, and skip
// elsewhere.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/le_bytes.h"
#include "halvorn/service/client.h"
#include "netns_support.h"
#include "rules/rule_file.h"
#include "rules/rule_set.h"
#include "support/processes.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"
#include "support/watch_counts_text.h"

namespace kestrun::testing {
namespace {

const std::string kKestrunctl = KESTRUNCTL_PATH;
const std::string kProbe = NETNS_PROBE_PATH;
constexpr std::uint32_t kQueryAdvice = 0x2240F4;
constexpr std::uint32_t kQueryCounts = 0x2240F8;
constexpr std::uint32_t kQueryFeatures = 0x2240EC;

struct Count {
    std::uint8_t protocol, direction;
    std::uint16_t port;
    std::uint64_t connections, answered;
    bool operator==(const Count&) const = default;
};

class CountsAndAdvice : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
        namespaces_ = std::make_unique<NamespacePair>();
        ASSERT_TRUE(namespaces_->made());
        daemon_ =
            std::make_unique<NftDaemon>(namespaces_->host(), deviceDir_.path(), stateDir_.path());
        ASSERT_TRUE(daemon_->up());
        rules::RuleSet set;
        set.append(rule({.first = 8080, .last = 8080, .to = 80}));
        ASSERT_EQ(rules::writeRuleFile(rules_, set), rules::WriteResult::Ok);
        const ProgramResult applied =
            runProgram({kKestrunctl, "apply", rules_.string(), "--notify", "none"},
                       {"HALVORN_DEVICE_DIR=" + deviceDir_.path().string()});
        ASSERT_EQ(applied.exitCode, 0) << applied.err;
        listener_ = std::make_unique<RunningProgram>(
            inNamespace(namespaces_->host(), {kProbe, "listen", "host", "80"}));
        ASSERT_TRUE(listener_->waitForOutput("ready\n")) << listener_->err();
    }

    // One control call on a new connection; its data, or nothing.
    std::optional<std::vector<std::uint8_t>> ask(std::uint32_t code) {
        auto client = halvorn::Client::connect(deviceDir_.path() / "Halvorn");
        if (!client.ok()) return std::nullopt;
        halvorn::Client c = client.take();
        if (c.open(3, "") != 0u) return std::nullopt;
        const auto reply = c.control(code, 64 * 1024);
        if (!reply || reply->status != 0) return std::nullopt;
        return reply->data;
    }

    std::vector<Count> counts() {
        const auto data = ask(kQueryCounts);
        EXPECT_TRUE(data);
        std::vector<Count> out;
        if (!data || data->size() < 4) return out;
        const std::uint32_t n = le::getU32(data->data());
        EXPECT_EQ(data->size(), 4 + 20u * n);
        for (std::uint32_t i = 0; i < n && 4 + 20 * (i + 1) <= data->size(); ++i) {
            const std::uint8_t* r = data->data() + 4 + 20 * i;
            out.push_back({r[0], r[1], le::getU16(r + 2), le::getU64(r + 4), le::getU64(r + 12)});
        }
        return out;
    }

    // The counts as nft lists them (the daemon reads them over netlink).
    std::vector<Count> listedCounts() {
        const ProgramResult listed = nft("list table inet halvorn_counts");
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        std::vector<Count> out;
        for (const halvorn::PortCount& c : halvorn::parseCounts(listed.out)) {
            out.push_back({static_cast<std::uint8_t>(c.protocol == halvorn::Protocol::Tcp ? 6 : 17),
                           static_cast<std::uint8_t>(c.direction == halvorn::Direction::Incoming),
                           c.port, c.connections, c.answered});
        }
        return out;
    }

    // What lands on incoming 8080, asked `times` times from the remote end.
    void connect(int times, const std::string& lands) {
        for (int i = 0; i < times; ++i) {
            const ProgramResult r = runProgram(
                inNamespace(namespaces_->remote(), {kProbe, "ask", "tcp", kHostAddress, "8080"}));
            EXPECT_EQ(r.out, lands + "\n");
        }
    }

    ProgramResult nft(const std::string& commands) {
        return runProgram(inNamespace(namespaces_->host(), {nftTool(), commands}));
    }

    std::unique_ptr<NamespacePair> namespaces_;
    TempDir deviceDir_, stateDir_, files_;
    std::filesystem::path rules_ = files_.path() / "rules.Kestrun";
    std::unique_ptr<NftDaemon> daemon_;
    std::unique_ptr<RunningProgram> listener_;
};

TEST_F(CountsAndAdvice, CountsTheConnectionsMadeAndAnsweredAndNamesTheChainThatDrops) {
    const auto features = ask(kQueryFeatures);
    ASSERT_TRUE(features);
    EXPECT_EQ(le::getU64(features->data()) & 6u, 6u) << "advice and counts";
    EXPECT_EQ(counts(), std::vector<Count>{});
    EXPECT_EQ(ask(kQueryAdvice), (std::vector<std::uint8_t>{0, 0, 0, 0}));

    connect(3, "host 80");
    EXPECT_EQ(counts(), (std::vector<Count>{{6, 1, 8080, 3, 3}}));

    // A host firewall's default: only ssh in.
    ASSERT_EQ(nft("add table inet host_fw; add chain inet host_fw input { type filter hook input "
                  "priority 0; policy drop; }; add rule inet host_fw input ct state "
                  "established,related accept; add rule inet host_fw input tcp dport 22 accept")
                  .exitCode,
              0);
    const auto advice = ask(kQueryAdvice);
    ASSERT_TRUE(advice);
    const std::vector<std::uint8_t>
        expected = {1,   0,   0,   0,  // one record
                    1,   1,   6,   0,  // inet, input, TCP
                    7,   0,   'h', 'o', 's', 't', '_', 'f',  'w',  5,    0,   'i',
                    'n', 'p', 'u', 't', 11,  0,   'p', 'o',  'l',  'i',  'c', 'y',
                    ' ', 'd', 'r', 'o', 'p', 1,   0,   0x90, 0x1F, 0x90, 0x1F};  // 8080-8080
    EXPECT_EQ(*advice, expected);
    connect(2, "none");
    EXPECT_EQ(counts(), (std::vector<Count>{{6, 1, 8080, 5, 3}}));
    EXPECT_EQ(counts(), listedCounts());

    // Accepting what a NAT translated takes the advice back.
    ASSERT_EQ(nft("insert rule inet host_fw input ct status dnat accept").exitCode, 0);
    EXPECT_EQ(ask(kQueryAdvice), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    connect(1, "host 80");
    EXPECT_EQ(counts(), (std::vector<Count>{{6, 1, 8080, 6, 4}}));

    // A new program starts the counts again; the same one keeps them.
    const ProgramResult again =
        runProgram({kKestrunctl, "apply", rules_.string(), "--notify", "none"},
                   {"HALVORN_DEVICE_DIR=" + deviceDir_.path().string()});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(counts(), (std::vector<Count>{{6, 1, 8080, 6, 4}}));
    rules::RuleSet other;
    other.append(rule({.first = 8080, .last = 8080, .to = 81}));
    ASSERT_EQ(rules::writeRuleFile(rules_, other), rules::WriteResult::Ok);
    ASSERT_EQ(runProgram({kKestrunctl, "apply", rules_.string(), "--notify", "none"},
                         {"HALVORN_DEVICE_DIR=" + deviceDir_.path().string()})
                  .exitCode,
              0);
    EXPECT_EQ(counts(), std::vector<Count>{});
}

// What kestrunctl status says of it, as scripts read it: the rule's counts
// and the chain that may drop its connections.
TEST_F(CountsAndAdvice, StatusInJsonCountsTheRulesConnectionsAloneAndBehindADroppingChain) {
    const auto status = [&]() {
        const ProgramResult r = runProgram({kKestrunctl, "status", rules_.string(), "--json"},
                                           {"HALVORN_DEVICE_DIR=" + deviceDir_.path().string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    };
    connect(3, "host 80");
    std::string json = status();
    EXPECT_NE(json.find("\"rules\": [{\"rule\": 1, \"connections\": 3, \"answered\": 3}]"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"warnings\": []"), std::string::npos) << json;

    // Behind a host firewall that lets only ssh in, with counts started again.
    ASSERT_EQ(nft("add table inet host_fw; add chain inet host_fw input { type filter hook input "
                  "priority 0; policy drop; }; add rule inet host_fw input tcp dport 22 accept")
                  .exitCode,
              0);
    const std::filesystem::path none = files_.path() / "none.Kestrun";
    ASSERT_EQ(rules::writeRuleFile(none, rules::RuleSet{}), rules::WriteResult::Ok);
    ASSERT_EQ(runProgram({kKestrunctl, "apply", none.string(), "--notify", "none"},
                         {"HALVORN_DEVICE_DIR=" + deviceDir_.path().string()})
                  .exitCode,
              0);
    const ProgramResult applied =
        runProgram({kKestrunctl, "apply", rules_.string(), "--notify", "none"},
                   {"HALVORN_DEVICE_DIR=" + deviceDir_.path().string()});
    ASSERT_EQ(applied.exitCode, 0) << applied.err;
    EXPECT_NE(applied.err.find("another firewall may drop the connections of rule 1: table inet "
                               "host_fw, chain input (input hook)"),
              std::string::npos)
        << applied.err;
    connect(3, "none");
    json = status();
    EXPECT_NE(json.find("\"rules\": [{\"rule\": 1, \"connections\": 3, \"answered\": 0}]"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"table\": \"host_fw\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"reason\": \"policy drop\""), std::string::npos) << json;
}

// The nft backend keeps the digests as the sim backend does, across a
// restart too: status FILE says whether the file's rules are those in force,
// compiled with the notifications they were applied with.
TEST_F(CountsAndAdvice, StatusOfTheFileSaysWhetherItsRulesAreInForce) {
    const auto fileLine = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {kKestrunctl, "status", rules_.string()});
        const ProgramResult r =
            runProgram(args, {"HALVORN_DEVICE_DIR=" + deviceDir_.path().string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string head = (deviceDir_ / "Halvorn").string() + ": " + rules_.string() + ": ";
        const std::size_t at = r.out.find(head);
        if (at == std::string::npos) return std::string("no line: ") + r.out;
        return r.out.substr(at + head.size(), r.out.find('\n', at) - at - head.size());
    };
    const auto features = ask(kQueryFeatures);
    ASSERT_TRUE(features);
    EXPECT_EQ(le::getU64(features->data()) & 8u, 8u) << "program digests";
    EXPECT_EQ(fileLine({"--notify", "none"}), "in force");
    EXPECT_EQ(fileLine({}), "not in force") << "applied with no notification on";

    ASSERT_EQ(daemon_->stop(), 0);
    daemon_ = std::make_unique<NftDaemon>(namespaces_->host(), deviceDir_.path(), stateDir_.path());
    ASSERT_TRUE(daemon_->up());
    EXPECT_EQ(fileLine({"--notify", "none"}), "in force");
    connect(1, "host 80");
}

}  // namespace
}  // namespace kestrun::testing
