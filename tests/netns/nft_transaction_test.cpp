// One nft buffer is one transaction: a refused one leaves the rules that were
// in force. Run in a namespace of its own, entered by the test's thread.

#include <gtest/gtest.h>

#include "halvorn/kernel/nft_backend.h"
#include "halvorn/kernel/nft_netlink.h"
#include "halvorn/kernel/nft_rules.h"
#include "halvorn/program/program_decoder.h"
#include "netns_support.h"
#include "support/fixtures.h"
#include "support/nft_text.h"
#include "support/temp_dir.h"

namespace kestrun::testing {
namespace {

halvorn::Program vectorProgram(const std::string& name, int table) {
    const auto bytes = vectorRequest(name, table);
    halvorn::Result<halvorn::Program> result = halvorn::decodeProgramRequest(bytes);
    EXPECT_TRUE(result.ok()) << result.status().message();
    return result.ok() ? result.take() : halvorn::Program{};
}

TEST(NftTransaction, ARefusedBufferLeavesThePreviousRulesInForce) {
    if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
    NamespacePair namespaces;
    ASSERT_TRUE(namespaces.made());
    ThreadInNamespace inside(namespaces.host());
    ASSERT_TRUE(inside.entered());

    TempDir state;
    auto opened = halvorn::NftBackend::open({state.path(), {}});
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    const auto backend = opened.take();
    const auto incoming = std::make_shared<halvorn::Program>(vectorProgram("one-incoming-tcp", 1));
    const halvorn::Status installed = backend->install(halvorn::Table::Tcp, incoming);
    ASSERT_TRUE(installed.ok()) << installed.message();

    auto session = halvorn::NftSession::open();
    ASSERT_TRUE(session);
    const auto reflection = vectorProgram("outgoing-range-reflection", 1);
    const std::string replacing = halvorn::tableText(planTable(halvorn::Table::Tcp, &reflection));
    // The new table's rules, and one command the kernel refuses at the end.
    const auto refusal =
        session->run(replacing + "add element inet halvorn no_such_map { 1 : 2 }\n");
    ASSERT_FALSE(refusal.ok());
    EXPECT_NE(refusal.message().find("Error"), std::string::npos) << refusal.message();

    ASSERT_TRUE(session->run("list table inet halvorn").ok());
    const std::string listing = session->output();
    EXPECT_NE(listing.find("8080 : 80"), std::string::npos) << listing;
    EXPECT_NE(listing.find("redirect to :tcp dport map @tcp_in_redirect"), std::string::npos)
        << listing;
    EXPECT_EQ(listing.find("5000 : 6000"), std::string::npos) << listing;

    // The same buffer without the bad command goes through whole.
    const halvorn::Status replaced = session->run(replacing);
    ASSERT_TRUE(replaced.ok()) << replaced.message();
    ASSERT_TRUE(session->run("list table inet halvorn").ok());
    EXPECT_NE(session->output().find("5000 : 6000"), std::string::npos);
    EXPECT_EQ(session->output().find("8080 : 80"), std::string::npos);

    ASSERT_TRUE(backend->removeTable().ok());
    EXPECT_FALSE(session->run("list table inet halvorn").ok());
}

// The offset probe is one transaction that leaves nothing, whatever the kernel
// answers; and a probe chain an earlier run left is gone after a start.
TEST(NftTransaction, TheOffsetProbeLeavesNoChainBehind) {
    if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
    NamespacePair namespaces;
    ASSERT_TRUE(namespaces.made());
    ThreadInNamespace inside(namespaces.host());
    ASSERT_TRUE(inside.entered());
    auto session = halvorn::NftSession::open();
    ASSERT_TRUE(session);
    const auto probeChains = [&session] {
        EXPECT_TRUE(session->run("list ruleset").ok());
        return session->output().find("offset_probe") != std::string::npos;
    };

    TempDir state;
    {
        auto opened = halvorn::NftBackend::open({state.path(), {}});
        ASSERT_TRUE(opened.ok()) << opened.status().message();
    }
    EXPECT_FALSE(probeChains());
    {
        auto netlink = halvorn::NftNetlink::open();
        ASSERT_TRUE(netlink.ok()) << netlink.status().message();
        halvorn::NftTransaction probe;
        probe.addOffsetProbe(false);
        // Taken or refused (a kernel without offsets), nothing stays.
        (void)netlink.value()->commit(probe);
        EXPECT_FALSE(probeChains());
    }

    // What a run stopped between an add and its removal would have left.
    ASSERT_TRUE(session
                    ->run("add chain inet halvorn offset_probe\n"
                          "add rule inet halvorn offset_probe counter accept\n")
                    .ok());
    ASSERT_TRUE(probeChains());
    {
        auto opened = halvorn::NftBackend::open({state.path(), {}});
        ASSERT_TRUE(opened.ok()) << opened.status().message();
    }
    EXPECT_FALSE(probeChains());
}

}  // namespace
}  // namespace kestrun::testing
