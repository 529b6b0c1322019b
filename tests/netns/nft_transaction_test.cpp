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

    const std::string& ns = namespaces.host();
    const auto reflection = vectorProgram("outgoing-range-reflection", 1);
    const std::string replacing = halvorn::tableText(planTable(halvorn::Table::Tcp, &reflection));
    // The new table's rules, and one command the kernel refuses at the end.
    const ProgramResult refusal = nftBufferIn(
        ns, replacing + "add element inet halvorn no_such_map { 1 : 2 }\n", state.path());
    ASSERT_NE(refusal.exitCode, 0);
    EXPECT_NE(refusal.err.find("Error"), std::string::npos) << refusal.err;

    const ProgramResult listed = nftIn(ns, {"list", "table", "inet", "halvorn"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("8080 : 80"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("redirect to :tcp dport map @tcp_in_redirect"), std::string::npos)
        << listed.out;
    EXPECT_EQ(listed.out.find("5000 : 6000"), std::string::npos) << listed.out;

    // The same buffer without the bad command goes through whole.
    const ProgramResult replaced = nftBufferIn(ns, replacing, state.path());
    ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
    const ProgramResult relisted = nftIn(ns, {"list", "table", "inet", "halvorn"});
    ASSERT_EQ(relisted.exitCode, 0) << relisted.err;
    EXPECT_NE(relisted.out.find("5000 : 6000"), std::string::npos);
    EXPECT_EQ(relisted.out.find("8080 : 80"), std::string::npos);

    ASSERT_TRUE(backend->removeTable().ok());
    EXPECT_NE(nftIn(ns, {"list", "table", "inet", "halvorn"}).exitCode, 0);
}

// The offset probe is one transaction that leaves nothing, whatever the kernel
// answers; and a probe chain an earlier run left is gone after a start.
TEST(NftTransaction, TheOffsetProbeLeavesNoChainBehind) {
    if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
    NamespacePair namespaces;
    ASSERT_TRUE(namespaces.made());
    ThreadInNamespace inside(namespaces.host());
    ASSERT_TRUE(inside.entered());
    const auto probeChains = [&namespaces] {
        const ProgramResult listed = nftIn(namespaces.host(), {"list", "ruleset"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        return listed.out.find("offset_probe") != std::string::npos;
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
    const ProgramResult left = nftBufferIn(namespaces.host(),
                                           "add chain inet halvorn offset_probe\n"
                                           "add rule inet halvorn offset_probe counter accept\n",
                                           state.path());
    ASSERT_EQ(left.exitCode, 0) << left.err;
    ASSERT_TRUE(probeChains());
    {
        auto opened = halvorn::NftBackend::open({state.path(), {}});
        ASSERT_TRUE(opened.ok()) << opened.status().message();
    }
    EXPECT_FALSE(probeChains());
}

}  // namespace
}  // namespace kestrun::testing
