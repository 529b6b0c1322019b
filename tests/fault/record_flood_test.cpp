// A program whose links multiply records: many entry nodes share one run of
// links into a report node with many reports, so one connection makes
// nodes x links x reports records, far more than any stream queue holds.
// Each is counted, but what is handed out for queuing stays within the
// per-connection bound, pairs whole; the daemon serves the simulation and the
// stream gets no more than its queue's worth.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "halvorn/interpreter.h"
#include "halvorn/program_decoder.h"
#include "server_fixture.h"

namespace halvorn {
namespace {

using testing::ActionFields;
using testing::Bytes;
using testing::NodeFields;

constexpr std::uint32_t kEntryNodes = 40;
constexpr std::uint32_t kLinks = 150;
constexpr std::uint32_t kPairs = 100;  // in the report node: long, short, long, short, ...

// Node 1 is the report node; nodes 2 and on are entry nodes over every port
// whose runs are all the same kLinks links into it.
Bytes multiplyingRequest() {
    std::vector<NodeFields> nodes;
    std::vector<ActionFields> actions;
    const std::uint32_t firstReport = 1000;
    const std::uint32_t firstLink = 5000;
    nodes.push_back({.id = 1,
                     .type = 11,
                     .entry = false,
                     .firstActionId = firstReport,
                     .actionCount = 2 * kPairs});
    for (std::uint32_t i = 0; i < 2 * kPairs; ++i) {
        actions.push_back(testing::report(firstReport + i, i % 2 == 0));
    }
    for (std::uint32_t i = 0; i < kLinks; ++i)
        actions.push_back(testing::link(firstLink + i, 1, true));
    for (std::uint32_t n = 0; n < kEntryNodes; ++n) {
        nodes.push_back({.id = 2 + n,
                         .type = 3,
                         .firstPort = 0,
                         .lastPort = 65535,
                         .firstActionId = firstLink,
                         .actionCount = kLinks});
    }
    return testing::buildRequest(testing::kTcpTable, nodes, actions);
}

constexpr std::uint64_t kRecords = std::uint64_t{kEntryNodes} * kLinks * 2 * kPairs;

TEST(RecordFlood, EveryRecordIsCountedButOnlyTheBoundIsHandedOutPairsWhole) {
    const DecodeResult decoded = decodeProgramRequest(multiplyingRequest());
    ASSERT_TRUE(decoded.ok()) << decoded.reason();
    const Outcome outcome =
        interpret(&decoded.program(), {Protocol::Tcp, Direction::Outgoing, 8080, 0xC6120007});
    EXPECT_EQ(outcome.recordCount, kRecords);
    std::size_t bytes = 0;
    for (const RecordGroup& group : outcome.groups) {
        ASSERT_EQ(group.records.size(), 2u);  // an address record and its port record
        for (const RecordBytes& record : group.records) bytes += record.size();
    }
    EXPECT_LE(bytes, kMaxRecordBytesPerConnection);
    EXPECT_GT(bytes, kMaxRecordBytesPerConnection - 2 * (64 + 30));
}

class RecordFloodServed : public testing::ServerTest {};

TEST_F(RecordFloodServed, TheSimulationIsAnsweredAndTheStreamGetsAQueueFull) {
    startServer();
    Client control = open();
    Client stream = open(1, "f69b9");
    ASSERT_EQ(send(control, multiplyingRequest()), status::kSuccess);
    const SimulateAnswer answer =
        simulate(control, {Protocol::Tcp, Direction::Outgoing, 8080, 0xC6120007});
    EXPECT_EQ(answer.recordCount, kRecords);
    std::size_t queued = 0;
    for (;;) {
        const auto reply = stream.read(1u << 16);
        ASSERT_TRUE(reply);
        if (reply->data.empty()) break;
        queued += reply->data.size();
    }
    EXPECT_GT(queued, 0u);
    EXPECT_LE(queued, kMaxRecordBytesPerConnection);
    // Still serving.
    EXPECT_EQ(control.control(code::kQueryVersion, 8)->status, status::kSuccess);
}

}  // namespace
}  // namespace halvorn
