// Apply with rules that send their connections to another computer: the
// driver is asked what it understands (0x2240EC) first, and only a driver that
// says it sends to other computers is given such programs. Rule sets without
// addresses never ask before sending, so the calls that put them in force
// stay those of every other Apply; the advice asks afterwards
// (firewall_advice_test.cpp).

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrun::driver
