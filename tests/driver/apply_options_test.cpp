// Apply with rules that carry options: a switched-on rule whose sources,
// interface or keep-address flag its program must hold is never put in force
// by a driver that would ignore them, one without feature bit 5. The refusal names the rule and
// what it asks for, and nothing is sent. A rule's name, and options that change nothing (a
// switched-off rule's, keeping the address of a connection that stays on this computer), never stop
// an Apply, and its programs are those of the same rules without options.

#include <gtest/gtest.h>

#include "compiler/rule_records.h"
#include "driver/apply.h"
#include "driver/control_codes.h"
#include "support/fake_channel.h"
#include "support/rule_fields.h"

namespace kestrun::driver {
namespace {

using kestrun::testing::FakeChannel;
using kestrun::testing::in;
using kestrun::testing::off;
using kestrun::testing::out;
using kestrun::testing::rule;
using kestrun::testing::udp;
using Bytes = std::vector<std::uint8_t>;

rules::TargetAddress target() {
    rules::TargetAddress address;
    address.bytes = {198, 18, 2, 2};
    return address;
}

rules::SourceNetwork source() {
    return std::get<rules::SourceNetwork>(rules::parseSourceNetwork("198.18.0.2/32"));
}

rules::RuleOptions options(bool sources, std::string interfaceName, bool keep,
                           std::string name = {}) {
    rules::RuleOptions o;
    if (sources) o.sources = {source()};
    o.interfaceName = std::move(interfaceName);
    o.name = std::move(name);
    o.keepClientAddress = keep;
    return o;
}

struct OptionsCase {
    const char* name;
    kestrun::testing::RuleFields fields;
    bool hasTarget;
    rules::RuleOptions options;
    const char* refusal;  // nullptr: applied, as without the options
};

class ApplyOptionsTest : public ::testing::Test {
  protected:
    // What Apply sends for rules: the program requests, in order, and the
    // outcome. The ids start afresh, so that two sets compile alike.
    std::pair<ApplyOutcome, std::vector<Bytes>> apply(const rules::RuleSet& rules,
                                                      std::uint8_t features = 0x1F) {
        compiler::tcpIdCounter.store(0);
        compiler::udpIdCounter.store(0);
        FakeChannel channel;
        channel.answerVersion(kNewestDriverVersion);
        channel.setFeaturesAnswer(Bytes{features, 0, 0, 0, 0, 0, 0, 0});
        channel.setAdviceAnswer(Bytes(4, 0));
        DriverDevice device{channel};
        device.open();
        NoMonitor monitor;
        ApplyOutcome outcome = applyRules(rules, {true, true, true}, device, monitor);
        std::vector<Bytes> sent;
        for (const FakeChannel::Control& control : channel.controlsWithCode(kSendProgramCode))
            sent.push_back(control.input);
        return {std::move(outcome), std::move(sent)};
    }
};

TEST_F(ApplyOptionsTest, RulesWhoseOptionsTheDriverWouldIgnoreAreNeverSent) {
    const std::vector<OptionsCase> cases = {
        {"sources", in(8080, 8080, 80), false, options(true, "", false),
         "Unable to apply: rule 2 takes connections only from its sources, and the driver "
         "cannot do that; update halvornd."},
        {"interface of an outgoing UDP rule", udp(out(53, 53, 5353)), false,
         options(false, "eth1", false),
         "Unable to apply: rule 2 takes connections only leaving by eth1, and the driver cannot "
         "do that; update halvornd."},
        {"all three, to another computer", in(8080, 8080, 80), true, options(true, "eth1", true),
         "Unable to apply: rule 2 takes connections only from its sources, only arriving on "
         "eth1 and keeps the client's address, and the driver cannot do that; update halvornd."},
        {"keeping the address, to another computer", in(8080, 8080, 80), true,
         options(false, "", true),
         "Unable to apply: rule 2 keeps the client's address, and the driver cannot do that; "
         "update halvornd."},
        {"a name only", in(8080, 8080, 80), true, options(false, "", false, "web"), nullptr},
        {"a switched-off rule", off(in(8080, 8080, 80)), false, options(true, "eth1", false),
         nullptr},
        {"keeping the address of a connection that stays here", in(8080, 8080, 80), false,
         options(false, "", true), nullptr},
    };
    for (const OptionsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto address = c.hasTarget ? std::optional(target()) : std::nullopt;
        rules::RuleSet plain, withOptions;
        for (rules::RuleSet* set : {&plain, &withOptions}) {
            set->append(rule({.first = 1000, .last = 1000, .to = 1001, .id = 1}));
            kestrun::testing::RuleFields fields = c.fields;
            fields.id = 2;
            set->append(rule(fields), address);
        }
        ASSERT_TRUE(withOptions.setOptionsAt(1, c.options));

        const auto [outcome, sent] = apply(withOptions);
        if (c.refusal) {
            EXPECT_EQ(outcome.result, ApplyResult::DriverCannotForward);
            ASSERT_TRUE(outcome.message);
            EXPECT_EQ(outcome.message->text, c.refusal);
            EXPECT_EQ(outcome.message->kind, MessageKind::Error);
            EXPECT_TRUE(sent.empty()) << "nothing is sent";
            // A driver with bit 5 enforces them: it is sent programs that
            // hold them.
            const auto [enforced, programs] = apply(withOptions, 0x3F);
            EXPECT_EQ(enforced.result, ApplyResult::Applied);
            ASSERT_EQ(programs.size(), 2u);
            EXPECT_NE(programs, apply(plain, 0x3F).second);
        } else {
            EXPECT_EQ(outcome.result, ApplyResult::Applied);
            EXPECT_EQ(sent, apply(plain).second) << "the programs hold no option";
        }
    }
}

}  // namespace
}  // namespace kestrun::driver
