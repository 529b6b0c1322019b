// The digests of a rule set's programs against what Apply sends, and the
// driver's answer to the digest query.

#include "driver/program_digests.h"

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

// The id counters belong to the compiler and carry on from one compile to the next, so a test that
// depends on their start has to set them itself.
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

// The digests are those of the very bytes an Apply with the same toggles
// sends, for every toggle, whatever the id counters held before either.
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
        // As a window's later Apply, whose counters go on from the last.
        compiler::tcpIdCounter.store(4321);
        compiler::udpIdCounter.store(77);
        ASSERT_EQ(applyRules(set, toggles, device, monitor).result, ApplyResult::Applied);
        const auto sent = channel.controlsWithCode(kSendProgramCode);
        ASSERT_EQ(sent.size(), 2u);

        // The Apply compiled from 4321 and 77, while the digests are computed from 0: the record
        // ids differ between the two, and the digests must still agree.
        freshCounters();
        const std::optional<ProgramDigests> digests = digestsOfRules(set, toggles);
        ASSERT_TRUE(digests);
        EXPECT_EQ(digests->rules1, requestDigest(sent[0].input));
        EXPECT_EQ(digests->rules2, requestDigest(sent[1].input));
        // The digest is not a plain SHA-256 of the bytes sent, which would change with the id
        // counters.
        EXPECT_NE(requestDigest(sent[0].input), Sha256::of(sent[0].input));
    }
    freshCounters();
    EXPECT_NE(digestsOfRules(set, {true, true, true}), digestsOfRules(rules::RuleSet{}, {}));
}

// The canonical form of a compiled request, byte by byte against the raw
// one: only the id fields and the references to them differ, and they hold
// the records' places. Written from docs/formats.md's offsets: the program
// at 16, its pool starts at 16 + 8, records after each block's 8 bytes.
TEST(ProgramDigests, TheCanonicalFormNumbersTheRecordsByTheirPlaces) {
    const rules::RuleSet set = someRules();
    // Starting at 900 keeps the raw ids away from the places 1, 2, 3, so an id left as it was
    // shows.
    compiler::tcpIdCounter.store(900);
    CompiledTables tables;
    ASSERT_EQ(compileForApply(set, {true, true, true}, tables), ApplyResult::Applied);
    const auto request = compiler::composeProgramRequest(tables.tcp.program, compiler::Table::Tcp);
    ASSERT_TRUE(request);
    const auto canonical = canonicalRequest(*request);
    ASSERT_TRUE(canonical);
    ASSERT_EQ(canonical->size(), request->size());
    const auto u32 = [](const Bytes& b, std::size_t at) { return le::getU32(b.data() + at); };
    // The words at 16 + 12 and 16 + 16 place the two blocks in units of 8 bytes from 48, and the
    // last 8 skips the block's head. A word of 5 puts the first record at 16 + 32 + 40 + 8 = 96,
    // with the record count in the 4 bytes before it.
    const std::size_t nodes = 16 + 32 + 8 * u32(*request, 16 + 12) + 8;
    const std::size_t actions = 16 + 32 + 8 * u32(*request, 16 + 16) + 8;
    const std::uint32_t nodeCount = u32(*request, nodes - 4);
    const std::uint32_t actionCount = u32(*request, actions - 4);
    ASSERT_GT(nodeCount, 0u);
    ASSERT_GT(actionCount, 0u);
    std::vector<std::size_t> changed;
    EXPECT_EQ(u32(*canonical, 16 + 4), 0u);
    changed.push_back(16 + 4);
    // Finds a record by its raw id and gives its place counted from 1; 0 means that no record has
    // the id, and can't be mistaken for a place.
    const auto placeOfId = [&](std::size_t first, std::size_t size, std::uint32_t count,
                               std::size_t idAt, std::uint32_t id) {
        for (std::uint32_t k = 0; k < count; ++k)
            if (u32(*request, first + size * k + idAt) == id) return k + 1;
        return 0u;
    };
    for (std::uint32_t i = 0; i < nodeCount; ++i) {
        const std::size_t at = nodes + 88 * i;
        EXPECT_EQ(u32(*canonical, at + 0x14), i + 1);
        changed.push_back(at + 0x14);
        // The word at 0x20 is checked as an action's id only when the one at 0x24 is not 0.
        // Otherwise its offset stays out of changed, so the last comparison demands the same value
        // in both forms.
        if (u32(*request, at + 0x24) != 0) {
            EXPECT_EQ(u32(*canonical, at + 0x20),
                      placeOfId(actions, 56, actionCount, 0x04, u32(*request, at + 0x20)));
            changed.push_back(at + 0x20);
        }
    }
    for (std::uint32_t i = 0; i < actionCount; ++i) {
        const std::size_t at = actions + 56 * i;
        EXPECT_EQ(u32(*canonical, at + 0x04), i + 1);
        changed.push_back(at + 0x04);
        // An action whose word at 0x08 is 3 names a node by its id at 0x10; for other values that
        // word must stay as it was.
        if (u32(*request, at + 0x08) == 3) {
            EXPECT_EQ(u32(*canonical, at + 0x10),
                      placeOfId(nodes, 88, nodeCount, 0x14, u32(*request, at + 0x10)));
            changed.push_back(at + 0x10);
        }
    }
    // Blanking the checked offsets in both copies leaves just the bytes that the canonical form
    // must not touch.
    Bytes rest = *canonical;
    Bytes restOfRaw = *request;
    for (const std::size_t at : changed) {
        le::putU32(rest.data() + at, 0);
        le::putU32(restOfRaw.data() + at, 0);
    }
    EXPECT_EQ(rest, restOfRaw) << "nothing else differs";
}

TEST(ProgramDigests, NoneForRulesThatDoNotFit) {
    // 250 UDP rules on ports 1000, 1002 and so on to 1498, no two next to each other. Only the UDP
    // table is overfilled, yet there are no digests for either.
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

// Two 4-byte words and two 32-byte digests make 72. Each byte from 8 on holds its own offset, so a
// digest read from the wrong place shows.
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
    // The value 1 marks rules-1 as held and 2 marks rules-2. A digest whose bit is clear is
    // ignored though its bytes are there, and rules-2 stays at offset 40 when alone. No bits give
    // a value with both digests empty, unlike the unreadable answers, which give no value.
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
    // One for the refused query and one for the answered one: the query on the closed device never
    // reached the channel.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].input, Bytes{});
    EXPECT_EQ(asked[1].outputCapacity, 72u);
}

}  // namespace
}  // namespace kestrun::driver
