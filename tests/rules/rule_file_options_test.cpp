// Rule files with rule options: version 10 and its options section.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "common/le_bytes.h"
#include "rules/rule_file.h"
#include "support/fixtures.h"
#include "support/piece_source.h"
#include "support/temp_dir.h"

namespace kestrun::rules {
namespace {

using kestrun::testing::readBytes;
using kestrun::testing::TempDir;
using kestrun::testing::writeBytes;
using Bytes = std::vector<std::uint8_t>;

// Ports are derived from the id, so rule 3 has port 8003, and rules that trade places or fields do
// not compare equal.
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

// The text must be a readable address, because the result is dereferenced without a check.
TargetAddress address(const char* text) { return *readTargetAddress(text); }

// If the text does not parse, the variant holds its other alternative and std::get throws, so a
// mistyped literal fails the test at once.
SourceNetwork source(const std::string& text) {
    return std::get<SourceNetwork>(parseSourceNetwork(text));
}

// Takes 63 bytes in a file: the 16-byte entry header, two sources of 20, four bytes of interface
// name and three of name. One zero byte then pads it to 64, so this entry also exercises the
// padding.
RuleOptions allFields() {
    RuleOptions options;
    options.sources = {source("198.18.0.0/15"), source("2001:db8::/32")};
    options.interfaceName = "eth0";
    options.name = "web";
    options.keepClientAddress = true;
    return options;
}

// Leaves the sources, the interface and the flag at their defaults, so the name alone makes the
// options worth an entry.
RuleOptions namedOnly(const std::string& name) {
    RuleOptions options;
    options.name = name;
    return options;
}

// Rules 1, 2 and 3: the first goes to another computer and has every field,
// the last has a two-byte name.
RuleSet threeRulesWithOptions() {
    RuleSet set;
    set.append(ruleWithId(1), address("198.18.0.9"), allFields());
    set.append(ruleWithId(2));
    // One character in two bytes of UTF-8. The entry needs 16 + 2 = 18 bytes and is padded to 20,
    // and its length field must count bytes, not characters.
    set.append(ruleWithId(3), std::nullopt, namedOnly("\xc3\xa9"));
    return set;
}

// The first rule carries both an address and a name, so comparing with a fresh copy shows whether
// a refused load disturbed either of them.
RuleSet untouchedSet() {
    RuleSet set;
    set.append(ruleWithId(40), address("10.0.0.1"), namedOnly("old"));
    set.append(ruleWithId(41));
    return set;
}

class RuleFileOptionsTest : public ::testing::Test {
  protected:
    // The counter is shared by the whole process, and the tests of damaged files leave it at 77.
    void SetUp() override { setNextRuleId(1); }
    TempDir dir;
};

TEST_F(RuleFileOptionsTest, EncodesTheOptionsSectionToTheByte) {
    const Bytes bytes = encodeRuleFile(threeRulesWithOptions());
    // Header 12, records 48, address count 4, one address entry 28, options count 4, then entries
    // of 64 and 20 bytes.
    ASSERT_EQ(bytes.size(), 180u);
    EXPECT_EQ(le::getU32(bytes.data() + 4), 10u);
    EXPECT_EQ(le::getU32(bytes.data() + 8), 3u);
    EXPECT_EQ(le::getU32(bytes.data() + 60), 1u);  // one address
    // clang-format off
    const Bytes section = {
        0x02, 0x00, 0x00, 0x00,                          // two entries
        0x00, 0x00, 0x00, 0x00,  0x01, 0x00, 0x00, 0x00,  // position 0, ruleId 1
        0x01, 0x02, 0x04, 0x00,  0x03, 0x00, 0x00, 0x00,  // keep, 2 sources, 4, 0, name 3
        0x04, 15, 0x00, 0x00,  198, 18, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,
        0x06, 32, 0x00, 0x00,  0x20, 0x01, 0x0d, 0xb8,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,
        'e', 't', 'h', '0',  'w', 'e', 'b', 0x00,        // 63 bytes, one of padding
        0x02, 0x00, 0x00, 0x00,  0x03, 0x00, 0x00, 0x00,  // position 2, ruleId 3
        0x00, 0x00, 0x00, 0x00,  0x02, 0x00, 0x00, 0x00,  // name of 2 bytes
        0xc3, 0xa9, 0x00, 0x00,                          // 18 bytes, two of padding
    };
    // clang-format on
    EXPECT_EQ(Bytes(bytes.begin() + 92, bytes.end()), section);
}

// Each field is at its upper limit: 64 sources, 15 interface characters and 64 name characters.
// The entry needs 16 + 1280 + 15 + 256 = 1567 bytes and is padded to 1568. One more of any of them
// is refused by a case further down.
RuleOptions largestOptions() {
    RuleOptions options;
    for (int i = 0; i < 64; ++i) {
        // The families alternate so that a reader cannot carry one over to the next source. The
        // number stands inside the prefix, in the third group of a /48 or the third byte of a /24,
        // so the sources differ and no host bits are set.
        options.sources.push_back(i % 2 == 0 ? source("2001:db8:" + std::to_string(i) + "::/48")
                                             : source("198.18." + std::to_string(i) + ".0/24"));
    }
    options.interfaceName = "abcdefghijklmno";
    // Gives 64 characters in 256 bytes, which reaches the limit on characters and the largest byte
    // length a name can have at the same time.
    for (int i = 0; i < 64; ++i) options.name += "\xf0\x9f\x94\x80";  // 4 bytes each
    options.keepClientAddress = true;
    return options;
}

// The entry size counts the options entry of the one rule that has options, padding included, but
// not the count word before it.
struct RoundTripCase {
    const char* name;
    RuleOptions options;
    bool withAddress;
    std::size_t entrySize;
};

// Keeps GoogleTest from dumping the raw bytes of the options when a case fails.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class OptionsRoundTripTest : public RuleFileOptionsTest,
                             public ::testing::WithParamInterface<RoundTripCase> {};

// Two rules share id 7: the options stay on the second, which has them.
TEST_P(OptionsRoundTripTest, ReadsBackAndWritesBackByteForByte) {
    RuleSet set;
    set.append(ruleWithId(5));
    set.append(ruleWithId(7));
    // Asserted, because without these options the set would be written as an older version and the
    // checks below would test something else.
    ASSERT_TRUE(
        set.append(ruleWithId(7),
                   GetParam().withAddress ? std::optional(address("2001:db8::5")) : std::nullopt,
                   GetParam().options));
    const auto path = dir / "options.Kestrun";
    ASSERT_EQ(writeRuleFile(path, set), WriteResult::Ok);
    const Bytes written = readBytes(path);
    ASSERT_EQ(le::getU32(written.data() + 4), 10u);
    const std::size_t addresses = GetParam().withAddress ? 1 : 0;
    // Follows the header and three records, at byte 60. Version 10 keeps this word even when it is
    // zero, whereas a version 9 file with a zero count is refused.
    EXPECT_EQ(le::getU32(written.data() + 12 + 48), addresses);
    // For OneIpv4Source this is 12 + 48 + 4 + 0 + 4 + 36 = 104 bytes; for AllFields, which has an
    // address, it is 12 + 48 + 4 + 28 + 4 + 64 = 160.
    EXPECT_EQ(written.size(), 12 + 48 + 4 + 28 * addresses + 4 + GetParam().entrySize);

    RuleSet loaded;
    ASSERT_EQ(loadRuleFile(path, loaded), LoadResult::Ok);
    EXPECT_EQ(loaded, set);
    // Position 1 is the first rule with id 7. A reader that looked rules up by id would put the
    // options here instead of on position 2.
    EXPECT_EQ(loaded.optionsAt(1), RuleOptions{});
    EXPECT_EQ(loaded.optionsAt(2), GetParam().options);
    // The largest id is 7, so the load moves the counter from 1 to 8.
    EXPECT_EQ(nextRuleId(), 8u);
    EXPECT_EQ(encodeRuleFile(loaded), written);
}

// The sources are kept in the order given, which the comparison after a load depends on.
RuleOptions withSources(std::initializer_list<const char*> texts) {
    RuleOptions options;
    for (const char* text : texts) options.sources.push_back(source(text));
    return options;
}

RuleOptions onInterface(const char* name) {
    RuleOptions options;
    options.interfaceName = name;
    return options;
}

RuleOptions keepingTheClientAddress() {
    RuleOptions options;
    options.keepClientAddress = true;
    return options;
}

// An entry is 16 bytes, 20 more for each source and then the two texts, rounded up to a multiple
// of four. "Web server" gives 16 + 10 = 26 and so 28; the longest interface gives 31 and so 32.
// NameOfFourBytes comes to 20 exactly and must get no padding. KeepClientAddress is the bare
// header, since the flag lives there.
INSTANTIATE_TEST_SUITE_P(
    Fields, OptionsRoundTripTest,
    ::testing::Values(RoundTripCase{"OneIpv4Source", withSources({"198.18.0.2"}), false, 36},
                      RoundTripCase{"SourcesOfBothFamilies", withSources({"198.18.0.0/15", "::/0"}),
                                    true, 56},
                      RoundTripCase{"Interface", onInterface("eth0"), false, 20},
                      RoundTripCase{"LongestInterface", onInterface("123456789012345"), true, 32},
                      RoundTripCase{"Name", namedOnly("Web server"), false, 28},
                      RoundTripCase{"NameOfFourBytes", namedOnly("abcd"), false, 20},
                      RoundTripCase{"KeepClientAddress", keepingTheClientAddress(), true, 16},
                      RoundTripCase{"AllFields", allFields(), true, 64},
                      RoundTripCase{"Largest", largestOptions(), true, 1568}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Options set and cleared again leave the file as it would be without them:
// the known-good files are written back as they are, and a set with
// addresses is version 9 as before.
TEST_F(RuleFileOptionsTest, FilesWithoutOptionsAreWrittenAsBefore) {
    for (const std::string& name : kestrun::testing::vectorNames()) {
        const auto path = kestrun::testing::vectorFile(name, "rules.Kestrun");
        SCOPED_TRACE(path.string());
        RuleSet loaded;
        ASSERT_EQ(loadRuleFile(path, loaded), LoadResult::Ok);
        EXPECT_FALSE(loaded.hasOptions());
        // An empty set has no rule at position 0 to put options on, so it goes straight to the
        // comparison.
        if (!loaded.empty()) {
            ASSERT_TRUE(loaded.setOptionsAt(0, allFields()));
            // Shows that the options did take effect; otherwise clearing them again would prove
            // nothing.
            EXPECT_EQ(le::getU32(encodeRuleFile(loaded).data() + 4), 10u);
            ASSERT_TRUE(loaded.setOptionsAt(0, RuleOptions{}));
        }
        EXPECT_EQ(encodeRuleFile(loaded), readBytes(path));
    }

    RuleSet withAddresses;
    withAddresses.append(ruleWithId(1), address("198.18.0.9"));
    withAddresses.append(ruleWithId(2));
    const Bytes version9 = encodeRuleFile(withAddresses);
    ASSERT_EQ(le::getU32(version9.data() + 4), 9u);
    // Goes on the rule without an address, so the options come and go while the address of the
    // other rule stays.
    ASSERT_TRUE(withAddresses.setOptionsAt(1, keepingTheClientAddress()));
    ASSERT_TRUE(withAddresses.setOptionsAt(1, RuleOptions{}));
    EXPECT_EQ(encodeRuleFile(withAddresses), version9);
    // Here the options disappear with their rule instead of being cleared, and must not leave the
    // set counted as having any.
    withAddresses.append(ruleWithId(3), std::nullopt, namedOnly("gone"));
    withAddresses.removeAt(2);
    EXPECT_EQ(encodeRuleFile(withAddresses), version9);
}

TEST_F(RuleFileOptionsTest, ReadsTheSameWhateverPiecesTheBytesArriveIn) {
    const Bytes bytes = encodeRuleFile(threeRulesWithOptions());
    // None of 3 and 17 divides the 16-byte records or the 20-byte sources, so fields and entries
    // are cut at shifting places. The last size hands over the whole file at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{17}, bytes.size()}) {
        SCOPED_TRACE(piece);
        // Hides the helper function of the same name until the end of the loop body.
        kestrun::testing::PieceSource source(bytes, piece);
        LoadedRules loaded;
        ASSERT_EQ(readRuleFile(source, loaded), LoadResult::Ok);
        EXPECT_EQ(loaded.rules, threeRulesWithOptions());
    }
}

// --- Damaged files ------------------------------------------------------------

// threeRulesWithOptions() encoded: header 0-11, records 12-59, the address
// count at 60 and its entry at 64, the options count at 92, the first entry
// at 96 (sources at 112 and 132, "eth0" at 152, "web" at 156, one byte of
// padding), the second at 160 (its name at 176, two bytes of padding), 180
// bytes in all.
constexpr std::size_t kAddressCount = 60;
constexpr std::size_t kCount = 92;
constexpr std::size_t kFirst = 96;
// The sources follow the 16-byte entry header, 20 bytes apiece: the second is at 16 + 20 = 36, the
// interface name at 16 + 40 = 56 and the name four bytes later. These offsets hold for allFields()
// alone.
constexpr std::size_t kFirstSource = kFirst + 16;
constexpr std::size_t kSecondSource = kFirst + 36;
constexpr std::size_t kInterface = kFirst + 56;
constexpr std::size_t kName = kFirst + 60;
constexpr std::size_t kSecond = 160;
constexpr std::size_t kEnd = 180;

// Writes over existing bytes in little-endian order; the four bytes from offset on must already be
// there.
void putU32At(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    le::putU32(bytes.data() + offset, value);
}

// The bytes up to the options section, then the count and the given entries.
Bytes withEntries(const Bytes& entries, std::uint32_t count = 1) {
    Bytes bytes = encodeRuleFile(threeRulesWithOptions());
    // Drops both good entries but keeps the count word, which is then overwritten. The header, the
    // records and the address section stay intact, so a refusal can come from nothing but the
    // options.
    bytes.resize(kFirst);
    putU32At(bytes, kCount, count);
    bytes.insert(bytes.end(), entries.begin(), entries.end());
    return bytes;
}

// An entry for rule 2 (position 1) with no sources.
Bytes entryFor2(std::uint8_t flags, const std::string& interfaceName, const std::string& name) {
    // Starts as zeros, which leaves the source count at 9 and the padding at 11, 14 and 15 correct
    // without being written.
    Bytes entry(16);
    putU32At(entry, 0, 1);
    putU32At(entry, 4, 2);
    entry[8] = flags;
    entry[10] = static_cast<std::uint8_t>(interfaceName.size());
    // The name length takes two bytes, since a name may have up to 256 bytes, one more than a
    // single byte can hold.
    le::putU16(entry.data() + 12, static_cast<std::uint16_t>(name.size()));
    entry.insert(entry.end(), interfaceName.begin(), interfaceName.end());
    entry.insert(entry.end(), name.begin(), name.end());
    // Rounds up to a multiple of four, and resize fills with zeros as the padding requires: 18
    // bytes become 21 / 4 * 4 = 20, while 16 stay 16.
    entry.resize((entry.size() + 3) / 4 * 4);
    return entry;
}

// Has no expected result, as each damage to this file must give NotARuleFile.
struct DamageCase {
    const char* name;
    std::function<void(Bytes&)> damage;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedOptionsSectionTest : public RuleFileOptionsTest,
                                  public ::testing::WithParamInterface<DamageCase> {};

// Refused as a whole, with the message of any other malformed file: the
// caller's rules, their addresses and options, and the id counter stay.
TEST_P(DamagedOptionsSectionTest, IsNotARuleFileAndTheOldRulesAreKept) {
    Bytes bytes = encodeRuleFile(threeRulesWithOptions());
    // The damages address bytes by fixed offsets, so a file of any other length would be hit in
    // the wrong places.
    ASSERT_EQ(bytes.size(), kEnd);
    GetParam().damage(bytes);
    const auto path = dir / "damaged.Kestrun";
    writeBytes(path, bytes);
    RuleSet current = untouchedSet();
    // A load that went through would set the counter to 4, so 77 shows that a refused one did not
    // touch it.
    setNextRuleId(77);

    const LoadResult result = loadRuleFile(path, current);

    EXPECT_EQ(result, LoadResult::NotARuleFile);
    EXPECT_EQ(describe(result), "not a Kestrun rule file");
    EXPECT_EQ(current, untouchedSet());
    EXPECT_EQ(nextRuleId(), 77u);
}

// One character over the limit, and at 65 bytes far below the limit on bytes. Being at namespace
// scope, it can be used by the lambdas below without a capture.
const std::string k65Characters(65, 'n');

// In an entry the position is at 0, the rule id at 4, the flags at 8, the source count at 9, the
// interface length at 10 and the name length at 12; bytes 11, 14 and 15 are zero. A source has its
// family at 0, the prefix length at 1, two zeros and the address at 4. NameNotUtf8 replaces the
// second byte of the two-byte character, leaving a lead byte with no continuation.
INSTANTIATE_TEST_SUITE_P(
    Sections, DamagedOptionsSectionTest,
    ::testing::Values(
        DamageCase{"NoOptionsSection", [](Bytes& b) { b.resize(kCount); }},
        DamageCase{"ShortCount", [](Bytes& b) { b.resize(kCount + 2); }},
        DamageCase{"CountOfZero",
                   [](Bytes& b) {
                       // Nothing follows the count, so count and length agree and the refusal is
                       // for a version 10 file without options.
                       putU32At(b, kCount, 0);
                       b.resize(kFirst);
                   }},
        DamageCase{"CountAboveTheRuleCount", [](Bytes& b) { putU32At(b, kCount, 4); }},
        DamageCase{"CountAboveTheEntries", [](Bytes& b) { putU32At(b, kCount, 3); }},
        DamageCase{"CountBelowTheEntries", [](Bytes& b) { putU32At(b, kCount, 1); }},
        DamageCase{"ShortEntryHeader", [](Bytes& b) { b.resize(kSecond + 10); }},
        DamageCase{"ShortPadding", [](Bytes& b) { b.resize(kEnd - 1); }},
        DamageCase{"ByteAfterTheSection", [](Bytes& b) { b.push_back(0); }},
        DamageCase{"WordAfterTheSection", [](Bytes& b) { b.resize(kEnd + 4); }},
        DamageCase{"NoAddressSection",
                   [](Bytes& b) { b.erase(b.begin() + kAddressCount, b.begin() + kCount); }},
        DamageCase{"AddressCountAboveTheRuleCount",
                   [](Bytes& b) { putU32At(b, kAddressCount, 4); }},
        DamageCase{"AddressOfFamilyFive", [](Bytes& b) { b[kAddressCount + 4 + 8] = 5; }},
        DamageCase{"Version9WithOptions", [](Bytes& b) { putU32At(b, 4, 9); }},
        DamageCase{"Version11", [](Bytes& b) { putU32At(b, 4, 11); }},
        DamageCase{"PositionPastTheRules", [](Bytes& b) { putU32At(b, kSecond, 3); }},
        DamageCase{"PositionOfAllOnes", [](Bytes& b) { putU32At(b, kSecond, 0xFFFFFFFF); }},
        DamageCase{"SameRuleTwice",
                   [](Bytes& b) {
                       // Position and id are changed together, so the entry still matches rule 1
                       // and just the repetition is wrong.
                       putU32At(b, kSecond, 0);
                       putU32At(b, kSecond + 4, 1);
                   }},
        DamageCase{"EntriesOutOfOrder",
                   [](Bytes& b) {
                       // The entries differ in length, 64 and 20 bytes, so their positions and ids
                       // are exchanged instead of the entries themselves. Each pair still names
                       // one rule, which leaves the order as the fault.
                       putU32At(b, kFirst, 2);
                       putU32At(b, kFirst + 4, 3);
                       putU32At(b, kSecond, 0);
                       putU32At(b, kSecond + 4, 1);
                   }},
        DamageCase{"RuleIdOfAnotherRule", [](Bytes& b) { putU32At(b, kSecond + 4, 2); }},
        DamageCase{"RuleIdOfNoRule", [](Bytes& b) { putU32At(b, kFirst + 4, 9); }},
        DamageCase{"UnknownFlag", [](Bytes& b) { b[kFirst + 8] = 0x03; }},
        DamageCase{"HighFlag", [](Bytes& b) { b[kSecond + 8] = 0x80; }},
        DamageCase{"SourceCountOf65", [](Bytes& b) { b[kFirst + 9] = 65; }},
        DamageCase{"SourceCountOfOne", [](Bytes& b) { b[kFirst + 9] = 1; }},
        DamageCase{"InterfaceLengthOf16", [](Bytes& b) { b[kFirst + 10] = 16; }},
        DamageCase{"InterfaceLengthOfFive", [](Bytes& b) { b[kFirst + 10] = 5; }},
        DamageCase{"NameLengthOf257", [](Bytes& b) { le::putU16(b.data() + kSecond + 12, 257); }},
        DamageCase{"NameLengthOne", [](Bytes& b) { b[kSecond + 12] = 1; }},
        DamageCase{"HeaderPaddingAt11", [](Bytes& b) { b[kFirst + 11] = 1; }},
        DamageCase{"HeaderPaddingAt15", [](Bytes& b) { b[kSecond + 15] = 1; }},
        DamageCase{"EntryPaddingNotZero", [](Bytes& b) { b[kName + 3] = 1; }},
        DamageCase{"LastPaddingNotZero", [](Bytes& b) { b[kEnd - 1] = ' '; }},
        DamageCase{"SourceFamilyZero", [](Bytes& b) { b[kFirstSource] = 0; }},
        DamageCase{"SourceFamilyFive", [](Bytes& b) { b[kSecondSource] = 5; }},
        DamageCase{"SourcePaddingNotZero", [](Bytes& b) { b[kFirstSource + 3] = 1; }},
        DamageCase{"Ipv4PrefixOf33", [](Bytes& b) { b[kFirstSource + 1] = 33; }},
        DamageCase{"Ipv6PrefixOf129", [](Bytes& b) { b[kSecondSource + 1] = 129; }},
        DamageCase{"PrefixOf255", [](Bytes& b) { b[kSecondSource + 1] = 255; }},
        DamageCase{"Ipv4HostBits", [](Bytes& b) { b[kFirstSource + 4 + 3] = 1; }},
        DamageCase{"Ipv6HostBits", [](Bytes& b) { b[kSecondSource + 4 + 15] = 1; }},
        DamageCase{"Ipv4WithAFifthByte", [](Bytes& b) { b[kFirstSource + 4 + 4] = 1; }},
        DamageCase{"Ipv4WrittenAsIpv6",
                   [](Bytes& b) {
                       // Family 6 with prefix 128, then ten zero bytes, ff ff and 198.18.0.2. A
                       // full prefix leaves no host bits to object to, so the refusal is for an
                       // IPv4 network in IPv6 form.
                       const Bytes mapped = {6, 128, 0, 0, 0,    0,    0,   0,  0, 0,
                                             0, 0,   0, 0, 0xff, 0xff, 198, 18, 0, 2};
                       std::copy_n(mapped.begin(), 20, b.begin() + kSecondSource);
                   }},
        DamageCase{"InterfaceWithSlash", [](Bytes& b) { b[kInterface + 1] = '/'; }},
        DamageCase{"InterfaceWithSpace", [](Bytes& b) { b[kInterface + 3] = ' '; }},
        DamageCase{"InterfaceWithZero", [](Bytes& b) { b[kInterface] = 0; }},
        DamageCase{"InterfaceDotDot", [](Bytes& b) { b = withEntries(entryFor2(0, "..", "")); }},
        DamageCase{"InterfaceDot", [](Bytes& b) { b = withEntries(entryFor2(1, ".", "")); }},
        DamageCase{"NameNotUtf8", [](Bytes& b) { b[kSecond + 17] = 'a'; }},
        DamageCase{"NameWithLineBreak", [](Bytes& b) { b[kName + 1] = '\n'; }},
        DamageCase{"NameOf65Characters",
                   [](Bytes& b) { b = withEntries(entryFor2(0, "", k65Characters)); }},
        DamageCase{"NameOf65MultibyteCharacters",
                   [](Bytes& b) {
                       std::string name;
                       // Gives 130 bytes, well within the 256 allowed, so the name can be refused
                       // just by counting characters.
                       for (int i = 0; i < 65; ++i) name += "\xc3\xa9";
                       b = withEntries(entryFor2(0, "", name));
                   }},
        DamageCase{"EntryWithNothing", [](Bytes& b) { b = withEntries(entryFor2(0, "", "")); }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The builder above makes files that read, so that each case refuses the one
// fault it names.
TEST_F(RuleFileOptionsTest, TheDamagedFilesAreBuiltFromGoodOnes) {
    LoadedRules loaded;
    EXPECT_EQ(decodeRuleFile(withEntries(entryFor2(0, "lo", "")), loaded), LoadResult::Ok);
    EXPECT_EQ(loaded.rules.optionsAt(1), onInterface("lo"));
    // The longest name allowed, together with the flag: the counterpart of NameOf65Characters,
    // which differs from it by a single character in the name.
    EXPECT_EQ(decodeRuleFile(withEntries(entryFor2(1, "", std::string(64, 'n'))), loaded),
              LoadResult::Ok);
    EXPECT_TRUE(loaded.rules.optionsAt(1).keepClientAddress);
}

}  // namespace
}  // namespace kestrun::rules
