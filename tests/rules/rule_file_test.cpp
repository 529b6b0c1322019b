/*
 * Checks how rule files are read, written, locked and compared, using bytes spelled out by hand as
 * well as the encoder's own output. Helpers build rules from ids and join a chosen header to
 * encoded records; the result is loaded from a path or from a byte source that splits, fails or
 * runs past the limit. A load is judged by its result, the rules it gives and the process-wide id
 * counter, which the fixture sets to 1 before each of its tests. Failed loads and saves are also
 * checked for what they must leave untouched: the caller's rules, the counter and the old file.
 */
#include "rules/rule_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/allocation_probe.h"
#include "support/fixtures.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace kestrun::rules {
namespace {

using kestrun::testing::AllocationProbe;
using kestrun::testing::readBytes;
using kestrun::testing::TempDir;
using kestrun::testing::writeBytes;
using Bytes = std::vector<std::uint8_t>;

// The protocol alternates with the id and the three ports grow with it, so neighbouring rules
// differ in several fields. Very large ids wrap in the 16-bit casts, which does no harm where the
// tests look at ids alone.
ForwardingRule sampleRule(std::uint32_t id) {
    ForwardingRule rule;
    rule.ruleId = id;
    rule.enabled = 1;
    rule.isTcp = static_cast<std::uint8_t>(id % 2);
    rule.firstPort = static_cast<std::uint16_t>(1000 + id);
    rule.lastPort = static_cast<std::uint16_t>(1010 + id);
    rule.translateFirstPort = static_cast<std::uint16_t>(2000 + id);
    rule.singlePort = 0;
    rule.outgoing = 1;
    return rule;
}

// Keeps the order of the list, which matters because sets are compared in order and records are
// written in order.
RuleSet setOfIds(std::initializer_list<std::uint32_t> ids) {
    RuleSet set;
    for (std::uint32_t id : ids) set.append(sampleRule(id));
    return set;
}

// Puts the low byte of each word first by shifting, whatever the machine's own byte order, so
// 0x55801405 becomes 05 14 80 55. The values are not checked, which lets the tests make headers
// that must be refused.
Bytes header(std::uint32_t magic, std::uint32_t version, std::uint32_t count) {
    Bytes bytes;
    for (std::uint32_t word : {magic, version, count}) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    return bytes;
}

// A rule file whose header claims count and that holds these records.
Bytes fileOf(std::uint32_t count, const RuleSet& records) {
    Bytes bytes = header(rule_file_layout::kFileMagic, 8, count);
    Bytes body = encodeRuleFile(records);
    // Skips the encoder's own twelve header bytes and keeps the records. The records must have no
    // addresses or options, because the header written here says version 8 and has no place for
    // their sections.
    bytes.insert(bytes.end(), body.begin() + 12, body.end());
    return bytes;
}

class RuleFileTest : public ::testing::Test {
  protected:
    // The counter is not part of the fixture object, so a value left by one test would otherwise
    // reach the next.
    void SetUp() override { setNextRuleId(1); }

    // A load, with what it allocated on the way.
    struct ProbedLoad {
        LoadResult result;
        std::size_t allocations;
        std::size_t largest;
    };
    // The probe starts after the path and the set exist and is read right after the load, so the
    // numbers cover the load and nothing the test itself builds.
    static ProbedLoad probedLoad(const std::filesystem::path& path, RuleSet& into) {
        AllocationProbe probe;
        const LoadResult result = loadRuleFile(path, into);
        return {result, probe.count(), probe.largest()};
    }

    // A file that claims more rules than are read: refused at once, before
    // anything is reserved, and the caller's set stays as it was.
    static void expectRefusedBeforeAnythingIsReserved(const std::filesystem::path& path) {
        RuleSet current = setOfIds({4, 5});
        const ProbedLoad load = probedLoad(path, current);
        EXPECT_EQ(load.result, LoadResult::TooManyRules);
        // A single allocation would already be too much: the refusal has to come from the header
        // or the file's length, before room is made for any rule.
        EXPECT_EQ(load.allocations, 0u);
        EXPECT_EQ(current, setOfIds({4, 5}));
    }

    // GoogleTest makes a new fixture object for each test, so each one has its own folder and file
    // names can be reused.
    TempDir dir;
};

// --- Encoding ---------------------------------------------------------------

TEST_F(RuleFileTest, EncodesTheHeaderAndEachRecordToTheByte) {
    ForwardingRule rule;
    // Four different bytes, so any wrong order shows; little-endian gives 01 02 03 04. The
    // neighbouring flags differ as well, so that two exchanged fields do not look alike.
    rule.ruleId = 0x04030201;
    rule.enabled = 1;
    rule.isTcp = 0;
    rule.firstPort = 0x1F90;  // 8080
    rule.lastPort = 0x1F91;
    rule.translateFirstPort = 0x0050;
    rule.singlePort = 1;
    rule.outgoing = 0;
    rule.reflection = 1;
    // Not zero, to show that the encoder writes the byte it is given instead of clearing it.
    rule.reserved = 0xA5;
    RuleSet set;
    set.append(rule);

    // clang-format off
    const Bytes expected = {
        0x05, 0x14, 0x80, 0x55,  0x08, 0x00, 0x00, 0x00,  0x01, 0x00, 0x00, 0x00,  // header
        0x01, 0x02, 0x03, 0x04,  // ruleId
        0x01, 0x00,              // enabled, isTcp
        0x90, 0x1F, 0x91, 0x1F,  // firstPort, lastPort
        0x50, 0x00,              // translateFirstPort
        0x01, 0x00, 0x01, 0xA5,  // singlePort, outgoing, reflection, reserved
    };
    // clang-format on
    EXPECT_EQ(encodeRuleFile(set), expected);
}

TEST_F(RuleFileTest, AnEmptySetIsATwelveByteFile) {
    const auto path = dir / "empty.Kestrun";
    ASSERT_EQ(writeRuleFile(path, RuleSet{}), WriteResult::Ok);
    EXPECT_EQ(readBytes(path), header(0x55801405, 8, 0));

    // Moved away from 1, so that the check at the end shows the load resetting the counter and not
    // a value left from SetUp.
    setNextRuleId(50);
    // Starts with a rule in it, because loading an empty file must replace the rules and not
    // merely add none.
    RuleSet loaded = setOfIds({1});
    ASSERT_EQ(loadRuleFile(path, loaded), LoadResult::Ok);
    EXPECT_TRUE(loaded.empty());
    EXPECT_EQ(nextRuleId(), 1u);
}

TEST_F(RuleFileTest, RoundTripsByteForByteWithOddFlagsAndReservedBytes) {
    // Out of id order on purpose of the comparison: a reader or writer that sorted by id would
    // give 1, 2, 3 and fail.
    RuleSet set = setOfIds({3, 1, 2});
    ForwardingRule odd = sampleRule(9);
    // The flags are whole bytes in the file. A reader that turned them into true or false would
    // write 0x80 back as 1 and change a file that was merely opened and saved.
    odd.enabled = 0x80;
    odd.isTcp = 7;
    odd.singlePort = 0xFF;
    odd.outgoing = 2;
    odd.reflection = 3;
    odd.reserved = 0x5C;
    set.append(odd);

    const auto path = dir / "rules.Kestrun";
    ASSERT_EQ(writeRuleFile(path, set), WriteResult::Ok);
    const Bytes written = readBytes(path);
    EXPECT_EQ(written.size(), 12u + 16u * 4u);

    RuleSet loaded;
    ASSERT_EQ(loadRuleFile(path, loaded), LoadResult::Ok);
    EXPECT_EQ(loaded, set);  // same order, every byte kept

    const auto again = dir / "again.Kestrun";
    ASSERT_EQ(writeRuleFile(again, loaded), WriteResult::Ok);
    EXPECT_EQ(readBytes(again), written);
}

TEST_F(RuleFileTest, KnownGoodRuleFilesRoundTrip) {
    for (const std::string& name : kestrun::testing::vectorNames()) {
        const auto path = kestrun::testing::vectorFile(name, "rules.Kestrun");
        SCOPED_TRACE(path.string());
        RuleSet loaded;
        ASSERT_EQ(loadRuleFile(path, loaded), LoadResult::Ok);
        // Equality with the whole file also means that the count in its header is the true number
        // of records.
        EXPECT_EQ(encodeRuleFile(loaded), readBytes(path));
    }
}

// --- Reading ----------------------------------------------------------------

struct RefusedCase {
    const char* name;
    Bytes bytes;
    // The text for most of the cases; a case that is refused for another reason gives its own.
    const char* message = "Unable to read the rule file!\nNot a Kestrun rule file.";
};

// Prints the name instead of the struct's bytes when a case fails.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedFileTest : public RuleFileTest, public ::testing::WithParamInterface<RefusedCase> {};

// A refused file is named in the window's message (it used to be refused
// without one): "Unable to read the rule file!" and the short reason.
TEST_P(RefusedFileTest, IsRefusedWithItsReasonAndChangesNothing) {
    const auto path = dir / "bad.Kestrun";
    writeBytes(path, GetParam().bytes);
    RuleSet current = setOfIds({4, 5});
    // Different from the 1 of SetUp, so a refused load that reset the counter would be noticed.
    setNextRuleId(77);

    const LoadResult result = loadRuleFile(path, current);

    EXPECT_NE(result, LoadResult::Ok);
    const std::optional<FormattedMessage> message = messageFor(result);
    // Stops the test when there is no message, since the lines below dereference the optional.
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, MessageKind::Error);
    EXPECT_EQ(message->text, GetParam().message);
    EXPECT_EQ(current, setOfIds({4, 5}));
    EXPECT_EQ(nextRuleId(), 77u);
}

// Twelve header bytes, three records and five more bytes make 65. The count of 3 is met, so what
// makes the file bad is the tail alone.
Bytes truncatedAfterThreeRecords() {
    Bytes bytes = fileOf(3, setOfIds({1, 2, 3}));
    bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
    return bytes;
}

// The cases end the file at each stage of the header: before the magic, inside it, before the
// count and two bytes into it. The wrong magic is one off in its lowest byte. Version9 is a bare
// header with a count of zero and no address section after it.
INSTANTIATE_TEST_SUITE_P(
    Headers, RefusedFileTest,
    ::testing::Values(RefusedCase{"EmptyFile", {}}, RefusedCase{"ShortMagic", {0x05, 0x14, 0x80}},
                      RefusedCase{"WrongMagic", header(0x55801406, 8, 0)},
                      RefusedCase{"Version7", header(0x55801405, 7, 0)},
                      RefusedCase{"Version9", header(0x55801405, 9, 0)},
                      RefusedCase{"NoCount", {0x05, 0x14, 0x80, 0x55, 0x08, 0, 0, 0}},
                      RefusedCase{"ShortCount", {0x05, 0x14, 0x80, 0x55, 0x08, 0, 0, 0, 1, 0}},
                      // Three whole records, then a tail of five bytes.
                      RefusedCase{"EndsInsideARecord", truncatedAfterThreeRecords(),
                                  "Unable to read the rule file!\nThe file ends inside a rule "
                                  "record."}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(RuleFileTest, AFileEndingInsideARecordIsTruncated) {
    LoadedRules loaded;
    // Names the exact result, which the parameterised test above checks just through its message.
    EXPECT_EQ(decodeRuleFile(truncatedAfterThreeRecords(), loaded), LoadResult::Truncated);
}

// What the header says against what follows it: the two are independent, and the tests set them
// apart on purpose of the reader's limits.
struct CountCase {
    std::uint32_t claimed;
    std::size_t held;
};

// There is no name to print, so both numbers go into a failure message to tell the cases apart.
void PrintTo(const CountCase& c, std::ostream* os) {
    *os << "count " << c.claimed << ", " << c.held << " held";
}

class CountHintTest : public RuleFileTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CountHintTest, RecordsAreReadToTheEndWhateverTheCountSays) {
    RuleSet records;
    // The ids run from 1 without gaps, so a dropped or repeated record changes the comparison
    // below.
    for (std::uint32_t i = 1; i <= GetParam().held; ++i) records.append(sampleRule(i));
    const auto path = dir / "hint.Kestrun";
    writeBytes(path, fileOf(GetParam().claimed, records));

    RuleSet loaded;
    const ProbedLoad load = probedLoad(path, loaded);
    ASSERT_EQ(load.result, LoadResult::Ok);
    EXPECT_EQ(loaded, records);
    // Nothing is reserved beyond what the file can hold.
    EXPECT_LE(load.largest, 64u * 1024u);
}

// The count is tried too high, too low and right. The last case claims the largest number allowed,
// which passes the limit check; reserving for it would take 160000000 bytes for a file of 44, and
// the bound on the largest allocation catches that.
INSTANTIATE_TEST_SUITE_P(Hints, CountHintTest,
                         ::testing::Values(CountCase{10, 2}, CountCase{0, 4}, CountCase{2, 2},
                                           CountCase{rule_file_layout::kMaxRuleCount, 2}));

// A source that hands out a file in pieces of a given size, and can fail
// after a given number of bytes.
class PieceSource final : public ByteSource {
  public:
    // By default failAfter is larger than any offset reached, so the source ends normally, with a
    // read of zero bytes.
    PieceSource(Bytes bytes, std::size_t piece, std::size_t failAfter = SIZE_MAX)
        : bytes_(std::move(bytes)), piece_(piece), failAfter_(failAfter) {}

    std::optional<std::size_t> read(std::span<std::uint8_t> out) override {
        // Checked before the end of the data, so with failAfter equal to the file's size the last
        // bytes still arrive and the read that looks for the end fails.
        if (offset_ >= failAfter_) return std::nullopt;
        // The smallest of the room offered, the piece size, the bytes left and the distance to the
        // failure. As offset_ can pass neither the size nor failAfter_, the subtractions do not
        // wrap.
        std::size_t n =
            std::min({out.size(), piece_, bytes_.size() - offset_, failAfter_ - offset_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
        offset_ += n;
        return n;
    }
    // No size is given, so the reader cannot check the length in advance and has to rely on the
    // count and on what arrives.
    std::optional<std::uint64_t> remaining() const override { return std::nullopt; }

  private:
    Bytes bytes_;
    std::size_t piece_;
    std::size_t failAfter_;
    std::size_t offset_ = 0;
};

TEST_F(RuleFileTest, ReadsTheSameWhateverPiecesTheBytesArriveIn) {
    RuleSet records;
    // Makes 48012 bytes, so even pieces of 5000 need ten reads.
    for (std::uint32_t i = 1; i <= 3000; ++i) records.append(sampleRule(i));
    const Bytes bytes = fileOf(3000, records);

    // Pieces of 16 match the record size but not the records, which start at byte 12, so each
    // piece ends inside one. With 17 the cut moves along by one byte from record to record.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{17},
                              std::size_t{5000}, bytes.size()}) {
        SCOPED_TRACE(piece);
        PieceSource source(bytes, piece);
        LoadedRules loaded;
        ASSERT_EQ(readRuleFile(source, loaded), LoadResult::Ok);
        EXPECT_EQ(loaded.rules, records);
        EXPECT_EQ(loaded.nextRuleId, 3001u);
    }
}

TEST_F(RuleFileTest, AReadFailingMidwayIsAFailedLoad) {
    const Bytes bytes = fileOf(3, setOfIds({1, 2, 3}));
    // Failing at 0 and 6 hits the header, at 12 the first record, at 28 the gap between two
    // records and at 40 the middle of the second. The last value lets the whole file through and
    // fails where its end is expected.
    for (std::size_t failAfter : {std::size_t{0}, std::size_t{6}, std::size_t{12}, std::size_t{28},
                                  std::size_t{40}, bytes.size()}) {
        SCOPED_TRACE(failAfter);
        PieceSource source(bytes, 7, failAfter);
        LoadedRules loaded;
        // A marker, neither the default a caller would start from nor the 4 this file would give,
        // to show that a failed read does not write the counter.
        loaded.nextRuleId = 99;
        const LoadResult result = readRuleFile(source, loaded);
        // Up to a complete header the file cannot be told from a foreign one; from byte 12 on it
        // is known to be a rule file, and the failure is reported as such.
        EXPECT_EQ(result, failAfter < 12 ? LoadResult::NotARuleFile : LoadResult::ReadFailed);
        EXPECT_TRUE(loaded.rules.empty());
        EXPECT_EQ(loaded.nextRuleId, 99u);
    }
}

// --- The limit on records -----------------------------------------------------

constexpr std::uint32_t kLimit = rule_file_layout::kMaxRuleCount;

// The user's message spells the number out too, and a test below compares that text, so changing
// the limit means changing all three.
static_assert(kLimit == 10'000'000, "docs/formats.md names the limit");

class CountAboveTheLimitTest : public RuleFileTest,
                               public ::testing::WithParamInterface<CountCase> {};

// A header that claims more records than a file may hold is refused after
// the header, whatever the file holds, before anything is reserved.
TEST_P(CountAboveTheLimitTest, IsRefusedBeforeAnythingIsReserved) {
    RuleSet records;
    for (std::uint32_t i = 1; i <= GetParam().held; ++i) records.append(sampleRule(i));
    const Bytes bytes = fileOf(GetParam().claimed, records);
    const auto path = dir / "claims-too-many.Kestrun";
    writeBytes(path, bytes);
    // Set before the helper, which loads the file, so that the last check on the counter covers
    // that load.
    setNextRuleId(77);
    expectRefusedBeforeAnythingIsReserved(path);
    EXPECT_EQ(messageFor(LoadResult::TooManyRules),
              FormattedMessage("Unable to read the rule file!\nThe file holds more rules than "
                               "Kestrun reads (at most 10000000).",
                               MessageKind::Error));
    EXPECT_EQ(nextRuleId(), 77u);

    // The same from a source that does not know its size.
    PieceSource unsized(bytes, 7);
    // Here the length cannot help, so the refusal must come from the count in the header.
    LoadedRules loaded;
    EXPECT_EQ(readRuleFile(unsized, loaded), LoadResult::TooManyRules);
}

// One above the limit is tried with and without records behind it. The two largest counts exceed
// 2^31, so they would be negative if taken as signed, and their size in bytes, count times 16,
// does not fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(Counts, CountAboveTheLimitTest,
                         ::testing::Values(CountCase{kLimit + 1, 0}, CountCase{kLimit + 1, 3},
                                           CountCase{4000000000u, 2}, CountCase{0xFFFFFFFFu, 0}));

// Claimed count and real length are given separately, so that a case can be over the limit in one
// and not in the other.
struct SparseCase {
    const char* name;
    std::uint32_t claimed;
    std::uint64_t size;  // the file's length, header included: a hole after the header
};

void PrintTo(const SparseCase& c, std::ostream* os) { *os << c.name; }

class SparseFileTest : public RuleFileTest, public ::testing::WithParamInterface<SparseCase> {};

// A file whose length says it holds more records than the limit, whatever
// its count says, is refused before a record is read: a hole on disk reads
// as zeros, and would otherwise be read and kept, record by record.
TEST_P(SparseFileTest, IsRefusedBeforeItsRecordsAreRead) {
    const auto path = dir / "sparse.Kestrun";
    writeBytes(path, header(rule_file_layout::kFileMagic, 8, GetParam().claimed));
    std::error_code error;
    // Lengthens the file without writing data, so on a file system with holes even 16 GiB take
    // almost no room on disk.
    std::filesystem::resize_file(path, GetParam().size, error);
    // A file system may refuse such a length. That says nothing about the reader, so the case is
    // skipped instead of failed.
    if (error) GTEST_SKIP() << "cannot make a sparse file here: " << error.message();
    expectRefusedBeforeAnythingIsReserved(path);
}

// The first case claims one record but is 12 + 16 * 10000001 = 160000028 bytes long, so just its
// length can give it away. The ull suffix makes the sum and product 64-bit. The second is beyond
// the limit in both count and length.
INSTANTIATE_TEST_SUITE_P(
    Files, SparseFileTest,
    ::testing::Values(SparseCase{"OneRecordMoreThanTheLimit", 1, 12 + 16 * (kLimit + 1ull)},
                      SparseCase{"SixteenGibibytesClaimingAllOnes", 0xFFFFFFFFu, 16ull << 30}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A header and then `records` zero records, from a source that does not know
// its size, as a pipe is read.
class ZeroRecordStream final : public ByteSource {
  public:
    // Left is counted in bytes, in 64 bits, at 16 for each record.
    ZeroRecordStream(std::uint32_t claimed, std::uint64_t records)
        : header_(header(rule_file_layout::kFileMagic, 8, claimed)), left_(records * 16) {}

    std::optional<std::size_t> read(std::span<std::uint8_t> out) override {
        // One call may cross from the header into the zeros: n counts the header bytes copied, and
        // the zeros are put after them.
        std::size_t n = 0;
        while (n < out.size() && offset_ < header_.size()) out[n++] = header_[offset_++];
        // The minimum is taken in 64 bits and cannot exceed the room left in out, so the cast to
        // size_t loses nothing.
        const std::size_t zeros =
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - n, left_));
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(n), zeros, 0);
        left_ -= zeros;
        // Zero once header and records are used up, which the reader takes as the end of the
        // stream.
        return n + zeros;
    }
    std::optional<std::uint64_t> remaining() const override { return std::nullopt; }

  private:
    Bytes header_;
    std::size_t offset_ = 0;
    std::uint64_t left_;
};

TEST_F(RuleFileTest, AStreamThatGoesOnPastTheLimitIsRefused) {
    struct Case {
        std::uint64_t records;
        LoadResult result;
    };
    // Exactly the limit is still read; one record more is not. Both streams claim a single record
    // and do not tell their size, so the reader has to notice while reading.
    for (const Case& c :
         {Case{kLimit, LoadResult::Ok}, Case{kLimit + 1ull, LoadResult::TooManyRules}}) {
        SCOPED_TRACE(c.records);
        ZeroRecordStream stream(1, c.records);
        LoadedRules loaded;
        // Told apart from the 1 that a successful load gives here: the records are zeros, so their
        // largest id is 0 and the next one is 1.
        loaded.nextRuleId = 99;
        EXPECT_EQ(readRuleFile(stream, loaded), c.result);
        // After a refusal the set is empty and does not hold the ten million records already read.
        EXPECT_EQ(loaded.rules.size(), c.result == LoadResult::Ok ? kLimit : 0u);
        EXPECT_EQ(loaded.nextRuleId, c.result == LoadResult::Ok ? 1u : 99u);
    }
}

// Memory that runs out while a file is read, when the set is reserved or when
// it grows past its hint, fails the load: the caller's rules and the id
// counter stay as they were, and nothing is thrown.
TEST_F(RuleFileTest, RunningOutOfMemoryIsAFailedLoad) {
    // Comes to 320000 bytes of records, about five times the limit set on memory below.
    RuleSet records;
    for (std::uint32_t i = 1; i <= 20000; ++i) records.append(sampleRule(i));
    // Reserved whole at the start (20000 records are 320000 bytes), or grown
    // from 100 records one doubling at a time.
    for (std::uint32_t claimed : {20000u, 100u}) {
        SCOPED_TRACE(claimed);
        const auto path = dir / "large.Kestrun";
        writeBytes(path, fileOf(claimed, records));
        RuleSet current = setOfIds({4, 5});
        setNextRuleId(77);

        // Lives outside the block, so that the checks, the messages and the second load run after
        // the probe is gone.
        LoadResult result;
        {
            // The full reservation of 320000 bytes is far above this limit. Growing from 100
            // records by doubling gets to 3200 records, 51200 bytes; the next step, 102400 bytes,
            // is refused after part of the file has been read.
            AllocationProbe failing(64 * 1024);
            result = loadRuleFile(path, current);
        }

        EXPECT_EQ(result, LoadResult::OutOfMemory);
        EXPECT_EQ(messageFor(result),
                  FormattedMessage("Unable to read the rule file!\nNot enough memory to read the "
                                   "file.",
                                   MessageKind::Error));
        EXPECT_EQ(current, setOfIds({4, 5}));
        EXPECT_EQ(nextRuleId(), 77u);
        // With the memory back, the same file loads.
        ASSERT_EQ(loadRuleFile(path, current), LoadResult::Ok);
        EXPECT_EQ(current, records);
    }
}

// Next is the counter expected after loading rules with these ids, in this order.
struct NextIdCase {
    std::vector<std::uint32_t> ids;
    std::uint32_t next;
};

void PrintTo(const NextIdCase& c, std::ostream* os) { *os << "next " << c.next; }

class NextIdTest : public RuleFileTest, public ::testing::WithParamInterface<NextIdCase> {};

TEST_P(NextIdTest, TheCounterFollowsTheLargestIdComparedAsUnsigned) {
    RuleSet records;
    // The ids may repeat or come in any order, as the set does not sort them.
    for (std::uint32_t id : GetParam().ids) records.append(sampleRule(id));
    const auto path = dir / "ids.Kestrun";
    ASSERT_EQ(writeRuleFile(path, records), WriteResult::Ok);

    setNextRuleId(100);  // higher than the file's ids: the load still resets it
    // Goes through a written file and not through the set in memory, since the counter is moved by
    // the load.
    RuleSet loaded;
    ASSERT_EQ(loadRuleFile(path, loaded), LoadResult::Ok);
    EXPECT_EQ(nextRuleId(), GetParam().next);
}

// The next id is the largest plus one in 32 bits, so 0xFFFFFFFF wraps to 0. For 0x7FFFFFFF with
// 0x80000000 the answer is 0x80000001; a signed comparison would take the second for negative and
// give 0x80000000. In the first case the largest id is in the middle, so neither the first nor the
// last id will do.
INSTANTIATE_TEST_SUITE_P(Ids, NextIdTest,
                         ::testing::Values(NextIdCase{{3, 9, 4}, 10}, NextIdCase{{7}, 8},
                                           NextIdCase{{0x80000000u, 5, 0xFFFFFFFFu}, 0},
                                           NextIdCase{{0x80000001u}, 0x80000002u},
                                           NextIdCase{{0x7FFFFFFFu}, 0x80000000u},
                                           NextIdCase{{0x7FFFFFFFu, 0x80000000u}, 0x80000001u},
                                           NextIdCase{{6, 6}, 7}));

TEST_F(RuleFileTest, MissingOrUnopenableFilesGetTheReadingMessage) {
    RuleSet current = setOfIds({1});
    // A folder must get the same answer as a missing file, and at opening: on Linux a folder can
    // be opened for reading and fails just when it is read.
    for (const auto& path : {dir / "missing.Kestrun", dir.path()}) {
        SCOPED_TRACE(path.string());
        const LoadResult result = loadRuleFile(path, current);
        EXPECT_EQ(result, LoadResult::OpenFailed);
        EXPECT_EQ(messageFor(result), messages::kUnableToOpenFileForReading);
    }
    // An empty path is kept apart from a file that cannot be opened: it has no message at all.
    EXPECT_EQ(loadRuleFile("", current), LoadResult::NoPath);
    EXPECT_EQ(messageFor(LoadResult::NoPath), std::nullopt);
    EXPECT_EQ(current, setOfIds({1}));
}

TEST_F(RuleFileTest, APipeWithNoWriterDoesNotHang) {
    const auto path = dir / "pipe.Kestrun";
    // Opening a FIFO for reading normally blocks until a writer comes. The load must return
    // without one, and gives the same result as for an empty file. If it did wait, the test would
    // hang here.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    RuleSet current;
    EXPECT_EQ(loadRuleFile(path, current), LoadResult::NotARuleFile);
}

// --- Writing ----------------------------------------------------------------

TEST_F(RuleFileTest, WritingReplacesAnExistingFileAndKeepsItsPermissions) {
    const auto path = dir / "rules.Kestrun";
    ASSERT_EQ(writeRuleFile(path, setOfIds({1, 2, 3})), WriteResult::Ok);
    // Differs from the 0644 a new file gets under the usual umask, so a save that put a fresh file
    // in place without copying the mode would show.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    ASSERT_EQ(writeRuleFile(path, setOfIds({8})), WriteResult::Ok);

    EXPECT_EQ(readBytes(path), encodeRuleFile(setOfIds({8})));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type, which st_mode holds beside the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The folder holds nothing but the file itself, so a temporary file used on the way must be
    // gone.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"rules.Kestrun"});
}

TEST_F(RuleFileTest, ANewFileGetsTheUsualPermissions) {
    // The umask belongs to the whole process. It is set so that the result does not depend on the
    // caller's, and restored before the ASSERT, which could leave the test early. The usual 0666
    // without the bits of 022 gives 0644.
    const mode_t old = ::umask(022);
    const auto path = dir / "new.Kestrun";
    const WriteResult result = writeRuleFile(path, setOfIds({1}));
    ::umask(old);
    ASSERT_EQ(result, WriteResult::Ok);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(RuleFileTest, WritingThroughALinkUpdatesTheFileItNames) {
    const auto real = dir / "real.Kestrun";
    const auto link = dir / "link.Kestrun";
    ASSERT_EQ(writeRuleFile(real, setOfIds({1})), WriteResult::Ok);
    // The target is a bare file name, which the system resolves against the folder of the link,
    // not the current one.
    std::filesystem::create_symlink(real.filename(), link);

    ASSERT_EQ(writeRuleFile(link, setOfIds({2, 3})), WriteResult::Ok);

    // A save that renamed a new file over the path would replace the link itself and leave the
    // real file with its old rule.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readBytes(real), encodeRuleFile(setOfIds({2, 3})));
}

TEST_F(RuleFileTest, WhatCannotBeWrittenGetsTheOpeningMessageAndStaysAsItWas) {
    const auto pipe = dir / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A missing folder, a folder in place of the file, and a FIFO without a reader, where opening
    // for writing could block.
    for (const auto& path : {dir / "no-such-folder" / "rules.Kestrun", dir.path(), pipe}) {
        SCOPED_TRACE(path.string());
        const WriteResult result = writeRuleFile(path, setOfIds({1}));
        EXPECT_EQ(result, WriteResult::OpenFailed);
        EXPECT_EQ(messageFor(result), messages::kUnableToOpenFileForWriting);
    }
    // Still a FIFO: the save must not have put a regular file in its place.
    EXPECT_TRUE(std::filesystem::is_fifo(pipe));
}

// Runs a save as an unprivileged user when the test runs as root, who may
// write any file.
WriteResult writeAsUser(const std::filesystem::path& path, const RuleSet& rules) {
    // Without root the permissions already apply, so no child process is needed.
    if (::geteuid() != 0) return writeRuleFile(path, rules);
    const pid_t child = ::fork();
    if (child == 0) {
        const uid_t nobody = 65534;
        // The group goes first, because after setuid the process no longer has the right to change
        // it. The exit status 100 marks a failure to switch and is told apart from a WriteResult
        // by the parent; _exit ends the child without running the test program's exit handlers.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
        ::_exit(static_cast<int>(writeRuleFile(path, rules)));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that was killed or could not switch users fails the test here, so that its status is
    // not mistaken for the outcome of a save.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 100) << "could not drop privileges";
    return static_cast<WriteResult>(WEXITSTATUS(status));
}

TEST_F(RuleFileTest, AReadOnlyFileIsNotReplaced) {
    const auto path = dir / "locked.Kestrun";
    ASSERT_EQ(writeRuleFile(path, setOfIds({1})), WriteResult::Ok);
    // In a folder that anyone may write to, a rename over the file would succeed whatever the
    // file's own mode. The refusal must therefore come from the save looking at the file's
    // permissions.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // the folder itself is writable
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);

    EXPECT_EQ(writeAsUser(path, setOfIds({2})), WriteResult::OpenFailed);
    EXPECT_EQ(readBytes(path), encodeRuleFile(setOfIds({1})));
    // The refused save has not left a temporary file in the folder either.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"locked.Kestrun"});
}

// Makes writes past a file size limit fail with EFBIG, as a full disk would.
class FileSizeLimit {
  public:
    // By default SIGXFSZ ends the process, so it is ignored before the limit is lowered; then a
    // write past the limit returns an error instead. The limit applies to the whole process, so
    // the object should live just around the save being tested.
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &oldAction_);
        ::getrlimit(RLIMIT_FSIZE, &oldLimit_);
        // Starts from the old values so that the hard limit stays as it is. With just the soft
        // limit lowered, the destructor can raise it again without special rights.
        struct rlimit limit = oldLimit_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Goes in the reverse order: the limit is lifted while the signal is still ignored.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &oldLimit_);
        ::sigaction(SIGXFSZ, &oldAction_, nullptr);
    }

  private:
    struct rlimit oldLimit_ {};
    struct sigaction oldAction_ {};
};

TEST_F(RuleFileTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
    const auto path = dir / "rules.Kestrun";
    ASSERT_EQ(writeRuleFile(path, setOfIds({1})), WriteResult::Ok);
    const Bytes before = readBytes(path);

    RuleSet larger;
    for (std::uint32_t i = 1; i <= 10; ++i) larger.append(sampleRule(i));
    WriteResult result;
    {
        // The header and ten records make 12 + 160 bytes, so the write starts well and breaks off
        // partway. The block ends before the checks, because the limit would also apply to test
        // output sent to a file.
        FileSizeLimit limit(64);  // the new file needs 172 bytes
        result = writeRuleFile(path, larger);
    }

    EXPECT_EQ(result, WriteResult::WriteFailed);
    EXPECT_EQ(messageFor(result), messages::kUnableToWriteToFile);
    // The old 28 bytes are intact, so the new content cannot have been written over them directly.
    EXPECT_EQ(readBytes(path), before);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"rules.Kestrun"});
}

// A save through saveRuleFile takes the lock beside the file it writes (the
// one a link names): while another program holds it the save is Busy and
// writes nothing; once it is let go the save is made, and the lock file stays.
TEST(RuleFileLockTest, ASaveWaitsForTheLockBesideTheFileItWrites) {
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    const auto path = dir / "real" / "rules.Kestrun";
    ASSERT_EQ(writeRuleFile(path, setOfIds({1})), WriteResult::Ok);
    // The link is in another folder than the file, so a lock placed beside the link would have a
    // different path from one beside the file.
    std::filesystem::create_symlink(path, dir / "link.Kestrun");
    const Bytes before = readBytes(path);

    RuleFileLock probe;
    // A wait of zero tries once; nobody holds the lock yet, so it must be had at once.
    ASSERT_EQ(probe.lock(dir / "link.Kestrun", std::chrono::milliseconds(0)), LockResult::Held);
    EXPECT_EQ(probe.lockPath(), dir / "real" / "rules.Kestrun.lock");
    // Assigning an empty lock lets go of the one held. Otherwise the holder below could not take
    // it.
    probe = RuleFileLock();

    {
        testing::LockHolder other(dir / "real" / "rules.Kestrun.lock");
        ASSERT_TRUE(other.held());
        // The wait is short and bounded, since the other holder does not let go before the block
        // ends.
        const WriteResult busy =
            saveRuleFile(dir / "link.Kestrun", setOfIds({1, 2}), std::chrono::milliseconds(50));
        EXPECT_EQ(busy, WriteResult::Busy);
        EXPECT_EQ(messageFor(busy), messages::kRuleFileBusy);
        EXPECT_EQ(readBytes(path), before);
    }
    // The holder is gone with its block, so the same save, now with the default wait, goes through
    // the link to the real file.
    EXPECT_EQ(saveRuleFile(dir / "link.Kestrun", setOfIds({1, 2})), WriteResult::Ok);
    EXPECT_EQ(readBytes(path), encodeRuleFile(setOfIds({1, 2})));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.Kestrun"));
    EXPECT_TRUE(std::filesystem::exists(dir / "real" / "rules.Kestrun.lock"));
}

// The bytes a load gives are the file's own, not the set encoded again: a
// version-8 file whose count is only a hint, and a version-9 file, both come
// back byte for byte; a failed load leaves the bytes it was given alone.
TEST(RuleFileBytesTest, ALoadGivesTheBytesTheFileHeld) {
    TempDir dir;
    RuleSet withAddress = setOfIds({4, 5});
    TargetAddress address;
    address.bytes[0] = 192;
    address.bytes[1] = 0;
    address.bytes[2] = 2;
    address.bytes[3] = 7;
    // One address is enough to make encodeRuleFile write version 9, the second kind of file in the
    // list.
    withAddress.setAddressAt(1, address);
    const Bytes files[] = {
        fileOf(99, setOfIds({1, 2})),  // the count says 99, two records follow
        encodeRuleFile(withAddress),
        header(rule_file_layout::kFileMagic, 8, 0),
    };
    for (const Bytes& file : files) {
        writeBytes(dir / "rules.Kestrun", file);
        RuleSet rules;
        Bytes read;
        // The overload with a third argument also hands back the bytes. For the first file,
        // encoding the loaded set would give a count of 2 where the file says 99.
        ASSERT_EQ(loadRuleFile(dir / "rules.Kestrun", rules, read), LoadResult::Ok);
        EXPECT_EQ(read, file);
    }

    const Bytes whole = fileOf(2, setOfIds({1, 2}));
    // Leaves 41 of 44 bytes, so the second record has 13 of its 16 and the load is Truncated.
    const Bytes cut(whole.begin(), whole.end() - 3);
    writeBytes(dir / "cut.Kestrun", cut);
    RuleSet rules;
    // Recognisable content, neither empty nor the start of a rule file, to show that the failed
    // load has not cleared or replaced it.
    Bytes kept = {1, 2, 3};
    EXPECT_EQ(loadRuleFile(dir / "cut.Kestrun", rules, kept), LoadResult::Truncated);
    EXPECT_EQ(kept, (Bytes{1, 2, 3}));
}

// What is at a path, held against the bytes a save remembers.
TEST(RuleFileBytesTest, ComparingWithTheFileTellsSameChangedMissingAndNotAFile) {
    TempDir dir;
    const Bytes known = encodeRuleFile(setOfIds({1, 2}));
    Bytes flipped = known;
    // Changes one bit of the last byte and keeps the length, so neither a size check nor a look at
    // the beginning is enough to notice it.
    flipped.back() ^= 0x01;
    Bytes longer = known;
    longer.push_back(0);
    // One byte short and otherwise equal, as the longer one is equal up to its extra byte. A
    // comparison that stopped at the shorter length would call both the same.
    const Bytes shorter(known.begin(), known.end() - 1);

    writeBytes(dir / "same.Kestrun", known);
    writeBytes(dir / "flipped.Kestrun", flipped);
    writeBytes(dir / "longer.Kestrun", longer);
    writeBytes(dir / "shorter.Kestrun", shorter);
    writeBytes(dir / "empty.Kestrun", {});
    std::filesystem::create_symlink(dir / "same.Kestrun", dir / "link.Kestrun");
    // The link exists but its target does not, and the answer must be about the target: Missing,
    // as for a path with nothing there.
    std::filesystem::create_symlink(dir / "gone.Kestrun", dir / "dangling.Kestrun");
    std::filesystem::create_directory(dir / "folder.Kestrun");
    ASSERT_EQ(::mkfifo((dir / "pipe.Kestrun").c_str(), 0600), 0);

    const struct {
        const char* name;
        FileComparison expected;
    } cases[] = {
        {"same.Kestrun", FileComparison::Same},
        {"link.Kestrun", FileComparison::Same},  // the file it names
        {"flipped.Kestrun", FileComparison::Changed},
        {"longer.Kestrun", FileComparison::Changed},
        {"shorter.Kestrun", FileComparison::Changed},
        {"empty.Kestrun", FileComparison::Changed},
        {"missing.Kestrun", FileComparison::Missing},
        {"dangling.Kestrun", FileComparison::Missing},
        {"folder.Kestrun", FileComparison::NotAFile},
        {"pipe.Kestrun", FileComparison::NotAFile},  // not opened to wait for a writer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compareWithFile(dir / c.name, known), c.expected);
    }
    // An empty file against no bytes is Same, so emptiness is not taken for a missing file.
    EXPECT_EQ(compareWithFile(dir / "empty.Kestrun", Bytes{}), FileComparison::Same);
}

}  // namespace
}  // namespace kestrun::rules
