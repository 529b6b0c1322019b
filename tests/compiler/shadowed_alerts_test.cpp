// The alerts one connection raises when switched-on rules share its port,
// from the compiled program through halvornd's own decoder and interpreter:
// the rule that takes the connection (as ruleForConnection names it) raises
// its translation alert, the first rule that reflects it its reflection
// alert, and no kind comes twice.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/le_bytes.h"
#include "compiler/program_request.h"
#include "compiler/rule_compiler.h"
#include "halvorn/program/interpreter.h"
#include "halvorn/program/program_decoder.h"
#include "support/program_text.h"
#include "support/rule_fields.h"

namespace kestrun::compiler {
namespace {

using testing::in;
using testing::out;
using testing::reflecting;
using testing::RuleFields;
using testing::udp;

enum class Alert { Reflected, Outgoing, Incoming };

const char* nameOf(Alert alert) {
    switch (alert) {
        case Alert::Reflected:
            return "reflected";
        case Alert::Outgoing:
            return "outgoing";
        case Alert::Incoming:
            return "incoming";
    }
    return "?";
}

struct Connection {
    bool tcp = true;
    bool outgoing = false;
    std::uint16_t port = 0;
};

struct ShadowedCase {
    std::string name;
    std::vector<RuleFields> rules;
    Connection connection;
    std::vector<Alert> alerts;  // in the order the program makes them
    std::optional<std::uint16_t> translatedPort;
    bool reflected = false;
    // A target address on the first rule.
    std::optional<rules::TargetAddress> firstAddress = std::nullopt;
    NotificationToggles toggles = {true, true, true};
};

void PrintTo(const ShadowedCase& c, std::ostream* os) { *os << c.name; }

constexpr Connection tcpIn(std::uint16_t port) { return {true, false, port}; }
constexpr Connection tcpOut(std::uint16_t port) { return {true, true, port}; }

rules::TargetAddress at198_18_2_2() {
    rules::TargetAddress address;
    address.bytes[0] = 198;
    address.bytes[1] = 18;
    address.bytes[2] = 2;
    address.bytes[3] = 2;
    return address;
}

std::vector<ShadowedCase> shadowedCases() {
    using enum Alert;
    return {
        {"DisjointRulesEachRaiseTheirOwn",
         {in(8080, 8080, 80), in(8081, 8081, 81)},
         tcpIn(8081),
         {Incoming},
         81},
        {"TwoIncomingRulesOnOnePort",
         {in(8080, 8080, 80), in(8080, 8080, 81)},
         tcpIn(8080),
         {Incoming},
         80},
        {"TwoOutgoingRulesOnOnePort",
         {out(8080, 8080, 80), out(8080, 8080, 81)},
         tcpOut(8080),
         {Outgoing},
         80},
        {"APortInsideALaterRange",
         {in(8083, 8083, 83), in(8080, 8085, 9080)},
         tcpIn(8083),
         {Incoming},
         83},
        {"ALaterRangeAroundAPortBelowIt",
         {in(8083, 8083, 83), in(8080, 8085, 9080)},
         tcpIn(8081),
         {Incoming},
         9081},
        {"ALaterRangeAroundAPortAboveIt",
         {in(8083, 8083, 83), in(8080, 8085, 9080)},
         tcpIn(8085),
         {Incoming},
         9085},
        {"ARangeAroundALaterPort",
         {in(8080, 8085, 9080), in(8083, 8083, 83)},
         tcpIn(8083),
         {Incoming},
         9083},
        {"AnIdentityRuleYieldsToALaterTranslation",
         {in(8080, 8080, 8080), in(8080, 8080, 80)},
         tcpIn(8080),
         {Incoming},
         80},
        {"TwoIdentityRulesRaiseNothing",
         {out(7000, 7000, 7000), out(7000, 7000, 7000)},
         tcpOut(7000),
         {},
         std::nullopt},
        {"AnAddressMakesAnIdentityRuleTake",
         {in(8080, 8080, 8080), in(8080, 8080, 80)},
         tcpIn(8080),
         {Incoming},
         8080,
         false,
         at198_18_2_2()},
        // A reflected connection raises a reflection alert and its translation
        // alert, each once.
        {"TwoReflectingRules",
         {reflecting(out(5000, 5009, 6000)), reflecting(out(5000, 5009, 7000))},
         tcpOut(5003),
         {Reflected, Outgoing},
         6003,
         true},
        {"AReflectingRuleBehindAPlainOne",
         {out(8080, 8080, 80), reflecting(out(8080, 8080, 81))},
         tcpOut(8080),
         {Outgoing, Reflected},
         80,
         true},
        {"APlainRuleBehindAReflectingOne",
         {reflecting(out(8080, 8080, 80)), out(8080, 8080, 81)},
         tcpOut(8080),
         {Reflected, Outgoing},
         80,
         true},
        {"AReflectingPortInsideALaterReflectingRange",
         {reflecting(out(8083, 8083, 83)), reflecting(out(8080, 8085, 9080))},
         tcpOut(8083),
         {Reflected, Outgoing},
         83,
         true},
        // With the outgoing and reflection alerts only, such rules use every
        // node reserved for them: the range's alert nodes cut in two need more.
        {"AlertNodesCutInTwoBeyondTheReservation",
         {reflecting(out(8083, 8083, 83)), reflecting(out(8080, 8085, 9080))},
         tcpOut(8084),
         {Reflected, Outgoing},
         9084,
         true,
         std::nullopt,
         {false, true, true}},
        // UDP raises no alerts; the first rule still takes the connection.
        {"TwoUdpRulesOnOnePort",
         {udp(in(8080, 8080, 80)), udp(in(8080, 8080, 81))},
         {false, false, 8080},
         {},
         80},
    };
}

class ShadowedAlerts : public ::testing::TestWithParam<ShadowedCase> {
  protected:
    void SetUp() override {
        tcpIdCounter = 0;
        udpIdCounter = 0;
    }
};

TEST_P(ShadowedAlerts, AConnectionRaisesEachKindOfAlertOnce) {
    const ShadowedCase& c = GetParam();
    rules::RuleSet set;
    std::uint32_t id = 1;
    for (RuleFields f : c.rules) {
        f.id = id++;
        set.append(testing::rule(f));
    }
    if (c.firstAddress) {
        ASSERT_TRUE(set.setAddressAt(0, c.firstAddress));
    }

    const Table table = c.connection.tcp ? Table::Tcp : Table::Udp;
    testing::ProgramStorage storage;
    ReportMap map;
    ASSERT_TRUE(table == Table::Tcp ? compileTable1(set, c.toggles, storage.program, map)
                                    : compileTable2(set, storage.program));
    const auto request = composeProgramRequest(storage.program, table);
    ASSERT_TRUE(request);
    const halvorn::Result<halvorn::Program> program = halvorn::decodeProgramRequest(*request);
    ASSERT_TRUE(program.ok()) << program.status().message();

    const halvorn::Outcome outcome = halvorn::interpret(
        &program.value(),
        {c.connection.tcp ? halvorn::Protocol::Tcp : halvorn::Protocol::Udp,
         c.connection.outgoing ? halvorn::Direction::Outgoing : halvorn::Direction::Incoming,
         c.connection.port, 0xC6120007});
    EXPECT_EQ(outcome.translatedPort, c.translatedPort);
    EXPECT_EQ(outcome.reflected, c.reflected);

    // Each alert is an address record and its port record, queued together.
    std::vector<std::string> alerts;
    for (const halvorn::RecordGroup& group : outcome.groups) {
        ASSERT_EQ(group.records.size(), 2u);
        const std::uint32_t kind =
            le::getU32(group.records[0].data() + halvorn::record_layout::kKind);
        EXPECT_EQ(le::getU32(group.records[1].data() + halvorn::record_layout::kKind), kind + 1);
        if (kind == map.reflectedLongKind) {
            alerts.push_back(nameOf(Alert::Reflected));
        } else if (kind == map.outgoingLongKind) {
            alerts.push_back(nameOf(Alert::Outgoing));
        } else if (kind == map.incomingLongKind) {
            alerts.push_back(nameOf(Alert::Incoming));
        } else {
            ADD_FAILURE() << "a record of kind " << kind;
        }
    }
    std::vector<std::string> expected;
    for (const Alert alert : c.alerts) expected.push_back(nameOf(alert));
    EXPECT_EQ(alerts, expected);
    EXPECT_EQ(outcome.recordCount, 2 * expected.size());
}

INSTANTIATE_TEST_SUITE_P(Table, ShadowedAlerts, ::testing::ValuesIn(shadowedCases()),
                         [](const auto& c) { return c.param.name; });

}  // namespace
}  // namespace kestrun::compiler
