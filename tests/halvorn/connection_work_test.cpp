// The bound on what one connection may cost: counted exactly, held to the
// interpreter's own count, and enforced by the decoder.

#include "halvorn/program/connection_work.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "halvorn/program/interpreter.h"
#include "halvorn/program/program_decoder.h"
#include "halvorn_support.h"
#include "random_program.h"

namespace halvorn {
namespace {

using testing::ActionFields;
using testing::Bytes;
using testing::NodeFields;

// `entries` entry nodes over every port, each running the same `links` links
// into one report node of `reports` reports: every connection runs
// entries x links x (1 + reports) actions.
Bytes multiplyingRequest(std::uint32_t entries, std::uint32_t links, std::uint32_t reports) {
    constexpr std::uint32_t kFirstReport = 10000;
    constexpr std::uint32_t kFirstLink = 20000;
    std::vector<NodeFields> nodes = {{.id = 1,
                                      .type = 11,
                                      .entry = false,
                                      .firstActionId = kFirstReport,
                                      .actionCount = reports}};
    std::vector<ActionFields> actions;
    for (std::uint32_t i = 0; i < reports; ++i)
        actions.push_back(testing::report(kFirstReport + i, i % 2 == 0));
    for (std::uint32_t i = 0; i < links; ++i)
        actions.push_back(testing::link(kFirstLink + i, 1, true));
    for (std::uint32_t n = 0; n < entries; ++n) {
        nodes.push_back(
            {.id = 2 + n, .lastPort = 65535, .firstActionId = kFirstLink, .actionCount = links});
    }
    return testing::buildRequest(testing::kTcpTable, nodes, actions);
}

TEST(ConnectionWork, TheMultiplyingShapeIsRefusedWithItsCount) {
    // 378 nodes, 594 links, 594 reports: 133 million records a connection.
    const Bytes request = multiplyingRequest(377, 594, 594);
    ASSERT_LE(request.size(), kMaxRequestSize);
    const Result<Program> result = decodeProgramRequest(request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(requestTable(request), Table::Tcp);
    EXPECT_EQ(result.status().message(), "one connection can run " +
                                             std::to_string(377u * 594u * 595u) +
                                             " actions, over the bound of 4096");
}

// Entry nodes that each cost a given number of steps, c = 64 q + r: a run of
// q flag-1 links into a node of 63 no-actions, then r no-actions, all cut
// from one pool of 64 links and 63 no-actions.
struct Entry {
    std::uint32_t type;
    bool incoming;
    std::uint16_t firstPort, lastPort;
    std::uint32_t steps;  // at most 64 * 64 + 63
};

Bytes stackRequest(const std::vector<Entry>& entries) {
    constexpr std::uint32_t kLinks = 10000, kOwn = 20000, kLinked = 30000;
    std::vector<NodeFields> nodes = {
        {.id = 1, .type = 11, .entry = false, .firstActionId = kLinked, .actionCount = 63}};
    std::vector<ActionFields> actions;
    for (std::uint32_t i = 0; i < 64; ++i) actions.push_back(testing::link(kLinks + i, 1, true));
    for (std::uint32_t i = 0; i < 63; ++i) actions.push_back(testing::noAction(kOwn + i));
    for (std::uint32_t i = 0; i < 63; ++i) actions.push_back(testing::noAction(kLinked + i));
    for (std::size_t n = 0; n < entries.size(); ++n) {
        const Entry& e = entries[n];
        const std::uint32_t q = e.steps / 64, r = e.steps % 64;
        nodes.push_back({.id = static_cast<std::uint32_t>(2 + n),
                         .type = e.type,
                         .incoming = e.incoming,
                         .firstPort = e.firstPort,
                         .lastPort = e.lastPort,
                         .firstActionId = q > 0 ? kLinks + 64 - q : kOwn,
                         .actionCount = q + r});
    }
    return testing::buildRequest(testing::kTcpTable, nodes, actions);
}

TEST(ConnectionWork, WhatOnePortMeetsInEachPassAddsUp) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::uint64_t steps;
    };
    const std::vector<Case> cases = {
        {"one node at the bound", {{3, false, 80, 80, 4096}}, 4096},
        {"one node past it", {{3, false, 80, 80, 4097}}, 4097},
        {"two nodes on one port", {{3, false, 80, 80, 2048}, {3, false, 80, 80, 2049}}, 4097},
        {"two nodes on different ports",
         {{3, false, 80, 80, 4096}, {3, false, 81, 81, 4096}},
         4096},
        {"ranges that overlap on one port",
         {{3, false, 10, 80, 2000}, {3, false, 80, 90, 2000}, {3, false, 81, 95, 2000}},
         4000},
        {"ranges that meet at the last port",
         {{3, false, 0, 65535, 2000}, {3, false, 65535, 65535, 2097}},
         4097},
        {"pass 1 and pass 2 add up, whatever their ports",
         {{3, false, 80, 80, 4000}, {2, false, 9000, 9000, 97}},
         4097},
        {"the directions do not add up", {{3, false, 80, 80, 4096}, {3, true, 80, 80, 4096}}, 4096},
        {"an empty range costs nothing", {{3, false, 81, 80, 4159}}, 0},
        {"a report node is no entry point", {{11, false, 80, 80, 4159}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Program> result = decodeProgramRequest(stackRequest(c.entries));
        if (c.steps <= kMaxConnectionSteps) {
            ASSERT_TRUE(result.ok()) << result.status().message();
            EXPECT_EQ(worstConnectionSteps(result.value()), c.steps);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.status().message(), "one connection can run " +
                                                     std::to_string(c.steps) +
                                                     " actions, over the bound of 4096");
        }
    }
}

TEST(ConnectionWork, LinkedRunsCountUpToTheirFirstFlagZeroLink) {
    // Entry node 1: a flag-1 link into node 2, a no-action, a flag-0 link and
    // one more action it never reaches. Node 2's linked run: a report, a
    // flag-1 link (not followed), a flag-0 link that ends it, and a report
    // it never reaches.
    const Bytes request = testing::buildRequest(
        testing::kTcpTable,
        {{.id = 1, .firstPort = 80, .lastPort = 80, .firstActionId = 10, .actionCount = 4},
         {.id = 2, .type = 11, .entry = false, .firstActionId = 20, .actionCount = 4}},
        {testing::link(10, 2, true), testing::noAction(11), testing::link(12, 1, false),
         testing::noAction(13), testing::report(20, true), testing::link(21, 1, true),
         testing::link(22, 2, false), testing::report(23, false)});
    const Result<Program> result = decodeProgramRequest(request);
    ASSERT_TRUE(result.ok()) << result.status().message();
    // Node 2, were it an entry node, would follow its link into node 1's
    // first three actions.
    EXPECT_EQ(entryRunSteps(result.value()), (std::vector<std::uint64_t>{3 + 3, 3 + 3}));
    EXPECT_EQ(worstConnectionSteps(result.value()), 6u);
    const Outcome o =
        interpret(&result.value(), {Protocol::Tcp, Direction::Outgoing, 80, 0xC6120007});
    EXPECT_EQ(o.steps, 6u);
    EXPECT_EQ(o.recordCount, 1u);
}

// The most steps the interpreter takes for any port of one pass: the program
// with the other pass's nodes switched off, run port by port.
std::uint64_t mostSteps(Program program, NodeType pass, Direction direction,
                        const std::vector<std::uint32_t>& ports) {
    for (Node& node : program.nodes) {
        if ((node.type == NodeType::PortRange || node.type == NodeType::Reflection) &&
            node.type != pass)
            node.type = NodeType::Empty;
    }
    const Protocol protocol = program.table == Table::Tcp ? Protocol::Tcp : Protocol::Udp;
    std::uint64_t most = 0;
    for (const std::uint32_t port : ports) {
        const Outcome o = interpret(
            &program, {protocol, direction, static_cast<std::uint16_t>(port), 0xC6120007});
        most = std::max(most, o.steps);
    }
    return most;
}

TEST(ConnectionWork, TheCountIsTheInterpretersOwnOnRandomPrograms) {
    // The random programs' ranges begin and end within 120 of either end.
    std::vector<std::uint32_t> ports;
    for (std::uint32_t p = 0; p < 130; ++p) ports.push_back(p);
    for (std::uint32_t p = 65536 - 130; p < 65536; ++p) ports.push_back(p);
    std::mt19937 random(20250301);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE("program " + std::to_string(i));
        const Program program = testing::randomProgram(random);
        std::uint64_t worst = 0;
        for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
            worst = std::max(worst, mostSteps(program, NodeType::PortRange, direction, ports) +
                                        mostSteps(program, NodeType::Reflection, direction, ports));
        }
        ASSERT_EQ(worstConnectionSteps(program), worst);
        // No connection of the whole program runs more.
        for (const std::uint32_t port : ports) {
            for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
                const Outcome o = interpret(
                    &program, {program.table == Table::Tcp ? Protocol::Tcp : Protocol::Udp,
                               direction, static_cast<std::uint16_t>(port), 0xC6120007});
                ASSERT_LE(o.steps, worst);
                ASSERT_LE(o.recordCount, o.steps);
            }
        }
    }
}

TEST(ConnectionWork, EveryVectorIsFarWithinTheBound) {
    for (const std::string& name : testing::vectorNames()) {
        for (const int table : {1, 2}) {
            SCOPED_TRACE(name + " table " + std::to_string(table));
            const Result<Program> result =
                decodeProgramRequest(testing::vectorRequest(name, table));
            ASSERT_TRUE(result.ok()) << result.status().message();
            EXPECT_LE(worstConnectionSteps(result.value()), 200u);
        }
    }
}

}  // namespace
}  // namespace halvorn
