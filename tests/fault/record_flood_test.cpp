// Programs whose links multiply records: many entry nodes share one run of
// links into a report node with many reports, so one connection would make
// nodes x links x reports records. The decoder refuses such a program when
// one connection would run more actions than its bound, and the table keeps
// the program it had. Behind that, the interpreter hands out no more than
// its per-connection bytes of records, pairs whole, whatever program it is
// given; and a program at the bound is served, every record queued.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "halvorn/program/connection_work.h"
#include "halvorn/program/interpreter.h"
#include "halvorn/program/program_decoder.h"
#include "server_fixture.h"

namespace halvorn {
namespace {

using testing::ActionFields;
using testing::Bytes;
using testing::NodeFields;

constexpr std::uint32_t kReportStream = 1010105;

// Node 1 is the report node (long, short, long, short, ...); nodes 2 and on
// are entry nodes over every port whose runs are all the same `links` links
// into it.
Bytes multiplyingRequest(std::uint32_t entries, std::uint32_t links, std::uint32_t pairs) {
    std::vector<NodeFields> nodes;
    std::vector<ActionFields> actions;
    const std::uint32_t firstReport = 1000;
    const std::uint32_t firstLink = 5000;
    nodes.push_back({.id = 1,
                     .type = 11,
                     .entry = false,
                     .firstActionId = firstReport,
                     .actionCount = 2 * pairs});
    for (std::uint32_t i = 0; i < 2 * pairs; ++i) {
        actions.push_back(testing::report(firstReport + i, i % 2 == 0, kReportStream));
    }
    for (std::uint32_t i = 0; i < links; ++i)
        actions.push_back(testing::link(firstLink + i, 1, true));
    for (std::uint32_t n = 0; n < entries; ++n) {
        nodes.push_back({.id = 2 + n,
                         .type = 3,
                         .firstPort = 0,
                         .lastPort = 65535,
                         .firstActionId = firstLink,
                         .actionCount = links});
    }
    return testing::buildRequest(testing::kTcpTable, nodes, actions);
}

// The same shape as a program the decoder never saw, for the interpreter's
// own bound.
Program multiplyingProgram(std::uint32_t entries, std::uint32_t links, std::uint32_t pairs) {
    Program program;
    Node reports;
    reports.type = NodeType::Report;
    reports.actionCount = 2 * pairs;
    program.nodes.push_back(reports);
    for (std::uint32_t i = 0; i < 2 * pairs; ++i) {
        Action a;
        a.index = i;
        a.type = i % 2 == 0 ? ActionType::LongReport : ActionType::ShortReport;
        a.streamId = kReportStream;
        program.actions.push_back(a);
    }
    for (std::uint32_t i = 0; i < links; ++i) {
        Action a;
        a.index = 2 * pairs + i;
        a.type = ActionType::Link;
        a.targetNode = 0;
        a.linkFlag = true;
        program.actions.push_back(a);
    }
    for (std::uint32_t n = 0; n < entries; ++n) {
        Node entry;
        entry.index = 1 + n;
        entry.type = NodeType::PortRange;
        entry.entryNode = true;
        entry.lastPort = 65535;
        entry.firstAction = 2 * pairs;
        entry.actionCount = links;
        program.nodes.push_back(entry);
    }
    return program;
}

constexpr Connection kConnection{Protocol::Tcp, Direction::Outgoing, 8080, 0xC6120007};

TEST(RecordFlood, EveryRecordIsCountedButOnlyTheBoundIsHandedOutPairsWhole) {
    // 40 x 150 x 200 records: far past what the decoder takes.
    const Program program = multiplyingProgram(40, 150, 100);
    EXPECT_FALSE(decodeProgramRequest(multiplyingRequest(40, 150, 100)).ok());
    const Outcome outcome = interpret(&program, kConnection);
    EXPECT_EQ(outcome.recordCount, 40u * 150u * 200u);
    std::size_t bytes = 0;
    for (const RecordGroup& group : outcome.groups) {
        ASSERT_EQ(group.records.size(), 2u);  // an address record and its port record
        for (const RecordBytes& record : group.records) bytes += record.size();
    }
    EXPECT_LE(bytes, kMaxRecordBytesPerConnection);
    EXPECT_GT(bytes, kMaxRecordBytesPerConnection - 2 * (64 + 30));
}

class RecordFloodServed : public testing::ServerTest {};

TEST_F(RecordFloodServed, AMultiplyingProgramIsRefusedAndTheTableKeepsItsProgram) {
    startServer();
    Client control = open();
    ASSERT_EQ(send(control, testing::vectorRequest("outgoing-range-reflection", 1)),
              status::kSuccess);
    // 378 nodes, 594 links, 594 reports: 133 million records a connection.
    EXPECT_EQ(send(control, multiplyingRequest(377, 594, 297)), status::kInvalidParameter);
    EXPECT_TRUE(log().contains("refused rules-1: one connection can run " +
                               std::to_string(377u * 594u * 595u) +
                               " actions, over the bound of 4096"))
        << log().all();
    const SimulateAnswer answer =
        simulate(control, {Protocol::Tcp, Direction::Outgoing, 5003, 0xC6120007});
    EXPECT_EQ(answer.destinationPort, 6003);
    EXPECT_EQ(answer.recordCount, 4u);
}

TEST_F(RecordFloodServed, AProgramAtTheBoundIsServedAndEveryRecordQueued) {
    // 4 entries x 16 links x (1 + 63 reports) = 4096 actions, 4032 records.
    constexpr std::uint32_t kEntries = 4, kLinks = 16, kReports = 63;
    std::vector<NodeFields> nodes = {
        {.id = 1, .type = 11, .entry = false, .firstActionId = 1000, .actionCount = kReports}};
    std::vector<ActionFields> actions;
    for (std::uint32_t i = 0; i < kReports; ++i)
        actions.push_back(testing::report(1000 + i, i % 2 == 0, kReportStream));
    for (std::uint32_t i = 0; i < kLinks; ++i) actions.push_back(testing::link(5000 + i, 1, true));
    for (std::uint32_t n = 0; n < kEntries; ++n) {
        nodes.push_back(
            {.id = 2 + n, .lastPort = 65535, .firstActionId = 5000, .actionCount = kLinks});
    }
    startServer();
    Client control = open();
    Client stream = open(1, "f69b9");
    ASSERT_EQ(send(control, testing::buildRequest(testing::kTcpTable, nodes, actions)),
              status::kSuccess);
    ASSERT_EQ(worstConnectionSteps(*server().device().program(Table::Tcp)), kMaxConnectionSteps);
    const SimulateAnswer answer = simulate(control, kConnection);
    constexpr std::uint32_t kRecords = kEntries * kLinks * kReports;
    EXPECT_EQ(answer.recordCount, kRecords);
    // 32 pairs and one address record on its own, per linked run.
    constexpr std::size_t kRunBytes = 31 * (64 + 30) + 64;
    std::size_t queued = 0;
    for (;;) {
        const auto reply = stream.read(1u << 16);
        ASSERT_TRUE(reply);
        if (reply->data.empty()) break;
        queued += reply->data.size();
    }
    EXPECT_EQ(queued, kEntries * kLinks * kRunBytes);
    // Still serving.
    EXPECT_EQ(control.control(code::kQueryVersion, 8)->status, status::kSuccess);
}

}  // namespace
}  // namespace halvorn
