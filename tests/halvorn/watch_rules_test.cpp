// Which connections the alert watch logs, and the nft table that logs them.

#include "halvorn/kernel/watch_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "halvorn/program/interpreter.h"
#include "halvorn/program/program_decoder.h"
#include "halvorn_support.h"
#include "random_program.h"
#include "support/watch_counts_text.h"

namespace halvorn {
namespace {

// Holds the watched port spans of a program against the interpreter: a port must lie in a span
// exactly when a connection to it makes records. disagreements() does the comparing in both
// directions with the help of holds(), over programs decoded from the test vectors and over random
// ones. Programs that make no records must lead to an empty plan, and producesRecords() must tell
// them from the others. The last suite starts from plans written by hand and looks for pieces of
// the nft text made from them.
bool holds(const std::vector<WatchSpan>& spans, std::uint32_t port) {
    for (const WatchSpan& span : spans) {
        if (span.first <= port && port <= span.last) return true;
    }
    return false;
}

// Ports where the spans and the interpreter disagree on whether a connection
// produces records; also fails on spans out of order, touching or overlapping.
int disagreements(const Program& program, const std::vector<std::uint32_t>& ports) {
    // Counts over both directions together, so the limit below is for the whole program.
    int wrong = 0;
    for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
        const std::vector<WatchSpan> spans = watchedPorts(&program, direction);
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_LE(spans[i].first, spans[i].last);
            // Asks for a gap of at least one port: after a span 80-80 the next may start at 82,
            // while one starting at 81 should have been part of the first.
            if (i > 0) {
                EXPECT_GT(spans[i].first, std::uint32_t{spans[i - 1].last} + 1);
            }
        }
        for (const std::uint32_t port : ports) {
            const Connection c{program.table == Table::Tcp ? Protocol::Tcp : Protocol::Udp,
                               direction, static_cast<std::uint16_t>(port), 0xC6120007};
            const bool records = interpret(&program, c).recordCount > 0;
            if (records != holds(spans, port)) {
                ADD_FAILURE() << (direction == Direction::Incoming ? "incoming " : "outgoing ")
                              << port
                              << (records ? " makes records but is not watched"
                                          : " is watched but makes no records");
                // Gives up at the sixth mismatch; a program that is wrong everywhere would
                // otherwise print up to 131072 failures, 65536 for each direction.
                if (++wrong > 5) return wrong;
            }
        }
    }
    return wrong;
}

Program decode(const std::vector<std::uint8_t>& request) {
    // A request that does not decode fails the test here, but the caller goes on with an empty
    // Program, since ASSERT cannot be used in a function that returns a value.
    Result<Program> decoded = decodeProgramRequest(request);
    EXPECT_TRUE(decoded.ok()) << decoded.status().message();
    return decoded.ok() ? decoded.take() : Program{};
}

TEST(WatchedPorts, AreThePortsWhoseConnectionsMakeRecordsInKestrunsPrograms) {
    std::vector<std::uint32_t> every;
    // The counter is wider than a port: 16 bits would wrap to 0 after 65535 and the loop would not
    // end.
    for (std::uint32_t p = 0; p < 65536; ++p) every.push_back(p);
    for (const std::string& name : testing::vectorNames()) {
        for (const int table : {1, 2}) {
            SCOPED_TRACE(name + " table " + std::to_string(table));
            ASSERT_EQ(disagreements(decode(testing::vectorRequest(name, table)), every), 0);
        }
    }
}

// Shifts that wrap past 65535 carry connections into pass-2 nodes at the
// other end of the range; the cuts must follow them.
TEST(WatchedPorts, AreThePortsWhoseConnectionsMakeRecordsInRandomPrograms) {
    std::vector<std::uint32_t> ports;
    for (std::uint32_t p = 0; p < 300; ++p) ports.push_back(p);
    for (std::uint32_t p = 65536 - 300; p < 65536; ++p) ports.push_back(p);
    ports.push_back(30000);
    // The fixed seed repeats the same sequence on each run. One generator feeds all 400 programs,
    // so number i comes out the same only after the i draws before it.
    std::mt19937 random(20261219);
    for (int i = 0; i < 400; ++i) {
        SCOPED_TRACE("program " + std::to_string(i));
        ASSERT_EQ(disagreements(testing::randomProgram(random), ports), 0);
    }
}

// Incoming 8080 -> 80 from 198.18.0.2 only, reporting from its own run
// behind a taken check (or, `interface`, on eth1 only).
Program narrowedProgram(bool interface) {
    Program program;
    Node node;
    node.type = NodeType::PortRange;
    node.entryNode = true;
    node.incoming = true;
    node.firstPort = node.lastPort = 8080;
    Action match;
    if (interface) {
        match.type = ActionType::InterfaceMatch;
        match.interfaceName.length = 4;
        std::copy_n("eth1", 4, match.interfaceName.bytes.begin());
    } else {
        match.type = ActionType::SourceMatch;
        match.source.bytes = {198, 18, 0, 2};
        match.source.prefixLength = 32;
    }
    Action translate;
    translate.type = ActionType::Translate;
    translate.translateActive = translate.singlePort = true;
    translate.translatePort = 80;
    Action check;
    check.type = ActionType::TakenCheck;
    Action report;
    report.type = ActionType::ShortReport;
    program.actions = {match, translate, check, report};
    for (std::uint32_t i = 0; i < program.actions.size(); ++i) program.actions[i].index = i;
    node.actionCount = 4;
    program.nodes = {node};
    return program;
}

// The probe meets no match, so the ports of such rules are watched whole;
// the run of the real connection, its source and interface given, decides.
TEST(WatchedPorts, RulesWithMatchesAreWatchedOnTheirPorts) {
    for (const bool interface : {false, true}) {
        SCOPED_TRACE(interface ? "interface" : "source");
        const Program program = narrowedProgram(interface);
        const std::vector<WatchSpan> spans = watchedPorts(&program, Direction::Incoming);
        EXPECT_EQ(spans, (std::vector<WatchSpan>{{8080, 8080}}));
        EXPECT_TRUE(watchedPorts(&program, Direction::Outgoing).empty());
        Connection met{Protocol::Tcp, Direction::Incoming, 8080, 0xC6120002};
        met.interfaceName = "eth1";
        Connection other = met;
        if (interface) {
            other.interfaceName = "eth2";
        } else {
            other.peer = 0xC6120003;
        }
        EXPECT_GT(interpret(&program, met).recordCount, 0u);
        EXPECT_EQ(interpret(&program, other).recordCount, 0u);
    }
}

TEST(WatchedPorts, NoneWithoutAProgramOrWithAlertsOff) {
    EXPECT_TRUE(watchedPorts(nullptr, Direction::Incoming).empty());
    for (const std::string& name : testing::vectorNames()) {
        for (const int table : {1, 2}) {
            const Program program = decode(testing::vectorRequest(name, table));
            // Only vectors without records are of interest here. The same program is passed for
            // both arguments, so the plan has to stay empty for either of them.
            if (producesRecords(&program)) continue;
            EXPECT_TRUE(planWatch(&program, &program).empty()) << name << " " << table;
        }
    }
}

// The watcher is told of connections only for programs that can make
// records: exactly those where some connection does, whichever
// notifications the vector has on.
TEST(ProducesRecords, MatchesWhatTheInterpreterProduces) {
    EXPECT_FALSE(producesRecords(nullptr));
    int withRecords = 0;
    for (const std::string& name : testing::vectorNames()) {
        for (const int table : {1, 2}) {
            SCOPED_TRACE(name + " table " + std::to_string(table));
            Result<Program> decoded = decodeProgramRequest(testing::vectorRequest(name, table));
            ASSERT_TRUE(decoded.ok()) << decoded.status().message();
            const Program program = decoded.take();
            bool any = false;
            // Stops at the first port that makes records; only a program without them is run over
            // the full range.
            for (std::uint32_t port = 0; port < 65536 && !any; ++port) {
                for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
                    Connection c{table == 1 ? Protocol::Tcp : Protocol::Udp, direction,
                                 static_cast<std::uint16_t>(port), 0xC6120007};
                    any = any || interpret(&program, c).recordCount > 0;
                }
            }
            EXPECT_EQ(producesRecords(&program), any);
            withRecords += any ? 1 : 0;
        }
    }
    EXPECT_GT(withRecords, 0);  // the vectors hold alerting programs
}

// The pieces are searched for one by one, so a case says nothing about their order in the text.
struct TextCase {
    const char* name;
    WatchPlan plan;
    std::vector<std::string> lines;   // each in the text
    std::vector<std::string> absent;  // none of these
};

class WatchText : public ::testing::TestWithParam<TextCase> {};

TEST_P(WatchText, LogsOnlyTheWatchedPortsOfEachHook) {
    // Replaced whole (after another program changed it), the table is taken
    // away first whether or not it exists.
    const std::string whole = wholeWatchText(GetParam().plan, 77);
    EXPECT_EQ(whole.rfind(removeWatchText(), 0), 0u) << whole;
    for (const std::string& line : GetParam().lines)
        EXPECT_NE(whole.find("\t\t" + line + "\n"), std::string::npos) << line << "\n" << whole;
    for (const std::string& line : GetParam().absent)
        EXPECT_EQ(whole.find(line), std::string::npos) << line << "\n" << whole;
}

// An install changes the chains in place: the table is never deleted while
// it watches, a chain with rules is flushed and filled in one transaction,
// and a chain without rules goes.
TEST_P(WatchText, AnInstallChangesTheChainsInPlace) {
    const WatchPlan& plan = GetParam().plan;
    const std::string text = watchText(plan, 77);
    if (plan.empty()) {
        EXPECT_EQ(text, removeWatchText());
        return;
    }
    EXPECT_EQ(text.find("delete table"), std::string::npos) << text;
    // The output chain always holds the overflow marker's rule.
    for (const auto& [chain, used] :
         {std::pair{"prerouting", !plan.tcp[1].empty() || !plan.udp[1].empty()},
          std::pair{"output", true}}) {
        const std::string name = std::string("chain inet halvorn_watch ") + chain;
        EXPECT_EQ(text.find("flush " + name + "\n") != std::string::npos, used) << text;
        EXPECT_EQ(text.find("delete " + name + "\n") != std::string::npos, !used) << text;
    }
    for (const std::string& line : GetParam().lines) {
        if (line.rfind("type ", 0) == 0) continue;
        EXPECT_NE(text.find(" " + line + "\n"), std::string::npos) << line << "\n" << text;
    }
}

// The overflow marker's rule: its mark, the loopback datagram, the prefix
// the watcher knows it by, and dropped.
const char* const kMarker =
    "meta mark 0x6876726e ip daddr 127.0.0.1 udp dport 9 log prefix \"halvorn marker\" group 77 "
    "drop";

// Index 1 is the incoming direction and index 0 the outgoing one, for tcp and udp alike.
WatchPlan incomingTcp() {
    WatchPlan plan;
    plan.tcp[1] = {{8080, 8080}, {8443, 8444}};
    return plan;
}

WatchPlan outgoingBoth() {
    WatchPlan plan;
    plan.tcp[0] = {{5000, 5009}};
    plan.udp[0] = {{4000, 4000}};
    return plan;
}

INSTANTIATE_TEST_SUITE_P(
    Plans, WatchText,
    ::testing::Values(TextCase{"NothingWatchedIsNoTable", WatchPlan{}, {}, {"chain", "{"}},
                      TextCase{"IncomingForThisHostOnly",
                               incomingTcp(),
                               {"type nat hook prerouting priority -101; policy accept;",
                                "tcp dport { 8080, 8443-8444 } fib daddr type local log group 77",
                                "type nat hook output priority -101; policy accept;", kMarker},
                               {"udp dport {", "tcp dport { 8080, 8443-8444 } log"}},
                      TextCase{"OutgoingPerProtocol",
                               outgoingBoth(),
                               {"type nat hook output priority -101; policy accept;",
                                "tcp dport { 5000-5009 } log group 77",
                                "udp dport { 4000 } log group 77", kMarker},
                               {"hook prerouting", "fib"}}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace halvorn
