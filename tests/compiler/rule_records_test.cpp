/*
 * Runs the record initialisers on buffers filled with 0xAA and, in the layout tests, compares the
 * whole buffer with an expected image built by hand, so one stray or missing byte fails. The
 * fixture owns a node buffer and an action buffer, and the initialisers write to them through
 * short-lived record views. Ids come from two process-wide counters, one per table, so the
 * expected ids 1, 2, 3 follow the order of the calls within a test. The last test draws ids from
 * several threads at once.
 */
#include "compiler/rule_records.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace kestrun::compiler {
namespace {

using NodeBytes = std::array<std::uint8_t, node_layout::kSize>;
using ActionBytes = std::array<std::uint8_t, action_layout::kSize>;

// Stores v low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. p must
// have four writable bytes.
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Records start out dirty, so the initialisers must zero-fill them.
class RecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The counters outlive a test; without this reset the expected ids would depend on which
        // tests ran before.
        tcpIdCounter = 0;
        udpIdCounter = 0;
        node.fill(0xAA);
        action.fill(0xAA);
    }
    // The address is only a number for the record to hold, unrelated to where the buffer lies in
    // memory.
    NodeRecord nodeAt(std::uint32_t address) { return NodeRecord(node.data(), address); }
    // 0x200 appears in no expected image, because an action does not store its own address.
    ActionRecord actionRecord() { return ActionRecord(action.data(), 0x200); }

    // What an empty node with this address and id looks like, byte for byte.
    static NodeBytes emptyNode(std::uint32_t address, std::uint32_t id) {
        // Starting from zeros makes each byte not set below an expectation too: one left at 0xAA
        // is a mismatch.
        NodeBytes b{};
        put32(&b[0x00], address);
        put32(&b[0x04], address);
        put32(&b[0x0C], 0xFFFFFFFF);
        put32(&b[0x10], 0xFFFFFFFF);
        put32(&b[0x14], id);
        b[0x1E] = 1;
        return b;
    }

    // The part all actions share; the payload from 0x10 on stays zero until a test fills it in.
    static ActionBytes actionOf(std::uint32_t id, std::uint32_t type) {
        ActionBytes b{};
        put32(&b[0x04], id);
        put32(&b[0x08], type);
        return b;
    }

    NodeBytes node;
    ActionBytes action;
};

TEST_F(RecordTest, AnEmptyNodeAnchorsToItselfAndIsOtherwiseZero) {
    initEmptyNode(nodeAt(0x1234), Table::Tcp);
    EXPECT_EQ(node, emptyNode(0x1234, 1));
}

TEST_F(RecordTest, MatchNodesCarryTheirRangeAndDirection) {
    initRangeNode(nodeAt(0x40), Table::Tcp, 8080, 8090, true);
    NodeBytes expected = emptyNode(0x40, 1);
    put32(&expected[0x18], 3);
    expected[0x30] = 1;
    // Ports take two bytes, low byte first: 8080 is 0x1F90, so 0x90 comes before 0x1F.
    expected[0x32] = 0x90;  // 8080
    expected[0x33] = 0x1F;
    expected[0x34] = 0x9A;  // 8090
    expected[0x35] = 0x1F;
    EXPECT_EQ(node, expected);

    // The buffer still holds the range node, so this also proves that its 1 at 0x30 is cleared.
    // The id moves on to 2.
    initReflectionNode(nodeAt(0x40), Table::Tcp, 6000, 6009, false);
    expected = emptyNode(0x40, 2);
    put32(&expected[0x18], 2);
    expected[0x32] = 0x70;  // 6000
    expected[0x33] = 0x17;
    expected[0x34] = 0x79;  // 6009
    expected[0x35] = 0x17;
    EXPECT_EQ(node, expected);
}

TEST_F(RecordTest, AReportNodeIsNoEntryNode) {
    initReportNode(nodeAt(0x40), Table::Tcp);
    NodeBytes expected = emptyNode(0x40, 1);
    put32(&expected[0x18], 11);
    expected[0x1E] = 0;
    EXPECT_EQ(node, expected);
}

TEST_F(RecordTest, ActionsWriteTheirPayloads) {
    initNoAction(actionRecord(), Table::Tcp);
    EXPECT_EQ(action, actionOf(1, 0));

    // 8000..8010 shifted to 80: the offset 80 - 8000 keeps its low 16 bits.
    initTranslateAction(actionRecord(), Table::Tcp, false, static_cast<std::uint16_t>(80 - 8000));
    ActionBytes expected = actionOf(2, 20);
    // 80 - 8000 is -7920, and adding 65536 gives 57616, or 0xE110. Added to port 8003 it wraps
    // round to 83.
    expected[0x10] = 0x10;
    expected[0x11] = 0xE1;  // 57616
    expected[0x12] = 1;
    expected[0x13] = 0;
    EXPECT_EQ(action, expected);

    initLinkAction(actionRecord(), Table::Tcp, 0x01020304, true);
    expected = actionOf(3, 3);
    put32(&expected[0x10], 0x01020304);
    expected[0x14] = 1;
    EXPECT_EQ(action, expected);

    // The link action left a 1 at 0x14, which has to be gone here. Long and Short differ in the
    // type only, 13 against 14.
    initReportAction(actionRecord(), Table::Tcp, ReportLength::Long);
    expected = actionOf(4, 13);
    put32(&expected[0x10], 1010105);
    EXPECT_EQ(action, expected);

    initReportAction(actionRecord(), Table::Tcp, ReportLength::Short);
    expected = actionOf(5, 14);
    put32(&expected[0x10], 1010105);
    EXPECT_EQ(action, expected);
}

TEST_F(RecordTest, TheReflectActionTypeDependsOnTheTable) {
    initReflectAction(actionRecord(), Table::Tcp, true);
    ActionBytes expected = actionOf(1, 22);
    expected[0x10] = 1;
    EXPECT_EQ(action, expected);

    initReflectAction(actionRecord(), Table::Udp, true);
    expected = actionOf(1, 21);  // the UDP table's own first id
    expected[0x10] = 1;
    EXPECT_EQ(action, expected);
}

TEST_F(RecordTest, AnyNonZeroFlagByteIsStoredAsOne) {
    for (std::uint8_t flag :
         {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
        SCOPED_TRACE(static_cast<int>(flag));
        initRangeNode(nodeAt(0), Table::Udp, 1, 2, flag);
        // A flag byte copied as it came would leave 2, 0x80 or 0xFF here.
        EXPECT_EQ(node[0x30], 1);
        initTranslateAction(actionRecord(), Table::Udp, flag, 80);
        EXPECT_EQ(action[0x13], 1);
        initLinkAction(actionRecord(), Table::Udp, 0, flag);
        EXPECT_EQ(action[0x14], 1);
        initReflectAction(actionRecord(), Table::Udp, flag);
        EXPECT_EQ(action[0x10], 1);
    }
}

TEST_F(RecordTest, EachInitialisationDrawsAFreshIdFromItsOwnTable) {
    initEmptyNode(nodeAt(0), Table::Tcp);
    const std::uint32_t first = NodeRecord(node.data(), 0).id();
    initEmptyNode(nodeAt(0), Table::Tcp);
    EXPECT_EQ(NodeRecord(node.data(), 0).id(), first + 1);

    // TCP has already drawn two ids, yet UDP still begins at 1.
    initNoAction(actionRecord(), Table::Udp);
    EXPECT_EQ(actionRecord().id(), 1u);
    EXPECT_EQ(tcpIdCounter.load(), 2u);
    EXPECT_EQ(udpIdCounter.load(), 1u);
}

TEST(IdCounterTest, ConcurrentDrawsNeverShareAnId) {
    udpIdCounter = 0;
    constexpr int kThreads = 4;
    constexpr int kDraws = 20000;
    // Sized before the threads start, so the outer vector never moves, and each thread appends
    // only to its own inner one. That is why no lock is needed.
    std::vector<std::vector<std::uint32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kDraws; ++i) drawn[t].push_back(drawId(Table::Udp));
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::set<std::uint32_t> all;
    for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
    // 80000 distinct values with smallest 1 and largest 80000 leave no room for a duplicate or a
    // gap.
    EXPECT_EQ(all.size(), std::size_t{kThreads * kDraws});
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), std::uint32_t{kThreads * kDraws});
}

}  // namespace
}  // namespace kestrun::compiler
