// One nft buffer is one transaction: a refused one leaves the rules that were
// in force. Run in a namespace of its own, entered by the test's thread.

#include <gtest/gtest.h>

#include "halvorn/nft_backend.h"
#include "halvorn/nft_rules.h"
#include "halvorn/program_decoder.h"
#include "netns_support.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace kestrun::testing {
namespace {

halvorn::Program vectorProgram(const std::string& name, int table) {
    const auto bytes = vectorRequest(name, table);
    halvorn::DecodeResult result = halvorn::decodeProgramRequest(bytes);
    EXPECT_TRUE(result.ok()) << result.reason();
    return result.ok() ? result.takeProgram() : halvorn::Program{};
}

TEST(NftTransaction, ARefusedBufferLeavesThePreviousRulesInForce) {
    if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
    NamespacePair namespaces;
    ASSERT_TRUE(namespaces.made());
    ThreadInNamespace inside(namespaces.host());
    ASSERT_TRUE(inside.entered());

    std::string error;
    auto backend = halvorn::NftBackend::open(&error);
    ASSERT_TRUE(backend) << error;
    const auto incoming = std::make_shared<halvorn::Program>(vectorProgram("one-incoming-tcp", 1));
    ASSERT_EQ(backend->install(halvorn::Table::Tcp, incoming), std::nullopt);

    auto session = halvorn::NftSession::open();
    ASSERT_TRUE(session);
    const auto reflection = vectorProgram("outgoing-range-reflection", 1);
    const std::string replacing = halvorn::tableText(planTable(halvorn::Table::Tcp, &reflection));
    // The new table's rules, and one command the kernel refuses at the end.
    const auto refusal =
        session->run(replacing + "add element inet halvorn no_such_map { 1 : 2 }\n");
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("Error"), std::string::npos) << *refusal;

    ASSERT_EQ(session->run("list table inet halvorn"), std::nullopt);
    const std::string listing = session->output();
    EXPECT_NE(listing.find("8080 : 80"), std::string::npos) << listing;
    EXPECT_NE(listing.find("redirect to :tcp dport map @tcp_in_redirect"), std::string::npos)
        << listing;
    EXPECT_EQ(listing.find("5000 : 6000"), std::string::npos) << listing;

    // The same buffer without the bad command goes through whole.
    ASSERT_EQ(session->run(replacing), std::nullopt);
    ASSERT_EQ(session->run("list table inet halvorn"), std::nullopt);
    EXPECT_NE(session->output().find("5000 : 6000"), std::string::npos);
    EXPECT_EQ(session->output().find("8080 : 80"), std::string::npos);

    ASSERT_EQ(backend->removeTable(), std::nullopt);
    EXPECT_TRUE(session->run("list table inet halvorn"));
}

}  // namespace
}  // namespace kestrun::testing
