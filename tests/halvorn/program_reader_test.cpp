/*
 * Checks that a program read on its own gives what decoding the whole request gives. Each reader
 * test takes a request, damages it where a refusal is wanted, cuts the program out and runs a
 * reader over it with a table the test names. Two of them hold the result against the full
 * decoder's on the same bytes; the other two state the expected table or message outright. The
 * last test fixes how numbers are written as text.
 */
#include "halvorn/program/program_reader.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "halvorn/program/program_decoder.h"
#include "halvorn_support.h"

namespace halvorn {
namespace {

using decoding::ProgramReader;
using testing::Bytes;
using testing::put32;
using testing::RequestMap;

// The program cut out of a request, as the prefix check hands it on.
std::span<const std::uint8_t> programOf(const Bytes& request) {
    // A view, not a copy: the request has to outlive it and be at least kProgram bytes long, since
    // subspan does not check its offset.
    return std::span<const std::uint8_t>(request).subspan(RequestMap::kProgram);
}

TEST(ProgramReader, ReadsTheProgramOfAVectorRequestWithoutItsPrefix) {
    for (const char* name : {"empty", "mixed-40", "outgoing-range-reflection"}) {
        SCOPED_TRACE(name);
        const Bytes request = testing::vectorRequest(name, 1);
        const Result<Program> whole = decodeProgramRequest(request);
        ASSERT_TRUE(whole.ok()) << whole.status().message();
        const Result<Program> read = ProgramReader(Table::Tcp, programOf(request)).run();
        ASSERT_TRUE(read.ok()) << read.status().message();
        EXPECT_EQ(read.value().table, Table::Tcp);
        EXPECT_EQ(read.value().nodes.size(), whole.value().nodes.size());
        EXPECT_EQ(read.value().actions.size(), whole.value().actions.size());
        EXPECT_EQ(read.value().blobCount, whole.value().blobCount);
    }
}

TEST(ProgramReader, TheTableIsTheOneItIsGivenNotOneInTheProgram) {
    // The program holds no table id; the prefix names it, and the reader
    // takes it from there.
    const Bytes request = testing::vectorRequest("udp-range-reflection", 2);
    const Result<Program> read = ProgramReader(Table::Udp, programOf(request)).run();
    ASSERT_TRUE(read.ok()) << read.status().message();
    EXPECT_EQ(read.value().table, Table::Udp);
}

TEST(ProgramReader, ARefusalOfTheProgramIsTheDecodersWordForWord) {
    Bytes request = testing::vectorRequest("outgoing-range-reflection", 1);
    // The portable byte, the first of the program header.
    request[RequestMap::kProgram] = 0;
    const Result<Program> read = ProgramReader(Table::Tcp, programOf(request)).run();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.status().code(), Status::Code::Corruption);
    EXPECT_EQ(read.status().message(), "program is not in portable form (portable byte 0)");
    // The damaged request goes through the full decoder too, so the two routes cannot drift apart
    // in their wording.
    EXPECT_EQ(decodeProgramRequest(request).status().message(), read.status().message());
}

TEST(ProgramReader, UsedUnitsThatDisagreeWithTheSizeAreRefused) {
    Bytes request = testing::vectorRequest("outgoing-range-reflection", 1);
    // usedUnits, at 0x18 of the program header; the program is 206 units.
    put32(request, RequestMap::kProgram + 0x18, 205);
    const Result<Program> read = ProgramReader(Table::Tcp, programOf(request)).run();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.status().message(),
              "usedUnits 205 does not match the program size of 1680 bytes (206 units)");
}

TEST(DecodingText, HexIsUpperCaseWithItsPrefixAndNumIsDecimal) {
    EXPECT_EQ(decoding::hex(0), "0x0");
    EXPECT_EQ(decoding::hex(0x1F), "0x1F");
    EXPECT_EQ(decoding::hex(0xFFFFFFFF), "0xFFFFFFFF");
    EXPECT_EQ(decoding::num(0), "0");
    EXPECT_EQ(decoding::num(99968), "99968");
    // The largest 64-bit value: cut to 32 bits it would print as 4294967295, and taken as signed
    // as -1.
    EXPECT_EQ(decoding::num(0xFFFFFFFFFFFFFFFF), "18446744073709551615");
}

}  // namespace
}  // namespace halvorn
