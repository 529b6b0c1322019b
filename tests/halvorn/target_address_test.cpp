// Translate-to-address actions (type 23) on halvornd's side: what the decoder
// takes and refuses, where the interpreter sends the connection, and how the
// simulate answer and `halvornd simulate` tell it.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "halvorn/kernel/nft_rules.h"
#include "halvorn/program/interpreter.h"
#include "halvorn/program/program_decoder.h"
#include "halvorn/program/simulate_request.h"
#include "halvorn/program/target_refusal.h"
#include "halvorn_support.h"
#include "support/target_address_cases.h"

namespace halvorn {
namespace {

using testing::Bytes;
using testing::put32;
using testing::RequestMap;

// Offsets from the start of an action. The family is one byte, 4 or 6; the address begins at 0x18
// and takes 4 bytes or 16, up to 0x27.
constexpr std::size_t kFamily = 0x14;
constexpr std::size_t kAddress = 0x18;

// one-incoming-tcp, table 1: action 9 translates incoming 8080 to 80. Made
// into a type-23 action to 198.18.2.2, or to 2001:2::2 with family 6.
Bytes addressedRequest(std::uint8_t family = 4) {
    Bytes request = testing::vectorRequest("one-incoming-tcp", 1);
    const std::size_t at = RequestMap(request).action(9);
    // Only the type changes, from 20 to 23. The port fields of the plain translate stay as they
    // are and mean the same, so the action still translates to port 80.
    put32(request, at + 0x08, 23);
    request[at + kFamily] = family;
    // The address is in network byte order: 20 01 00 02 at the start and 02 as the last byte make
    // 2001:2::2. The bytes between are not written, as they are already zero in the vector.
    if (family == 6) {
        request[at + kAddress] = 0x20;
        request[at + kAddress + 1] = 0x01;
        request[at + kAddress + 3] = 0x02;
        request[at + kAddress + 15] = 0x02;
    } else {
        const std::uint8_t address[4] = {198, 18, 2, 2};
        std::copy_n(address, 4, request.begin() + static_cast<std::ptrdiff_t>(at + kAddress));
    }
    return request;
}

// The new type adds a target to what a plain translate has: port, active flag and single-port flag
// must come out as before.
TEST(TargetAddress, TheDecoderTakesBothFamilies) {
    for (const std::uint8_t family : {4, 6}) {
        SCOPED_TRACE(int{family});
        const Result<Program> program = decodeProgramRequest(addressedRequest(family));
        ASSERT_TRUE(program.ok()) << program.status().message();
        const Action& action = program.value().actions[9];
        EXPECT_EQ(action.type, ActionType::TranslateAddress);
        EXPECT_EQ(action.translatePort, 80);
        EXPECT_TRUE(action.translateActive);
        EXPECT_TRUE(action.singlePort);
        EXPECT_EQ(action.target.ipv6, family == 6);
        EXPECT_EQ(action.target.bytes[0], family == 6 ? 0x20 : 198);
    }
}

// One way to spoil a good request. The request is built for the given family, mutate() gets the
// offset of its action 9 and changes bytes there, and the refusal must contain reasonHas.
struct BadTarget {
    const char* name;
    std::uint8_t family;
    std::function<void(Bytes&, std::size_t action)> mutate;
    const char* reasonHas;
};

// An IPv4 target uses 0x18 to 0x1B only, so its remaining address bytes must be zero as well,
// while in an IPv6 target they count. For both families the three bytes after the family and those
// from 0x28 to 0x37 must be zero. The cases take bytes at the edges of these stretches. An address
// that is all zero is refused too, as there is nowhere to send to.
TEST(TargetAddress, EveryByteThatCarriesNothingMustBeZero) {
    const std::vector<BadTarget> cases = {
        {"family 0", 4, [](Bytes& r, std::size_t a) { r[a + kFamily] = 0; }, "family 0"},
        {"family 5", 4, [](Bytes& r, std::size_t a) { r[a + kFamily] = 5; }, "family 5"},
        {"family 46", 4, [](Bytes& r, std::size_t a) { r[a + kFamily] = 46; }, "family 46"},
        {"byte after the family", 4, [](Bytes& r, std::size_t a) { r[a + 0x15] = 1; }, "0x15"},
        {"last byte before the address", 6, [](Bytes& r, std::size_t a) { r[a + 0x17] = 1; },
         "0x17"},
        {"IPv4 fifth address byte", 4, [](Bytes& r, std::size_t a) { r[a + 0x1C] = 1; }, "0x1C"},
        {"IPv4 last address byte", 4, [](Bytes& r, std::size_t a) { r[a + 0x27] = 1; }, "0x27"},
        {"after the address", 6, [](Bytes& r, std::size_t a) { r[a + 0x28] = 1; }, "0x28"},
        {"last payload byte", 4, [](Bytes& r, std::size_t a) { r[a + 0x37] = 0xFF; }, "0x37"},
        {"IPv4 unspecified", 4,
         [](Bytes& r, std::size_t a) { std::fill_n(r.begin() + a + kAddress, 4, 0); },
         "unspecified"},
        {"IPv6 unspecified", 6,
         [](Bytes& r, std::size_t a) { std::fill_n(r.begin() + a + kAddress, 16, 0); },
         "unspecified"},
    };
    for (const BadTarget& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes request = addressedRequest(c.family);
        c.mutate(request, RequestMap(request).action(9));
        const Result<Program> program = decodeProgramRequest(request);
        ASSERT_FALSE(program.ok());
        // The message has to name the action as well as the cause, so that a refused program can
        // be traced to the entry at fault.
        EXPECT_NE(program.status().message().find("action 9"), std::string::npos)
            << program.status().message();
        EXPECT_NE(program.status().message().find(c.reasonHas), std::string::npos)
            << program.status().message();
    }
}

// One table for both ends: the client refuses these addresses before it
// sends, and the decoder refuses them all the same, saying why.
TEST(TargetAddress, TheDecoderRefusesWhatNamesNoComputerItCanReach) {
    for (const kestrun::testing::TargetAddressCase& c : kestrun::testing::kTargetAddressCases) {
        SCOPED_TRACE(c.text);
        const bool ipv6 = std::string_view(c.text).find(':') != std::string_view::npos;
        Bytes request = addressedRequest(ipv6 ? 6 : 4);
        const std::size_t at = RequestMap(request).action(9) + kAddress;
        ASSERT_EQ(inet_pton(ipv6 ? AF_INET6 : AF_INET, c.text, request.data() + at), 1);
        const Result<Program> program = decodeProgramRequest(request);
        if (std::string_view(c.refusal).empty()) {
            ASSERT_TRUE(program.ok()) << program.status().message();
            EXPECT_EQ(targetText(program.value().actions[9].target), c.text);
            EXPECT_EQ(targetRefusal(program.value().actions[9].target), std::nullopt);
        } else {
            ASSERT_FALSE(program.ok());
            EXPECT_EQ(program.status().message(), std::string("action 9 is refused: ") + c.refusal);
        }
    }
}

// A type-20 action carries nothing past its flags, and bytes there were
// never looked at: they stay so.
TEST(TargetAddress, APlainTranslateStillIgnoresTheBytesAfterItsFlags) {
    Bytes request = testing::vectorRequest("one-incoming-tcp", 1);
    request[RequestMap(request).action(9) + kFamily] = 9;
    EXPECT_TRUE(decodeProgramRequest(request).ok());
}

// An outcome gives the target in two forms: target holds the address of either family, while
// destination is a 32-bit IPv4 number, which an IPv6 target can't fill and leaves at 0. Code that
// handles both families has to look at target first.
TEST(TargetAddress, TheFirstTranslationDecidesTheDestination) {
    const Program program = decodeProgramRequest(addressedRequest(4)).take();
    const Outcome sent = interpret(&program, {Protocol::Tcp, Direction::Incoming, 8080, 1});
    ASSERT_TRUE(sent.target);
    EXPECT_FALSE(sent.target->ipv6);
    EXPECT_EQ(sent.destination, 0xC6120202u);
    EXPECT_EQ(sent.destinationPort, 80);

    const Program six = decodeProgramRequest(addressedRequest(6)).take();
    const Outcome sentSix = interpret(&six, {Protocol::Tcp, Direction::Incoming, 8080, 1});
    ASSERT_TRUE(sentSix.target);
    EXPECT_TRUE(sentSix.target->ipv6);
    EXPECT_EQ(sentSix.destination, 0u) << "no IPv4 destination to give";

    // Port 8081 matches no node, so there is no target and the connection stays on the local host.
    const Outcome other = interpret(&program, {Protocol::Tcp, Direction::Incoming, 8081, 1});
    EXPECT_FALSE(other.target);
    EXPECT_EQ(other.destination, kLocalHost);
}

// The long answer is the 16-byte one with the target added: the family at 16 and the address from
// 20. decodeSimulateAnswer() takes either length, and decodeSimulateTarget() gives nothing for the
// short form or for family 0, so both can be called on whatever answer came.
TEST(TargetAddress, TheSimulateAnswerCarriesTheTargetToThoseWithRoomForIt) {
    const Program program = decodeProgramRequest(addressedRequest(6)).take();
    const Connection connection{Protocol::Tcp, Direction::Incoming, 8080, 0xC6120001};
    const Outcome outcome = interpret(&program, connection);
    const SimulateAnswer answer = answerOf(outcome);

    const auto longForm = encodeSimulateAnswerWithTarget(answer, outcome.target);
    EXPECT_EQ(longForm[16], 6);
    EXPECT_EQ(longForm[20], 0x20);
    const std::optional<SimulateAnswer> back = decodeSimulateAnswer(longForm);
    const std::optional<TargetAddress> target = decodeSimulateTarget(longForm);
    ASSERT_TRUE(back && target);
    EXPECT_EQ(*target, *outcome.target);
    EXPECT_EQ(describeSimulation(connection, *back, target),
              "tcp incoming 8080 from 198.18.0.1: translated to 80, sent to 2001:2::2, 0 "
              "event records");

    // The first 16 bytes are the old answer, and decode as one without target.
    const auto shortForm = encodeSimulateAnswer(answer);
    EXPECT_TRUE(std::equal(shortForm.begin(), shortForm.end(), longForm.begin()));
    EXPECT_TRUE(decodeSimulateAnswer(shortForm));
    EXPECT_FALSE(decodeSimulateTarget(shortForm));

    // A program without addresses answers family 0, and the line is as it was.
    const Program plain =
        decodeProgramRequest(testing::vectorRequest("one-incoming-tcp", 1)).take();
    const Outcome plainOutcome = interpret(&plain, connection);
    const auto none = encodeSimulateAnswerWithTarget(answerOf(plainOutcome), plainOutcome.target);
    EXPECT_EQ(none[16], 0);
    EXPECT_FALSE(decodeSimulateTarget(none));
    EXPECT_EQ(
        describeSimulation(connection, *decodeSimulateAnswer(none), decodeSimulateTarget(none)),
        "tcp incoming 8080 from 198.18.0.1: translated to 80, 0 event records");

    // A bad target part spoils the whole answer: it is decodeSimulateAnswer() that refuses it,
    // although the first 16 bytes are unchanged. Byte 18, set below, lies between the family and
    // the address and must be zero.
    auto badFamily = longForm;
    badFamily[16] = 5;
    EXPECT_FALSE(decodeSimulateAnswer(badFamily));
    auto badReserved = longForm;
    badReserved[18] = 1;
    EXPECT_FALSE(decodeSimulateAnswer(badReserved));
}

// mixed-40 with every translate made a translate-to-address, to one of three
// addresses in turn (two IPv4, one IPv6): what the nft backend plans and the
// rules it sends, in either offset mode, put every connection where the
// interpreter says, port by port.
TEST(TargetAddress, TheNftPlanSendsEveryPortWhereTheInterpreterDoes) {
    for (const int table : {1, 2}) {
        SCOPED_TRACE(table);
        Bytes request = testing::vectorRequest("mixed-40", table);
        const RequestMap map(request);
        const std::size_t actions = testing::get32(request, map.block(2) + 4);
        int made = 0;
        for (std::size_t i = 0; i < actions; ++i) {
            const std::size_t at = map.action(i);
            // Actions of other types are left alone, so the rest of the program keeps its shape.
            if (testing::get32(request, at + 0x08) != 20) continue;
            put32(request, at + 0x08, 23);
            // Every third translate gets the IPv6 family. The fourth address byte becomes 2, 3 or
            // 4 in turn, so the targets differ and a connection sent to the wrong one shows up.
            const int which = made++ % 3;
            request[at + kFamily] = which == 2 ? 6 : 4;
            request[at + kAddress] = which == 2 ? 0x20 : 198;
            request[at + kAddress + 1] = which == 2 ? 0x01 : 18;
            request[at + kAddress + 3] = static_cast<std::uint8_t>(2 + which);
        }
        // With more than three translates changed, each of the three addresses is in use at least
        // once.
        ASSERT_GT(made, 3);
        const Result<Program> decoded = decodeProgramRequest(request);
        ASSERT_TRUE(decoded.ok()) << decoded.status().message();
        const Program& program = decoded.value();
        const TablePlan plan = planTable(program.table, &program);
        const KernelTable offsets = kernelTable(plan, {true, true});
        const KernelTable ports = kernelTable(plan, {false, false});
        // Guards the loop below: if neither direction had forwards, the comparison would say
        // nothing about addresses.
        EXPECT_FALSE(plan.incoming.forward.empty() && plan.outgoing.forward.empty());
        const Protocol protocol = table == 1 ? Protocol::Tcp : Protocol::Udp;
        for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
            // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0
            // and the loop would never end.
            for (std::uint32_t p = 0; p < 65536; ++p) {
                const auto port = static_cast<std::uint16_t>(p);
                // The interpreter's outcome, turned into a Landing, is the measure for the plan
                // and for both sets of kernel rules. Asserting rather than expecting stops at the
                // first wrong port instead of reporting thousands.
                const std::optional<Landing> expected =
                    landingOf(interpret(&program, {protocol, direction, port, 1}), direction, port);
                ASSERT_EQ(landingOf(plan, direction, port), expected) << p;
                ASSERT_EQ(landingOf(offsets, direction, port), expected) << p;
                ASSERT_EQ(landingOf(ports, direction, port), expected) << p;
            }
        }
    }
}

// A forwarded range shifted by one is one rule in offset mode, and one rule a
// port without it.
TEST(TargetAddress, AShiftedForwardIsOneRuleInOffsetMode) {
    Bytes request = addressedRequest(4);
    const std::size_t at = RequestMap(request).action(9);
    // Node 0 matches 8080 only; make it 8080-8179 shifted down by 8000.
    const std::size_t node = RequestMap(request).node(0);
    // The upper end of the node's port range, low byte first: 8179 is 0x1FF3, so F3 and then 1F.
    request[node + 0x34] = static_cast<std::uint8_t>(8179 & 0xFF);
    request[node + 0x35] = static_cast<std::uint8_t>(8179 >> 8);
    // With this byte zero the value at 0x10 is no longer one fixed port but an offset added to
    // each port of the range.
    request[at + 0x13] = 0;
    // The offset of -8000 is stored modulo 65536, as 57536 or 0xE0C0. The sum wraps back into
    // range: 8179 + 57536 - 65536 is 179.
    const std::uint16_t offset = static_cast<std::uint16_t>(80 - 8080);
    request[at + 0x10] = static_cast<std::uint8_t>(offset & 0xFF);
    request[at + 0x11] = static_cast<std::uint8_t>(offset >> 8);
    const Program program = decodeProgramRequest(request).take();
    const TablePlan plan = planTable(Table::Tcp, &program);
    ASSERT_EQ(plan.incoming.forward.size(), 1u);
    // The span runs from 8080 to 8179 and lands from 80 upwards, so its last port goes to 179.
    EXPECT_EQ(plan.incoming.forward[0].ports, (PortSpan{8080, 8179, 80, true}));
    const KernelTable offsets = kernelTable(plan, {true, false});
    EXPECT_LE(offsets.inForward.size(), 8u);
    EXPECT_TRUE(offsets.inForward[0].offset);
    // One rule for each of the 100 ports, 8179 - 8080 + 1.
    EXPECT_EQ(kernelTable(plan, {false, false}).inForward.size(), 100u);
    // The range goes to another address, so it belongs with the forwards and must not appear among
    // the redirects too.
    EXPECT_TRUE(offsets.inRedirect.empty());
}

}  // namespace
}  // namespace halvorn
