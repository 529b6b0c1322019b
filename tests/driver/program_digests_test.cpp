// The digests of a rule set's programs against what Apply sends, and the
// driver's answer to the digest query.

#include "driver/program_digests.h"

#include <gtest/gtest.h>

#include "common/le_bytes.h"
#include "driver/apply.h"
#include "driver/control_codes.h"
#include "support/fake_channel.h"
#include "support/rule_fields.h"

namespace kestrun::driver {
namespace {

using kestrun::testing::FakeChannel;
using kestrun::testing::rule;
using Bytes = std::vector<std::uint8_t>;

void freshCounters() {
    compiler::tcpIdCounter.store(0);
    compiler::udpIdCounter.store(0);
}

rules::RuleSet someRules() {
    rules::RuleSet set;
    set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
    set.append(rule({.outgoing = true,
                     .first = 5000,
                     .last = 5009,
                     .to = 6000,
                     .single = false,
                     .reflection = true,
                     .id = 2}));
    set.append(rule({.tcp = false, .first = 5353, .last = 5353, .to = 53, .id = 3}));
    return set;
}

// The digests are those of the very bytes an Apply with the same counters
// and toggles sends, for every toggle.
TEST(ProgramDigests, AreThoseOfTheRequestsApplySends) {
    const rules::RuleSet set = someRules();
    for (const compiler::NotificationToggles toggles :
         {compiler::NotificationToggles{true, true, true}, compiler::NotificationToggles{},
          compiler::NotificationToggles{true, false, true}}) {
        FakeChannel channel;
        channel.answerVersion(kNewestDriverVersion);
        DriverDevice device(channel);
        device.open();
        NoMonitor monitor;
        freshCounters();
        ASSERT_EQ(applyRules(set, toggles, device, monitor).result, ApplyResult::Applied);
        const auto sent = channel.controlsWithCode(kSendProgramCode);
        ASSERT_EQ(sent.size(), 2u);

        freshCounters();
        const std::optional<ProgramDigests> digests = digestsOfRules(set, toggles);
        ASSERT_TRUE(digests);
        EXPECT_EQ(digests->rules1, Sha256::of(sent[0].input));
        EXPECT_EQ(digests->rules2, Sha256::of(sent[1].input));
    }
    freshCounters();
    EXPECT_NE(digestsOfRules(set, {true, true, true}), digestsOfRules(rules::RuleSet{}, {}));
}

TEST(ProgramDigests, NoneForRulesThatDoNotFit) {
    rules::RuleSet tooMany;
    for (std::uint16_t k = 0; k < 250; ++k) {
        tooMany.append(rule({.tcp = false,
                             .first = static_cast<std::uint16_t>(1000 + 2 * k),
                             .last = static_cast<std::uint16_t>(1000 + 2 * k),
                             .to = 80,
                             .id = static_cast<std::uint32_t>(k + 1)}));
    }
    EXPECT_FALSE(digestsOfRules(tooMany, {}));
}

Bytes answer(std::uint32_t held, std::uint32_t reserved = 0, std::size_t size = 72) {
    Bytes bytes(size, 0);
    if (size >= 8) {
        le::putU32(bytes.data(), held);
        le::putU32(bytes.data() + 4, reserved);
    }
    for (std::size_t k = 8; k < size; ++k) bytes[k] = static_cast<std::uint8_t>(k);
    return bytes;
}

TEST(ProgramDigests, TheDriversAnswerIsReadByTheBitsOfItsFirstWord) {
    Sha256Digest first{}, second{};
    for (std::size_t k = 0; k < 32; ++k) {
        first[k] = static_cast<std::uint8_t>(8 + k);
        second[k] = static_cast<std::uint8_t>(40 + k);
    }
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<ProgramDigests> read;
    };
    const Case cases[] = {
        {"both", answer(3), ProgramDigests{first, second}},
        {"rules-1 only", answer(1), ProgramDigests{first, std::nullopt}},
        {"rules-2 only", answer(2), ProgramDigests{std::nullopt, second}},
        {"none", answer(0), ProgramDigests{}},
        {"an unknown bit", answer(4), std::nullopt},
        {"a second word not 0", answer(3, 1), std::nullopt},
        {"short", answer(3, 0, 71), std::nullopt},
        {"long", answer(3, 0, 73), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeProgramDigests(c.bytes), c.read) << c.name;
}

TEST(ProgramDigests, TheDeviceAsksWithRoomForTheAnswerAndNoInput) {
    FakeChannel channel;
    DriverDevice device(channel);
    EXPECT_FALSE(device.queryDigests()) << "closed";
    device.open();
    EXPECT_FALSE(device.queryDigests()) << "refused";
    channel.setDigestsAnswer(answer(1));
    const std::optional<ProgramDigests> digests = device.queryDigests();
    ASSERT_TRUE(digests);
    EXPECT_TRUE(digests->rules1);
    EXPECT_FALSE(digests->rules2);
    const auto asked = channel.controlsWithCode(kQueryDigestsCode);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].input, Bytes{});
    EXPECT_EQ(asked[1].outputCapacity, 72u);
}

}  // namespace
}  // namespace kestrun::driver
