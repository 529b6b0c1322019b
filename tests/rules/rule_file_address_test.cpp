// Rule files with target addresses: version 9 and its address section.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "common/le_bytes.h"
#include "rules/rule_file.h"
#include "support/allocation_probe.h"
#include "support/fixtures.h"
#include "support/piece_source.h"
#include "support/temp_dir.h"

namespace kestrun::rules {
namespace {

using kestrun::testing::AllocationProbe;
using kestrun::testing::readBytes;
using kestrun::testing::TempDir;
using kestrun::testing::writeBytes;
using Bytes = std::vector<std::uint8_t>;

// The ports follow the id, 8001 for rule 1 and 9000 for rule 1000, so rules with different ids
// differ in their ports too and a mix-up shows when sets are compared. Fields not set here keep
// the defaults of ForwardingRule.
ForwardingRule ruleWithId(std::uint32_t id) {
    ForwardingRule rule;
    rule.ruleId = id;
    rule.enabled = 1;
    rule.isTcp = 1;
    rule.firstPort = static_cast<std::uint16_t>(8000 + id);
    rule.lastPort = static_cast<std::uint16_t>(8000 + id);
    rule.translateFirstPort = 80;
    rule.singlePort = 1;
    return rule;
}

// Any address, as a file may hold one no rule may send to (an older file's).
TargetAddress address(const char* text) { return *readTargetAddress(text); }

// Rules 1, 2 and 3; the first and the last go to other computers.
RuleSet threeRulesTwoAddresses() {
    RuleSet set;
    set.append(ruleWithId(1), address("192.168.1.5"));
    // The gap is deliberate in its effect: the section holds entries for positions 0 and 2, so the
    // second entry's index and its rule's position differ.
    set.append(ruleWithId(2));
    set.append(ruleWithId(3), address("2001:db8::5"));
    return set;
}

// Built anew on each call, so a test can hand one copy to a load and compare it with another. The
// address on the first rule makes a lost address show as well.
RuleSet untouchedSet() {
    RuleSet set;
    set.append(ruleWithId(40), address("10.0.0.1"));
    set.append(ruleWithId(41));
    return set;
}

class RuleFileAddressTest : public ::testing::Test {
  protected:
    // The id counter outlives a fixture, and tests here leave it at values such as 77, so it is
    // set back before each test.
    void SetUp() override { setNextRuleId(1); }
    TempDir dir;
};

TEST_F(RuleFileAddressTest, EncodesTheAddressSectionToTheByte) {
    RuleSet set;
    // The two low bytes of this id differ, so the byte order shows: 0x0201 must be written as 01
    // 02 00 00.
    set.append(ruleWithId(0x0201), address("192.168.1.5"));
    set.append(ruleWithId(7), address("2001:db8::5"));

    const Bytes bytes = encodeRuleFile(set);
    // Twelve header bytes, two records of 16, the count word and two entries of 28 make 104 bytes;
    // the section starts at 44.
    ASSERT_EQ(bytes.size(), 12u + 2 * 16 + 4 + 2 * 28);
    EXPECT_EQ(le::getU32(bytes.data() + 4), 9u);
    EXPECT_EQ(le::getU32(bytes.data() + 8), 2u);
    // clang-format off
    const Bytes section = {
        0x02, 0x00, 0x00, 0x00,                          // two entries
        0x00, 0x00, 0x00, 0x00,  0x01, 0x02, 0x00, 0x00,  // position 0, ruleId 0x0201
        0x04, 0x00, 0x00, 0x00,                          // family 4, three zeros
        192, 168, 1, 5,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,
        0x01, 0x00, 0x00, 0x00,  0x07, 0x00, 0x00, 0x00,  // position 1, ruleId 7
        0x06, 0x00, 0x00, 0x00,                          // family 6
        0x20, 0x01, 0x0d, 0xb8,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0x05,
    };
    // clang-format on
    EXPECT_EQ(Bytes(bytes.begin() + 12 + 32, bytes.end()), section);
}

// Where no rule has an address, the file is version 8 as it always was, even
// when one had an address that was taken off again.
TEST_F(RuleFileAddressTest, ASetWithoutAddressesIsWrittenAsVersion8) {
    RuleSet plain;
    plain.append(ruleWithId(1));
    plain.append(ruleWithId(2));
    RuleSet clearedAgain = threeRulesTwoAddresses();
    // Removing a rule must take its address along. A leftover would make the encoder choose
    // version 9, or would move to another rule.
    clearedAgain.removeAt(2);
    clearedAgain.setAddressAt(0, std::nullopt);

    EXPECT_EQ(encodeRuleFile(clearedAgain), encodeRuleFile(plain));
    EXPECT_EQ(le::getU32(encodeRuleFile(plain).data() + 4), 8u);
    EXPECT_EQ(encodeRuleFile(plain).size(), 12u + 2 * 16);
}

TEST_F(RuleFileAddressTest, AVersion9FileRoundTripsByteForByte) {
    // Two rules share id 7: the address stays on the second, which has it.
    RuleSet set = threeRulesTwoAddresses();
    set.append(ruleWithId(7));
    // The twins sit at positions 3 and 4. The id alone cannot tell them apart, so the position in
    // the entry has to.
    set.append(ruleWithId(7), address("::ffff:10.1.2.3"));
    const auto path = dir / "targets.Kestrun";
    ASSERT_EQ(writeRuleFile(path, set), WriteResult::Ok);
    const Bytes written = readBytes(path);

    RuleSet loaded;
    ASSERT_EQ(loadRuleFile(path, loaded), LoadResult::Ok);
    EXPECT_EQ(loaded, set);
    EXPECT_FALSE(loaded.addressAt(3));
    EXPECT_EQ(loaded.addressAt(4), address("::ffff:10.1.2.3"));
    // One more than the largest id in the file, 7, although two rules hold it.
    EXPECT_EQ(nextRuleId(), 8u);

    const auto again = dir / "again.Kestrun";
    ASSERT_EQ(writeRuleFile(again, loaded), WriteResult::Ok);
    EXPECT_EQ(readBytes(again), written);
}

TEST_F(RuleFileAddressTest, ReadsTheSameWhateverPiecesTheBytesArriveIn) {
    const Bytes bytes = encodeRuleFile(threeRulesTwoAddresses());
    // Single bytes split each multi-byte field. Pieces of 28 are as long as an entry but out of
    // step with the entries, which start at 64, so they end inside them.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{28}, bytes.size()}) {
        SCOPED_TRACE(piece);
        kestrun::testing::PieceSource source(bytes, piece);
        LoadedRules loaded;
        ASSERT_EQ(readRuleFile(source, loaded), LoadResult::Ok);
        EXPECT_EQ(loaded.rules, threeRulesTwoAddresses());
    }
}

// --- Damaged files ------------------------------------------------------------

// threeRulesTwoAddresses() encoded: header 0-11, records 12-59, the count at
// 60, the entries at 64 and 92, 120 bytes in all.
constexpr std::size_t kCount = 60;
// The count is one four-byte word, so the entries start at 60 + 4, and each takes 28 bytes.
constexpr std::size_t kFirstEntry = 64;
constexpr std::size_t kSecondEntry = 92;
constexpr std::size_t kEnd = 120;

// The damage works in place on a good file and may change its length. The result defaults to
// NotARuleFile, so a case names one just where it differs.
struct DamageCase {
    const char* name;
    std::function<void(Bytes&)> damage;
    LoadResult result = LoadResult::NotARuleFile;
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// Overwrites four bytes and never grows the buffer, so offset + 4 must lie within it.
void putU32At(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    le::putU32(bytes.data() + offset, value);
}

class DamagedAddressSectionTest : public RuleFileAddressTest,
                                  public ::testing::WithParamInterface<DamageCase> {};

// Refused as a whole: the caller's rules, their addresses and the id counter
// stay as they were.
TEST_P(DamagedAddressSectionTest, IsRefusedAndTheOldRulesAreKept) {
    Bytes bytes = encodeRuleFile(threeRulesTwoAddresses());
    // The offsets above hold for just this layout, so the test stops here if the encoding has
    // another length.
    ASSERT_EQ(bytes.size(), kEnd);
    GetParam().damage(bytes);
    const auto path = dir / "damaged.Kestrun";
    writeBytes(path, bytes);
    RuleSet current = untouchedSet();
    // Neither the 1 from SetUp nor the 4 that a successful load of ids 1 to 3 would give, so a
    // changed counter cannot go unnoticed.
    setNextRuleId(77);

    const LoadResult result = loadRuleFile(path, current);

    EXPECT_EQ(result, GetParam().result);
    EXPECT_TRUE(messageFor(result));
    EXPECT_EQ(current, untouchedSet());
    EXPECT_EQ(nextRuleId(), 77u);
}

// Within an entry the position is at 0, the rule id at 4, the family at 8, three zero bytes at 9
// to 11 and sixteen address bytes at 12. An IPv4 address uses the first four of those, and the
// rest must be zero. RecordsCutShort ends at byte 49, five bytes into the third record, and so is
// Truncated.
INSTANTIATE_TEST_SUITE_P(
    Sections, DamagedAddressSectionTest,
    ::testing::Values(
        DamageCase{"NoSection", [](Bytes& b) { b.resize(kCount); }},
        DamageCase{"ShortCount", [](Bytes& b) { b.resize(kCount + 3); }},
        DamageCase{"NoEntries", [](Bytes& b) { b.resize(kFirstEntry); }},
        DamageCase{"ShortLastEntry", [](Bytes& b) { b.resize(kEnd - 1); }},
        DamageCase{"CountOfZero",
                   [](Bytes& b) {
                       // With the entries cut off as well, count and length agree; what remains to
                       // refuse is a version 9 file with no address.
                       putU32At(b, kCount, 0);
                       b.resize(kFirstEntry);
                   }},
        DamageCase{"CountAboveTheRuleCount", [](Bytes& b) { putU32At(b, kCount, 4); }},
        DamageCase{"CountAboveTheEntries", [](Bytes& b) { putU32At(b, kCount, 3); }},
        DamageCase{"CountBelowTheEntries", [](Bytes& b) { putU32At(b, kCount, 1); }},
        DamageCase{"ByteAfterTheSection", [](Bytes& b) { b.push_back(0); }},
        DamageCase{"PositionPastTheRules", [](Bytes& b) { putU32At(b, kSecondEntry, 3); }},
        DamageCase{"PositionOfAllOnes", [](Bytes& b) { putU32At(b, kSecondEntry, 0xFFFFFFFF); }},
        DamageCase{
            "SameRuleTwice",
            [](Bytes& b) { std::copy_n(b.begin() + kFirstEntry, 28, b.begin() + kSecondEntry); }},
        DamageCase{"EntriesOutOfOrder",
                   [](Bytes& b) {
                       // Both entries move whole and still match their rules, so the order,
                       // position 2 before position 0, is the one thing wrong.
                       std::swap_ranges(b.begin() + kFirstEntry, b.begin() + kSecondEntry,
                                        b.begin() + kSecondEntry);
                   }},
        DamageCase{"RuleIdOfAnotherRule", [](Bytes& b) { putU32At(b, kSecondEntry + 4, 2); }},
        DamageCase{"RuleIdOfNoRule", [](Bytes& b) { putU32At(b, kFirstEntry + 4, 9); }},
        DamageCase{"FamilyZero", [](Bytes& b) { b[kFirstEntry + 8] = 0; }},
        DamageCase{"FamilyFive", [](Bytes& b) { b[kSecondEntry + 8] = 5; }},
        DamageCase{"PaddingNotZero", [](Bytes& b) { b[kFirstEntry + 11] = 1; }},
        DamageCase{"Ipv4WithMoreBytes", [](Bytes& b) { b[kFirstEntry + 12 + 15] = 1; }},
        DamageCase{"Ipv4WithAFifthByte", [](Bytes& b) { b[kFirstEntry + 12 + 4] = 1; }},
        DamageCase{"RecordsCutShort", [](Bytes& b) { b.resize(12 + 2 * 16 + 5); },
                   LoadResult::Truncated},
        DamageCase{"MoreRulesClaimedThanHeld", [](Bytes& b) { putU32At(b, 8, 4); }},
        DamageCase{"RuleCountAboveTheLimit",
                   [](Bytes& b) { putU32At(b, 8, rule_file_layout::kMaxRuleCount + 1); },
                   LoadResult::TooManyRules}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The addresses of a large set are kept beside the rules, one slot each:
// memory that runs out there fails the load like any other shortage.
TEST_F(RuleFileAddressTest, RunningOutOfMemoryForTheAddressesIsAFailedLoad) {
    constexpr std::size_t kRules = 1000;
    constexpr std::size_t kSlot = sizeof(std::optional<TargetAddress>);
    // The limit used below is the mean of the two array sizes, so it lies between them just when a
    // slot is larger than a record. With slots of 24 bytes it would be 20000, above 16000 for the
    // records and below 24000 for the slots.
    static_assert(kSlot > rule_file_layout::kRecordSize);
    RuleSet large;
    for (std::uint32_t i = 1; i <= kRules; ++i) large.append(ruleWithId(i));
    // One address on the last rule is enough to make the file version 9.
    large.setAddressAt(kRules - 1, address("10.0.0.9"));
    const auto path = dir / "large.Kestrun";
    ASSERT_EQ(writeRuleFile(path, large), WriteResult::Ok);
    RuleSet current = untouchedSet();
    setNextRuleId(77);

    // Declared outside the block, so the probe is gone and memory is back before the checks, which
    // allocate themselves.
    LoadResult result;
    {
        // Enough for the records, not for the address slots.
        AllocationProbe failing(kRules * (rule_file_layout::kRecordSize + kSlot) / 2);
        result = loadRuleFile(path, current);
    }

    EXPECT_EQ(result, LoadResult::OutOfMemory);
    EXPECT_EQ(current, untouchedSet());
    EXPECT_EQ(nextRuleId(), 77u);
    ASSERT_EQ(loadRuleFile(path, current), LoadResult::Ok);
    EXPECT_EQ(current, large);
}

}  // namespace
}  // namespace kestrun::rules
