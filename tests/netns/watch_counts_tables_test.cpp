// The alert watch's and the connection counts' tables as halvornd sends them
// (netlink batches: watch_transaction.h, counts_transaction.h) against the
// same tables loaded by nft itself from their text (support/
// watch_counts_text.h): nft lists both alike, the counts read back over
// netlink are the ones the listing shows, and a change the kernel refuses is
// reported with its reason. halvornd's side runs in one namespace (entered by
// the test's thread), nft's in the other; they need root, and skip elsewhere.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "halvorn/kernel/counts_table.h"
#include "halvorn/kernel/nft_netlink.h"
#include "halvorn/kernel/watch_rules.h"
#include "halvorn/kernel/watch_transaction.h"
#include "netns_support.h"
#include "support/temp_dir.h"
#include "support/watch_counts_text.h"

namespace kestrun::testing {
namespace {

using halvorn::WatchPlan;
using halvorn::WatchSpan;

constexpr std::uint16_t kGroup = 77;

class WatchAndCountsTables : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
        namespaces_ = std::make_unique<NamespacePair>();
        ASSERT_TRUE(namespaces_->made());
        inside_ = std::make_unique<ThreadInNamespace>(namespaces_->host());
        ASSERT_TRUE(inside_->entered());
        auto opened = halvorn::NftNetlink::open();
        ASSERT_TRUE(opened.ok()) << opened.status().message();
        netlink_ = opened.take();
    }

    void TearDown() override {
        netlink_.reset();
        inside_.reset();
    }

    // halvornd's side: the namespace the thread is in.
    const std::string& ours() const { return namespaces_->host(); }
    // nft's side.
    const std::string& nfts() const { return namespaces_->remote(); }

    ProgramResult nft(const std::string& ns, const std::vector<std::string>& args) {
        std::vector<std::string> argv{nftTool()};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(inNamespace(ns, argv));
    }

    // The text run by nft in its namespace, as one transaction.
    void load(const std::string& text) {
        const std::filesystem::path file = files_.path() / "buffer.nft";
        std::ofstream(file) << text;
        const ProgramResult loaded = nft(nfts(), {"-f", file.string()});
        ASSERT_EQ(loaded.exitCode, 0) << loaded.err << "\n" << text;
    }

    // What nft lists of the table; "" when there is none. With `kernel`, the
    // sets, elements and expressions as the kernel holds them besides, each
    // rule's handles (which count the table's history) left out.
    std::string listing(const std::string& ns, std::string_view table, bool kernel = false) {
        std::vector<std::string> args{"list", "table", "inet", std::string(table)};
        if (kernel) args.insert(args.begin(), "--debug=netlink");
        const ProgramResult listed = nft(ns, args);
        if (listed.exitCode != 0) return "";
        if (!kernel) return listed.out;
        static const std::regex handles("^(inet \\S+ \\S+)( [0-9]+)+$", std::regex::multiline);
        return std::regex_replace(listed.out + listed.err, handles, "$1");
    }

    // `kernel`: as the kernel holds it too (a hashed set's elements in an
    // order of its own, so only while the hashed sets are empty).
    void expectAlike(std::string_view table, bool kernel = true) {
        EXPECT_EQ(listing(ours(), table), listing(nfts(), table));
        if (kernel) {
            EXPECT_EQ(listing(ours(), table, true), listing(nfts(), table, true));
        }
    }

    halvorn::Status change(const WatchPlan& plan) {
        halvorn::WatchTransaction transaction;
        transaction.change(plan, kGroup);
        return netlink_->commit(transaction);
    }
    halvorn::Status replace(const WatchPlan& plan) {
        halvorn::WatchTransaction transaction;
        transaction.replace(plan, kGroup);
        return netlink_->commit(transaction);
    }

    std::unique_ptr<NamespacePair> namespaces_;
    std::unique_ptr<ThreadInNamespace> inside_;
    std::unique_ptr<halvorn::NftNetlink> netlink_;
    TempDir files_;
};

struct PlanCase {
    const char* name;
    WatchPlan plan;
};

WatchPlan planOf(std::vector<WatchSpan> tcpOut, std::vector<WatchSpan> tcpIn,
                 std::vector<WatchSpan> udpOut, std::vector<WatchSpan> udpIn) {
    WatchPlan plan;
    plan.tcp[0] = std::move(tcpOut);
    plan.tcp[1] = std::move(tcpIn);
    plan.udp[0] = std::move(udpOut);
    plan.udp[1] = std::move(udpIn);
    return plan;
}

// One port, one span, ports alone, spans from 0 and to 65535, every port.
const PlanCase kPlans[] = {
    {"Empty", WatchPlan{}},
    {"OneIncomingPort", planOf({}, {{8080, 8080}}, {}, {})},
    {"OneOutgoingSpan", planOf({}, {}, {{5000, 5009}}, {})},
    {"PortsAlone", planOf({{80, 80}, {443, 443}}, {}, {}, {{53, 53}, {123, 123}, {65535, 65535}})},
    {"ManySpansBothDirections",
     planOf({{0, 0}, {22, 22}, {8443, 8444}, {60000, 65535}}, {{1, 1023}, {8080, 8080}},
            {{0, 10}, {4000, 4000}}, {{5000, 5009}, {6000, 6000}, {65535, 65535}})},
    {"EveryPort", planOf({{0, 65535}}, {{0, 65535}}, {}, {{1, 65535}})},
};

TEST_F(WatchAndCountsTables, TheWatchTableListsAsItsTextForEachPlan) {
    for (const PlanCase& c : kPlans) {
        SCOPED_TRACE(c.name);
        // Put in force on its own, and replaced whole, the table is the text's.
        const halvorn::Status changed = change(c.plan);
        ASSERT_TRUE(changed.ok()) << changed.message();
        load(halvorn::watchText(c.plan, kGroup));
        expectAlike(halvorn::kWatchTable);
        EXPECT_EQ(listing(ours(), halvorn::kWatchTable).empty(), c.plan.empty());
        const halvorn::Status replaced = replace(c.plan);
        ASSERT_TRUE(replaced.ok()) << replaced.message();
        load(halvorn::wholeWatchText(c.plan, kGroup));
        expectAlike(halvorn::kWatchTable);
        ASSERT_TRUE(change(WatchPlan{}).ok());
        load(halvorn::removeWatchText());
    }
}

// Each plan after the one before, changed in place: a chain that comes and
// goes, a set that becomes a port, the table going and coming back.
TEST_F(WatchAndCountsTables, EachChangeInPlaceListsAsTheTextsChange) {
    for (const int i : {1, 4, 2, 0, 3, 4, 5, 1}) {
        SCOPED_TRACE(kPlans[i].name);
        const halvorn::Status changed = change(kPlans[i].plan);
        ASSERT_TRUE(changed.ok()) << changed.message();
        load(halvorn::watchText(kPlans[i].plan, kGroup));
        expectAlike(halvorn::kWatchTable);
    }
}

// What another program added to the table goes when it is replaced whole.
TEST_F(WatchAndCountsTables, TheTableReplacedWholeDropsWhatAnotherProgramAdded) {
    const WatchPlan& plan = kPlans[4].plan;
    ASSERT_TRUE(change(plan).ok());
    for (const std::string& ns : {ours(), nfts()}) {
        if (ns == nfts()) load(halvorn::watchText(plan, kGroup));
        ASSERT_EQ(nft(ns, {"add chain inet halvorn_watch extra { type filter hook input priority "
                           "0; }; add rule inet halvorn_watch output counter accept"})
                      .exitCode,
                  0);
    }
    expectAlike(halvorn::kWatchTable);
    ASSERT_TRUE(replace(plan).ok());
    load(halvorn::wholeWatchText(plan, kGroup));
    expectAlike(halvorn::kWatchTable);
    EXPECT_EQ(listing(ours(), halvorn::kWatchTable).find("extra"), std::string::npos);
}

// A chain of the table's name that another program hooked elsewhere cannot
// be changed in place: the kernel's refusal is the answer, and the table
// stays as it was.
TEST_F(WatchAndCountsTables, AChangeTheKernelRefusesIsReportedWithItsReason) {
    ASSERT_EQ(nft(ours(), {"add table inet halvorn_watch; add chain inet halvorn_watch output { "
                           "type filter hook input priority 0; }"})
                  .exitCode,
              0);
    const std::string before = listing(ours(), halvorn::kWatchTable);
    const halvorn::Status refused = change(kPlans[2].plan);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.code(), halvorn::Status::Code::Refused);
    EXPECT_EQ(refused.message().rfind("the kernel refused the nft transaction: ", 0), 0u)
        << refused.message();
    EXPECT_GT(refused.message().size(),
              std::string("the kernel refused the nft transaction: ").size());
    EXPECT_EQ(listing(ours(), halvorn::kWatchTable), before);
    // Replaced whole, it is the watch's again.
    ASSERT_TRUE(replace(kPlans[2].plan).ok());
    load(halvorn::wholeWatchText(kPlans[2].plan, kGroup));
    expectAlike(halvorn::kWatchTable);
}

std::unique_ptr<halvorn::CountsTable> countsTable() {
    auto opened = halvorn::NftNetlink::open();
    EXPECT_TRUE(opened.ok()) << opened.status().message();
    return opened.ok() ? std::make_unique<halvorn::CountsTable>(opened.take()) : nullptr;
}

TEST_F(WatchAndCountsTables, TheCountsTableListsAsItsTextAndReadsBackItsCounts) {
    const auto counts = countsTable();
    ASSERT_TRUE(counts);
    const halvorn::Status made = counts->replace();
    ASSERT_TRUE(made.ok()) << made.message();
    load(halvorn::countsText());
    expectAlike(halvorn::kCountsTable);

    // Counts on both protocols and directions, answered or not; one port
    // counted in two sets is one count.
    const std::string elements =
        "add element inet halvorn_counts tcp_in_new { 8080 counter packets 3 bytes 180, 443 "
        "counter packets 1 bytes 60 }; add element inet halvorn_counts tcp_in_answered { 8080 "
        "counter packets 2 bytes 120 }; add element inet halvorn_counts udp_out_new { 53 counter "
        "packets 7 bytes 420 }; add element inet halvorn_counts tcp_out_answered { 65535 counter "
        "packets 4294967296 bytes 1 }";
    for (const std::string& ns : {ours(), nfts()}) ASSERT_EQ(nft(ns, {elements}).exitCode, 0);
    expectAlike(halvorn::kCountsTable, false);
    using halvorn::Direction;
    using halvorn::Protocol;
    const std::vector<halvorn::PortCount> expected = {
        {Protocol::Tcp, Direction::Outgoing, 65535, 0, 4294967296},
        {Protocol::Tcp, Direction::Incoming, 443, 1, 0},
        {Protocol::Tcp, Direction::Incoming, 8080, 3, 2},
        {Protocol::Udp, Direction::Outgoing, 53, 7, 0}};
    halvorn::Result<std::vector<halvorn::PortCount>> read = counts->read();
    ASSERT_TRUE(read.ok()) << read.status().message();
    EXPECT_EQ(read.value(), expected);
    EXPECT_EQ(read.value(), halvorn::parseCounts(listing(ours(), halvorn::kCountsTable)));

    // A program table's counts start again; the other's stay.
    ASSERT_TRUE(counts->reset(halvorn::Table::Tcp).ok());
    read = counts->read();
    ASSERT_TRUE(read.ok()) << read.status().message();
    EXPECT_EQ(read.value(), std::vector<halvorn::PortCount>{expected.back()});
    std::string flush;
    for (const char* set :
         {"tcp_out_new", "tcp_out_answered", "tcp_out_new_tries4", "tcp_out_new_tries6",
          "tcp_in_new", "tcp_in_answered", "tcp_in_new_tries4", "tcp_in_new_tries6"})
        flush += std::string("flush set inet halvorn_counts ") + set + "\n";
    load(flush);
    expectAlike(halvorn::kCountsTable, false);

    // Put in force anew, every count is 0; removed, whether or not it is there.
    ASSERT_TRUE(counts->replace().ok());
    read = counts->read();
    ASSERT_TRUE(read.ok()) << read.status().message();
    EXPECT_EQ(read.value(), std::vector<halvorn::PortCount>{});
    ASSERT_TRUE(counts->remove().ok());
    EXPECT_EQ(listing(ours(), halvorn::kCountsTable), "");
    ASSERT_TRUE(counts->remove().ok());

    // Without the table there is nothing to read or reset, and the kernel says why.
    read = counts->read();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.status().message().rfind("the kernel refused the nft listing: ", 0), 0u)
        << read.status().message();
    const halvorn::Status reset = counts->reset(halvorn::Table::Udp);
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.message().rfind("the kernel refused the nft transaction: ", 0), 0u)
        << reset.message();
}

}  // namespace
}  // namespace kestrun::testing
