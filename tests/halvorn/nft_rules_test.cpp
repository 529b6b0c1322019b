// The nft backend's plan of a program, held to the interpreter port by port,
// and the nft text it becomes.

#include "halvorn/kernel/nft_rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "halvorn/program/interpreter.h"
#include "halvorn/program/program_decoder.h"
#include "halvorn_support.h"
#include "random_program.h"
#include "support/nft_text.h"

namespace halvorn {
namespace {

Program decode(const testing::Bytes& request) {
    Result<Program> result = decodeProgramRequest(request);
    // A failed decoding is reported without stopping, since ASSERT cannot be used in a function
    // that returns a value. The caller then goes on with an empty program and the test is marked
    // as failed already.
    EXPECT_TRUE(result.ok()) << result.status().message();
    return result.ok() ? result.take() : Program{};
}

// Where the interpreter puts the connection, in the plan's terms.
std::optional<Landing> interpreted(const Program& program, Direction direction,
                                   std::uint16_t port) {
    Connection connection;
    // The program knows its table and the connection has to be of the same protocol.
    connection.protocol = program.table == Table::Tcp ? Protocol::Tcp : Protocol::Udp;
    connection.direction = direction;
    connection.port = port;
    // The peer is 198.18.0.7. It is the same for every call, so what changes the landing here is
    // the direction and the port alone.
    connection.peer = 0xC6120007;
    return landingOf(interpret(&program, connection), direction, port);
}

std::string describe(const std::optional<Landing>& landing) {
    // No landing means that the connection keeps the destination it had.
    if (!landing) return "nothing";
    return std::string(landing->kind == Landing::Kind::Redirect ? "redirect to " : "dnat to ") +
           std::to_string(landing->port);
}

// Counts the ports where plan and interpreter part, reporting the first few.
int disagreements(const Program& program, const std::vector<std::uint32_t>& ports) {
    // One plan is read in three ways: by itself, and as the two forms of kernel table made from
    // it. A mistake in planning shows in all three, one in making the elements only in the form it
    // concerns.
    const TablePlan plan = planTable(program.table, &program);
    const KernelTable withOffsets = kernelTable(plan, {.dnat = true, .redirect = true});
    const KernelTable withoutOffsets = kernelTable(plan, {});
    int count = 0;
    for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
        // The ports are held in 32 bits so that the lists can be built by counting up to 65536;
        // each one fits in 16 bits again here.
        for (const std::uint32_t p : ports) {
            const auto port = static_cast<std::uint16_t>(p);
            const auto expected = interpreted(program, direction, port);
            const auto planned = landingOf(plan, direction, port);
            // What the kernel is sent, with offset mode (for the rules that
            // send connections elsewhere) and without.
            const auto shifted = landingOf(withOffsets, direction, port);
            const auto perPort = landingOf(withoutOffsets, direction, port);
            // All four answers have to be equal, and two empty answers are equal too, so ports
            // that no rule touches are checked just the same.
            if (expected == planned && expected == shifted && expected == perPort) continue;
            // Each port that differs is counted, but only the first five are written out. A wrong
            // shift could otherwise fill the log with tens of thousands of lines.
            if (++count <= 5) {
                ADD_FAILURE() << (direction == Direction::Incoming ? "incoming " : "outgoing ")
                              << port << ": interpreter " << describe(expected) << ", plan "
                              << describe(planned) << ", offset elements " << describe(shifted)
                              << ", port elements " << describe(perPort);
            }
        }
    }
    return count;
}

std::vector<std::uint32_t> allPorts() {
    std::vector<std::uint32_t> ports(65536);
    // A 16-bit counter would go from 65535 back to 0 and never reach the size, so this one is
    // wider.
    for (std::uint32_t p = 0; p < ports.size(); ++p) ports[p] = p;
    return ports;
}

TEST(NftPlan, AgreesWithTheInterpreterOnEveryPortOfTheVectors) {
    const std::vector<std::uint32_t> ports = allPorts();
    for (const std::string& name : testing::vectorNames()) {
        // 1 is the TCP table and 2 the UDP table; each vector has a request for both.
        for (const int table : {1, 2}) {
            SCOPED_TRACE(name + " table " + std::to_string(table));
            const Program program = decode(testing::vectorRequest(name, table));
            EXPECT_EQ(disagreements(program, ports), 0);
        }
    }
}

TEST(NftPlan, AgreesWithTheInterpreterOnRandomPrograms) {
    std::vector<std::uint32_t> ports;
    // The two ends of the port range are where shifts run over and ranges stop, so 300 ports are
    // taken at each end. A single port in the middle stands for the rest, which keeps 400 programs
    // quick.
    for (std::uint32_t p = 0; p < 300; ++p) ports.push_back(p);
    for (std::uint32_t p = 65536 - 300; p < 65536; ++p) ports.push_back(p);
    ports.push_back(30000);
    // The seed is fixed, so the program number in a failure's trace names the same program on the
    // next run.
    std::mt19937 random(20261218);
    for (int i = 0; i < 400; ++i) {
        SCOPED_TRACE("program " + std::to_string(i));
        const Program program = testing::randomProgram(random);
        // Stops at the first program that differs, since one is enough to work on and the later
        // ones may have the same cause.
        ASSERT_EQ(disagreements(program, ports), 0);
    }
}

TEST(NftPlan, NoProgramAndIdentityRulesAddNothing) {
    // A null program is allowed and means that no program is loaded; the result is an empty plan
    // for the table asked for.
    EXPECT_TRUE(planTable(Table::Tcp, nullptr).outgoing.empty());
    EXPECT_TRUE(planTable(Table::Tcp, nullptr).incoming.empty());
    for (const char* name : {"empty", "identity-outgoing", "skipped-only"}) {
        for (const int table : {1, 2}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(table));
            const Program program = decode(testing::vectorRequest(name, table));
            const TablePlan plan = planTable(program.table, &program);
            EXPECT_TRUE(plan.outgoing.empty());
            EXPECT_TRUE(plan.incoming.empty());
            // Only the rules have to be missing. The text for an empty plan may still hold other
            // commands, and it is printed if the check fails.
            EXPECT_EQ(tableText(plan).find("add rule"), std::string::npos) << tableText(plan);
        }
    }
}

// A rule that shifts ports 1-65000 up (or 536-65535 down) in one direction, and
// the same in the other.
Program wideShift(Table table, std::uint16_t shift, bool down) {
    using namespace testing;
    // The range is cut so that no target leaves the valid ports. Down by 535 starts at 536, which
    // goes to 1, and ends at 65535, which goes to 65000. Up by 535 takes 1 to 536 and 65000 to
    // 65535.
    const auto first = static_cast<std::uint16_t>(down ? 1 + shift : 1);
    const std::uint16_t last = down ? 65535 : 65000;
    // A shift down is written as adding 65536 less the shift, and the sum wraps in 16 bits: for
    // 535 that is 65001, and 536 + 65001 = 65537 comes out as port 1.
    const auto by = static_cast<std::uint16_t>(down ? 65536 - shift : shift);
    // The two rules have the same ports and the same shift, but each has its own action, found by
    // the ids 10 and 20.
    return decode(buildRequest(
        table == Table::Tcp ? kTcpTable : kUdpTable,
        {{.id = 1, .firstPort = first, .lastPort = last, .firstActionId = 10, .actionCount = 1},
         {.id = 2,
          .incoming = true,
          .firstPort = first,
          .lastPort = last,
          .firstActionId = 20,
          .actionCount = 1}},
        {translate(10, by, /*single=*/false), translate(20, by, /*single=*/false)}));
}

TEST(NftKernelForm, AWideShiftAgreesOnEveryPortInEitherForm) {
    const std::vector<std::uint32_t> ports = allPorts();
    for (const Table table : {Table::Tcp, Table::Udp}) {
        for (const bool down : {false, true}) {
            SCOPED_TRACE(std::string(protocolOf(table)) + (down ? " down" : " up"));
            // 535 is the largest shift up that fits, since the range ends at 65000 and 65000 + 535
            // is the last port, 65535.
            const Program program = wideShift(table, 535, down);
            EXPECT_EQ(disagreements(program, ports), 0);
        }
    }
}

// The maps' rules take no offsets, since nft could not list them: a shifted
// range is one plain element a port whatever the kernel takes, nothing in the
// intervals. The offset mode's pieces (for the rules that send connections to
// another computer) are few: one for a shift up, a few for a shift down.
TEST(NftKernelForm, AWideShiftInTheMapsIsOnePlainElementAPort) {
    const Program up = wideShift(Table::Tcp, 1, false);
    const TablePlan plan = planTable(Table::Tcp, &up);
    const KernelTable offsets = kernelTable(plan, {.dnat = true, .redirect = true});
    // The offsets the kernel takes must make no difference to the maps, so the two tables have to
    // be equal as a whole.
    EXPECT_EQ(offsets, kernelTable(plan, {}));
    // Both directions are looked at: incoming shifts stay on this computer and land in the
    // redirect map, while outgoing ones keep the remote address and land in the dnat map.
    for (const KernelMap* map : {&offsets.inRedirect, &offsets.outDnat}) {
        EXPECT_EQ(map->ports.size(), 65000u);
        // The first and last elements, 1 to 2 and 65000 to 65001, together with the count show
        // that no port is left out at either end.
        EXPECT_EQ(map->ports.front(), (PortElement{1, 2}));
        EXPECT_EQ(map->ports.back(), (PortElement{65000, 65001}));
        EXPECT_TRUE(map->fixed.empty());
    }
    // The plan keeps the shift as a single span. It is split into pieces or ports only later, when
    // the elements are made.
    ASSERT_EQ(plan.outgoing.dnat.size(), 1u);
    EXPECT_EQ(shiftElements(plan.outgoing.dnat[0]).size(), 1u);
    const Program down = wideShift(Table::Tcp, 1, true);
    const TablePlan downPlan = planTable(Table::Tcp, &down);
    ASSERT_EQ(downPlan.outgoing.dnat.size(), 1u);
    // What matters is that the number of pieces stays small for a span of more than 65000 ports;
    // the exact split is left open.
    EXPECT_LE(shiftElements(downPlan.outgoing.dnat[0]).size(), 17u);
}

// The pieces of a shifted span: in order, covering it, each giving every port
// of its own the span's target under the kernel's arithmetic.
TEST(NftKernelForm, ShiftPiecesCoverTheSpanPortByPort) {
    // A span is its first and last port, the target of the first, and whether the target moves
    // along with the port. In {100, 200, 65500, true} port 135 goes to 65535, so from 136 on the
    // sum is over the highest port. {65535, 65535, 7, true} is a span of one port at the very end.
    const std::vector<PortSpan> spans = {
        {1, 65000, 2, true},         {1, 65000, 536, true},    {1001, 65000, 1, true},
        {2, 65535, 1, true},         {65000, 65535, 0, true},  {60000, 65535, 10, true},
        {100, 200, 65500, true},     {0, 65534, 1, true},      {32768, 65535, 0, true},
        {40000, 40001, 3, true},     {5000, 5009, 6000, true}, {65535, 65535, 7, true},
        {30000, 40000, 29999, true},
    };
    for (const PortSpan& span : spans) {
        SCOPED_TRACE(std::to_string(span.first) + "-" + std::to_string(span.last) + " to " +
                     std::to_string(span.to));
        const std::vector<ShiftElement> pieces = shiftElements(span);
        // An empty list stops the test, since front() and back() below need at least one piece.
        ASSERT_FALSE(pieces.empty());
        // These two checks and the one that joins neighbours in the loop prove the cover together:
        // the pieces begin and end with the span, and each starts right after the one before. A
        // gap would leave a port untranslated, an overlap would give it two answers.
        EXPECT_EQ(pieces.front().first, span.first);
        EXPECT_EQ(pieces.back().last, span.last);
        EXPECT_LE(pieces.size(), 18u);
        int wrong = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const ShiftElement& piece = pieces[i];
            EXPECT_LE(piece.min, piece.max);
            if (i > 0) {
                EXPECT_EQ(pieces[i - 1].last + 1u, piece.first);
            }
            // The counter is 32 bits wide because a piece may end at 65535, where a 16-bit one
            // would wrap to 0 and loop for ever.
            for (std::uint32_t p = piece.first; p <= piece.last; ++p) {
                const auto port = static_cast<std::uint16_t>(p);
                // The count goes up only for a wrong port, as the second half is not reached
                // otherwise, and only the first three of a span are written out.
                if (piece.target(port) != span.target(port) && ++wrong <= 3) {
                    ADD_FAILURE() << port << " goes to " << piece.target(port) << ", not "
                                  << span.target(port);
                }
            }
        }
    }
}

// The text of Kestrun's programs, line by line where it matters.
struct TextCase {
    // The name of a recorded request; the number after it picks the TCP table with 1 or the UDP
    // table with 2.
    const char* vector;
    int table;
    std::vector<std::string> lines;   // each present, whole
    std::vector<std::string> absent;  // none of these appear
};

// Holds no state of its own and exists only to carry the parameter.
class NftText : public ::testing::TestWithParam<TextCase> {};

TEST_P(NftText, HoldsTheProgramsRules) {
    const Program program = decode(testing::vectorRequest(GetParam().vector, GetParam().table));
    const std::string text = tableText(planTable(program.table, &program));
    // The line breaks on both sides make this a match of a whole line, so a longer line that
    // merely contains the words does not count. A wanted line can therefore not be the very first
    // of the text.
    for (const std::string& line : GetParam().lines)
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    // These are looked for anywhere, even inside a line, so a short part such as udp forbids every
    // mention of the other protocol.
    for (const std::string& part : GetParam().absent)
        EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
}

// The second case shows both ways a port is written: 5000-5009 go to 6000-6009 and need one
// element each, while 6000-6009 keep their own number and fit in one interval with a plain
// redirect.
INSTANTIATE_TEST_SUITE_P(
    Vectors, NftText,
    ::testing::Values(
        TextCase{"one-incoming-tcp",
                 1,
                 {"flush chain inet halvorn tcp_output", "flush chain inet halvorn tcp_prerouting",
                  "flush map inet halvorn tcp_in_redirect",
                  "add element inet halvorn tcp_in_redirect { 8080 : 80 }",
                  "add rule inet halvorn tcp_prerouting fib daddr type local meta l4proto tcp "
                  "redirect to : tcp dport map @tcp_in_redirect"},
                 {"udp", "add rule inet halvorn tcp_output"}},
        TextCase{"outgoing-range-reflection",
                 1,
                 {"add element inet halvorn tcp_out_same { 6000-6009 }",
                  "add element inet halvorn tcp_out_redirect { 5000 : 6000, 5001 : 6001, "
                  "5002 : 6002, 5003 : 6003, 5004 : 6004, 5005 : 6005, 5006 : 6006, "
                  "5007 : 6007, 5008 : 6008, 5009 : 6009 }",
                  "add rule inet halvorn tcp_output tcp dport @tcp_out_same redirect",
                  "add rule inet halvorn tcp_output meta l4proto tcp redirect to : tcp dport map "
                  "@tcp_out_redirect"},
                 {"add element inet halvorn tcp_out_dnat", "add rule inet halvorn tcp_prerouting"}},
        TextCase{"udp-range-reflection",
                 2,
                 {"add chain inet halvorn udp_output { type nat hook output priority -100; "
                  "policy accept; }",
                  "add chain inet halvorn udp_prerouting { type nat hook prerouting priority "
                  "-100; policy accept; }",
                  "add rule inet halvorn udp_output udp dport @udp_out_same redirect"},
                 {"tcp_"}}),
    [](const auto& c) {
        // Test names may hold only letters, digits and underscores, so the hyphens of the vector
        // names are replaced. The names must still differ from each other after that.
        std::string name = c.param.vector;
        for (char& ch : name) {
            if (ch == '-') ch = '_';
        }
        return name;
    });

// A shift in the outgoing direction keeps the remote address: dnat, with one
// element per port, the way this nft maps a shifted range.
TEST(NftText, AnOutgoingShiftIsADnatMapPortByPort) {
    using namespace testing;
    // With single off, the 100 is added to each port, so 5100 goes to 5200 and 5102 to 5202.
    const Program program = decode(buildRequest(
        kTcpTable,
        {{.id = 1, .firstPort = 5100, .lastPort = 5102, .firstActionId = 10, .actionCount = 1}},
        {translate(10, 100, /*single=*/false)}));
    const std::string text = tableText(planTable(Table::Tcp, &program));
    // The closing brace and the line break belong to the match, so it also shows that no further
    // element follows 5102.
    EXPECT_NE(text.find("add element inet halvorn tcp_out_dnat { 5100 : 5200, 5101 : 5201, "
                        "5102 : 5202 }\n"),
              std::string::npos)
        << text;
    // The map gives the port only, and the rule has no address in front of the colon; that is how
    // the connection keeps its remote address.
    EXPECT_NE(text.find("add rule inet halvorn tcp_output meta l4proto tcp dnat to : tcp dport "
                        "map @tcp_out_dnat\n"),
              std::string::npos);
}

TEST(NftText, ManyElementsAreSplitIntoBoundedCommands) {
    using namespace testing;
    // The shift of 7 keeps any two ports from sharing a target, and being a shift it needs an
    // element for each of the 1000 ports.
    const Program program = decode(buildRequest(kUdpTable,
                                                {{.id = 1,
                                                  .incoming = true,
                                                  .firstPort = 10000,
                                                  .lastPort = 10999,
                                                  .firstActionId = 10,
                                                  .actionCount = 1}},
                                                {translate(10, 7, /*single=*/false)}));
    const std::string text = tableText(planTable(Table::Udp, &program));
    std::size_t commands = 0;
    // Each search starts one character after the last hit, or the same command would be found over
    // and over.
    for (std::size_t at = text.find("add element"); at != std::string::npos;
         at = text.find("add element", at + 1))
        ++commands;
    // Three full commands take 768 elements and the fourth holds the remaining 232.
    EXPECT_EQ(commands, 4u);  // 1000 elements, 256 a command
    // The last port, 10999 + 7 = 11006, has to be there and close its command, so the short last
    // part is not lost in the splitting.
    EXPECT_NE(text.find("10999 : 11006 }"), std::string::npos);
}

TEST(NftText, DeletingRemovesTheWholeTable) {
    // The whole text is compared, so that one command is all there is: deleting the table takes
    // its chains, maps and rules with it.
    EXPECT_EQ(deleteText(), "delete table inet halvorn\n");
}

}  // namespace
}  // namespace halvorn
