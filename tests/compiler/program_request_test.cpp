#include "compiler/program_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "compiler/program_allocator.h"
#include "compiler/program_forms.h"
#include "compiler/program_packing.h"
#include "compiler/rule_compiler.h"
#include "rules/rule_file.h"
#include "support/program_text.h"
#include "support/rule_fields.h"
#include "support/vectors.h"

namespace kestrun::compiler {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t read32(const Bytes& bytes, std::size_t at) {
    // The top byte is widened to unsigned before its shift, because a promoted int of 128 or more
    // shifted by 24 would reach the sign bit. The lower three bytes fit in an int.
    return static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16)) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

class RequestTest : public ::testing::Test {
  protected:
    // The counters are globals that compiling advances, so without this reset the expected bytes
    // would depend on which tests ran earlier in the process.
    void SetUp() override {
        tcpIdCounter = 0;
        udpIdCounter = 0;
    }
};

TEST_F(RequestTest, AnEmptyProgramIsA56BytePackedProgramBehindThePrefix) {
    kestrun::testing::ProgramStorage storage;
    const std::optional<Bytes> request = composeProgramRequest(storage.program, Table::Udp);
    ASSERT_TRUE(request);
    // The total is 16 bytes of prefix, a 32-byte program header and 3 units of 8 bytes: 16 + 32 +
    // 24 = 72.
    ASSERT_EQ(request->size(), 72u);
    EXPECT_EQ(read32(*request, 0), 1110105u);
    EXPECT_EQ(read32(*request, 4), 0xFFFFFFFFu);
    // The size word counts the program alone, without the 16 bytes of prefix.
    EXPECT_EQ(read32(*request, 8), 56u);
    EXPECT_EQ(read32(*request, 12), 0u);
    const Bytes program(request->begin() + 16, request->end());
    const Bytes expected = {1, 0, 0, 0, 0, 0, 0, 0,              // portable, idSnapshot 0
                            0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,  // pools at units 0, 1, 2
                            3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,  // 3 units, headerSpare
                            0, 0, 0, 0, 0, 0, 0, 0,              // three empty blocks
                            0, 0, 0, 0, 0, 0, 0, 0,              //
                            0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(program, expected);
}

TEST_F(RequestTest, TheCallersProgramIsLeftByteForByte) {
    const rules::ForwardingRule rule = kestrun::testing::rule({.outgoing = true,
                                                               .first = 5000,
                                                               .last = 5009,
                                                               .to = 6000,
                                                               .single = false,
                                                               .reflection = true});
    rules::RuleSet rules;
    rules.append(rule);
    rules.append(rule);
    kestrun::testing::ProgramStorage storage;
    ReportMap map;
    ASSERT_TRUE(compileTable1(rules, {true, true, true}, storage.program, map));
    // The snapshot is taken after compiling, so any difference found below comes from composing
    // alone.
    const Bytes before = storage.bytes;
    const std::uint32_t counter = tcpIdCounter;

    const std::optional<Bytes> request = composeProgramRequest(storage.program, Table::Tcp);
    ASSERT_TRUE(request);
    EXPECT_EQ(storage.bytes, before);
    EXPECT_EQ(tcpIdCounter, counter);
    EXPECT_EQ(read32(*request, 0), 1010104u);
    EXPECT_EQ(read32(*request, 8) + 16, request->size());
    // The packed copy names the counter at the time of sending.
    EXPECT_EQ(read32(*request, 16 + 4), counter);

    // The request holds a program that converts back and names the same records.
    kestrun::testing::ProgramStorage copy;
    // Only the packed bytes are copied, to the start of a full-size buffer; the header that comes
    // with them describes the packed layout, which is what toLinked reads.
    std::memcpy(copy.bytes.data(), request->data() + 16, request->size() - 16);
    EXPECT_TRUE(toLinked(copy.program, Table::Tcp));
    EXPECT_EQ(copy.program.poolCount(Pool::Nodes), storage.program.poolCount(Pool::Nodes));
    EXPECT_EQ(copy.program.poolCount(Pool::Actions), storage.program.poolCount(Pool::Actions));
}

TEST_F(RequestTest, AProgramThatDoesNotConvertBackGivesNoRequestAndStaysAsItWas) {
    kestrun::testing::ProgramStorage storage;
    // One dead blob and an action that names it: portable form can name it by
    // id, but the way back finds no live blob with that id.
    ASSERT_TRUE(growPool(storage.program, Pool::Blobs, 8 + 10));
    std::uint8_t* blob = storage.bytes.data() + storage.program.contentsAddress(Pool::Blobs);
    // A blob is a live flag, a four-byte id, a four-byte length and its data, all little-endian.
    // Here that is flag 0, id 42, length 1 and the byte x, 10 bytes in all.
    const std::uint8_t dead[] = {0, 42, 0, 0, 0, 1, 0, 0, 0, 'x'};
    std::memcpy(blob, dead, sizeof dead);
    storage.program.setPoolCount(Pool::Blobs, sizeof dead);
    ActionRecord action = kestrun::testing::addAction(storage.program);
    action.setType(ActionType::BlobData);
    // The contents address is read again after addAction, since adding an action can move the
    // blocks. Adding 9 skips the blob's header, as references name the first data byte.
    action.setWord(0x10,
                   static_cast<std::uint32_t>(storage.program.contentsAddress(Pool::Blobs) + 9));
    const Bytes before = storage.bytes;

    EXPECT_FALSE(composeProgramRequest(storage.program, Table::Tcp));
    EXPECT_EQ(storage.bytes, before);
}

TEST_F(RequestTest, AProgramInPortableFormGivesNoRequest) {
    kestrun::testing::ProgramStorage storage;
    // Composing starts from linked form, so even an empty program is refused once it has been
    // converted.
    ASSERT_TRUE(toPortable(storage.program, Table::Tcp));
    const Bytes before = storage.bytes;
    EXPECT_FALSE(composeProgramRequest(storage.program, Table::Tcp));
    EXPECT_EQ(storage.bytes, before);
}

// --- Known-good requests ------------------------------------------------------------

class KnownGoodRequest : public RequestTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(KnownGoodRequest, BothTablesAndTheMapMatchByteForByte) {
    using kestrun::testing::vectorRequest;
    rules::RuleSet rules;
    // A failed load must end the test here, or the comparisons below would run on an incomplete
    // rule set.
    ASSERT_EQ(rules::loadRuleFile(kestrun::testing::vectorFile(GetParam(), "rules.Kestrun"), rules),
              rules::LoadResult::Ok);

    kestrun::testing::ProgramStorage tcp, udp;
    ReportMap map;
    ASSERT_TRUE(
        compileTable1(rules, kestrun::testing::vectorToggles(GetParam()), tcp.program, map));
    ASSERT_TRUE(compileTable2(rules, udp.program));
    const std::optional<Bytes> request1 = composeProgramRequest(tcp.program, Table::Tcp);
    const std::optional<Bytes> request2 = composeProgramRequest(udp.program, Table::Udp);
    ASSERT_TRUE(request1 && request2);

    const auto words = map.words();
    EXPECT_EQ(std::vector<std::uint32_t>(words.begin(), words.end()),
              kestrun::testing::vectorReportMap(GetParam()));
    using kestrun::testing::maskAnchors;
    // Both sides go through the same maskAnchors, so whatever it masks is left out of this
    // comparison.
    EXPECT_EQ(maskAnchors(*request1), maskAnchors(vectorRequest(GetParam(), 1)));
    EXPECT_EQ(maskAnchors(*request2), maskAnchors(vectorRequest(GetParam(), 2)));
}

INSTANTIATE_TEST_SUITE_P(Vectors, KnownGoodRequest,
                         ::testing::ValuesIn(kestrun::testing::vectorNames()),
                         [](const auto& testCase) {
                             // GoogleTest accepts only unique names of letters, digits and
                             // underscores, so the vector's name is passed through testNameOf.
                             return kestrun::testing::testNameOf(testCase.param);
                         });

// Every vector named has all its files, and every folder there is named: one
// left out of the list would be checked by no test.
TEST(KnownGoodRequests, TheListAndTheFoldersAgree) {
    using namespace kestrun::testing;
    std::vector<std::string> folders;
    for (const auto& entry : std::filesystem::directory_iterator(fixture("vectors"))) {
        if (entry.is_directory()) folders.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order, so the folders are sorted; vectorNames must
    // therefore return its names in the same ascending order.
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, vectorNames());
    for (const std::string& name : vectorNames()) {
        for (const std::string& file : vectorFileNames()) {
            EXPECT_NO_THROW(vectorFile(name, file));
        }
    }
}

}  // namespace
}  // namespace kestrun::compiler
