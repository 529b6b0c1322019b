// Apply with rules that send their connections to another computer: the
// driver is asked what it understands (0x2240EC) first, and only a driver that
// says it sends to other computers is given such programs. Rule sets without
// addresses never ask before sending, so the calls that put them in force
// stay those of every other Apply; the advice asks afterwards
// (firewall_advice_test.cpp).

#include <gtest/gtest.h>

#include "common/le_bytes.h"
#include "compiler/program_request.h"
#include "driver/apply.h"
#include "driver/control_codes.h"
#include "support/fake_channel.h"
#include "support/rule_fields.h"

namespace kestrun::driver {
namespace {

using kestrun::testing::FakeChannel;
using kestrun::testing::rule;
using Bytes = std::vector<std::uint8_t>;

rules::TargetAddress target() {
    rules::TargetAddress address;
    address.bytes = {198, 18, 2, 2};
    return address;
}

class ApplyTargetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        channel.answerVersion(kNewestDriverVersion);
        device.open();
    }

    std::vector<std::uint32_t> codes() const {
        std::vector<std::uint32_t> sent;
        for (const FakeChannel::Control& control : channel.controls()) sent.push_back(control.code);
        return sent;
    }

    ApplyOutcome apply(const rules::RuleSet& rules) {
        return applyRules(rules, {true, true, true}, device, monitor);
    }

    FakeChannel channel;
    DriverDevice device{channel};
    NoMonitor monitor;
};

struct FeatureCase {
    const char* name;
    std::optional<Bytes> answer;  // nothing: the driver refuses the code
    bool sends;
    bool advises = false;  // bit 1: the advice query follows the programs
};

TEST_F(ApplyTargetTest, OnlyADriverThatSaysSoIsSentAddresses) {
    const std::vector<FeatureCase> cases = {
        {"refused, as by a driver that does not know the code", std::nullopt, false},
        {"no bits", Bytes(8, 0), false},
        {"other bits only", Bytes{2, 0, 0, 0, 0, 0, 0, 0x80}, false},
        {"short answer", Bytes{1, 0, 0, 0}, false},
        {"target addresses", Bytes{1, 0, 0, 0, 0, 0, 0, 0}, true},
        {"target addresses and advice", Bytes{3, 0, 0, 0, 0, 0, 0, 0}, true, true},
        {"target addresses and more", Bytes{5, 0, 0, 0, 0, 0, 0, 0x80}, true},
    };
    rules::RuleSet rules;
    rules.append(rule({.first = 8080, .last = 8080, .to = 80}), target());
    channel.setAdviceAnswer(Bytes(4, 0));  // no other firewall
    for (const FeatureCase& c : cases) {
        SCOPED_TRACE(c.name);
        channel.setFeaturesAnswer(c.answer);
        const std::size_t before = channel.controls().size();
        const ApplyOutcome outcome = apply(rules);
        const std::vector<std::uint32_t> all = codes();
        const std::vector<std::uint32_t> made(all.begin() + static_cast<std::ptrdiff_t>(before),
                                              all.end());
        if (c.sends) {
            EXPECT_EQ(outcome.result, ApplyResult::Applied);
            std::vector<std::uint32_t> expected{kQueryVersionCode, kQueryFeaturesCode,
                                                kSendProgramCode, kSendProgramCode};
            if (c.advises) expected.push_back(kQueryAdviceCode);
            EXPECT_EQ(made, expected) << "the features are asked once";
        } else {
            EXPECT_EQ(outcome.result, ApplyResult::DriverCannotForward);
            ASSERT_TRUE(outcome.message);
            EXPECT_EQ(outcome.message->text,
                      "Unable to apply: the driver cannot send connections to another computer; "
                      "update halvornd.");
            EXPECT_EQ(outcome.message->kind, MessageKind::Error);
            EXPECT_EQ(made, (std::vector<std::uint32_t>{kQueryVersionCode, kQueryFeaturesCode}))
                << "nothing is sent";
        }
    }
}

// Addresses that make no type-23 action (a switched-off rule's, a reflecting
// rule's) ask nothing before sending either; the incoming rule's advice asks
// the features once the programs are in force.
TEST_F(ApplyTargetTest, RuleSetsWhoseProgramsSendNowhereElseNeverAsk) {
    rules::RuleSet rules;
    rules.append(rule({.first = 8080, .last = 8080, .to = 80}));
    rules.append(rule({.first = 1, .last = 1, .to = 2, .enabled = false}), target());
    rules.append(rule({.outgoing = true, .first = 3, .last = 3, .to = 4, .reflection = true}),
                 target());
    EXPECT_EQ(apply(rules).result, ApplyResult::Applied);
    EXPECT_EQ(codes(), (std::vector<std::uint32_t>{kQueryVersionCode, kSendProgramCode,
                                                   kSendProgramCode, kQueryFeaturesCode}));
}

// A driver with bit 4 says why it refused a program (halvornd: a target
// that is one of its own addresses); the reason joins the refusal on a line
// of its own. Only a rule set that sends to another computer asks, since
// only its features are known; other drivers are asked nothing new.
struct RefusalCase {
    const char* name;
    std::uint64_t features;
    std::optional<std::string> reason;  // the refusal query's text; nothing: refused
    bool udp;                           // rules-2 is refused, not rules-1
    bool outOfForce;                    // the in-force query says why not
    bool asks;                          // the refusal query is sent
    const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ApplyRefusalTest : public ApplyTargetTest,
                         public ::testing::WithParamInterface<RefusalCase> {};

constexpr const char* kOwn =
    "198.18.2.2 is an address of this computer: a rule that sends connections to it should "
    "leave the address out, which keeps them here.";

TEST_P(ApplyRefusalTest, TheDriversReasonJoinsTheRefusal) {
    const RefusalCase& c = GetParam();
    Bytes features(8);
    le::putU64(features.data(), c.features);
    channel.setFeaturesAnswer(features);
    if (c.reason) {
        Bytes answer(4);
        le::putU32(answer.data(), static_cast<std::uint32_t>(c.reason->size()));
        answer.insert(answer.end(), c.reason->begin(), c.reason->end());
        answer.push_back('\n');  // past the length: not shown
        channel.setRefusalAnswer(answer);
    }
    if (c.outOfForce) {
        const std::string why = "another program keeps removing them";
        Bytes answer(8);
        le::putU32(answer.data(), 1);
        le::putU32(answer.data() + 4, static_cast<std::uint32_t>(why.size()));
        answer.insert(answer.end(), why.begin(), why.end());
        channel.setInForceAnswer(answer);
    }
    const std::uint32_t refusedTable =
        c.udp ? compiler::kTable2RequestId : compiler::kTable1RequestId;
    channel.setAcceptProgram([=](std::uint32_t table) { return table != refusedTable; });
    rules::RuleSet rules;
    rules.append(rule({.tcp = !c.udp, .first = 8080, .last = 8080, .to = 80}), target());

    const ApplyOutcome outcome = apply(rules);
    EXPECT_EQ(outcome.result, c.udp ? ApplyResult::Table2Refused : ApplyResult::Table1Refused);
    ASSERT_TRUE(outcome.message);
    EXPECT_EQ(outcome.message->text, c.message);
    EXPECT_EQ(outcome.message->kind, MessageKind::Error);
    EXPECT_EQ(channel.controlsWithCode(kQueryRefusalCode).size(), c.asks ? 1u : 0u);
    EXPECT_EQ(channel.controlsWithCode(kQueryFeaturesCode).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, ApplyRefusalTest,
    ::testing::Values(
        RefusalCase{"Rules1WithReason", 0x11, kOwn, false, false, true,
                    "Unable to apply rules-1 to the device!\n198.18.2.2 is an address of this "
                    "computer: a rule that sends connections to it should leave the address out, "
                    "which keeps them here."},
        RefusalCase{"Rules2WithReason", 0x11, kOwn, true, false, true,
                    "Unable to apply rules-2 to the device!\n198.18.2.2 is an address of this "
                    "computer: a rule that sends connections to it should leave the address out, "
                    "which keeps them here."},
        RefusalCase{"ReasonAndOutOfForce", 0x11, std::string("no\tway"), false, true, true,
                    "Unable to apply rules-1 to the device!\nno way\nThe rules are not in force: "
                    "another program keeps removing them."},
        RefusalCase{"NoReasonGiven", 0x11, std::string(), false, false, true,
                    "Unable to apply rules-1 to the device!"},
        RefusalCase{"QueryRefused", 0x11, std::nullopt, false, false, true,
                    "Unable to apply rules-1 to the device!"},
        RefusalCase{"DriverWithoutBit4", 0x0F, kOwn, false, false, false,
                    "Unable to apply rules-1 to the device!"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace kestrun::driver
