// Ports and port ranges as they are written, read once for the rule editor
// (five digits at most) and for kestrunctl (ten).

#include "rules/port_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrun::rules {
namespace {

using E = PortTextError;

// What a text reads as within five digits and within ten: its port, or why not.
struct PortCase {
    std::string text;
    E five;
    E ten;
    std::uint16_t port = 0;  // when read; 0 for a text that is not a port
};

TEST(PortText, APortIsDecimalDigitsUpTo65535) {
    const std::vector<PortCase> cases = {
        {"", E::Empty, E::Empty},
        {"0", E::None, E::None, 0},
        {"80", E::None, E::None, 80},
        {"080", E::None, E::None, 80},
        {"65535", E::None, E::None, 65535},
        {"65536", E::TooLarge, E::TooLarge},
        {"99999", E::TooLarge, E::TooLarge},
        // Leading zeros count as digits: the editor's five run out first.
        {"000080", E::TooManyDigits, E::None, 80},
        {"0000065535", E::TooManyDigits, E::None, 65535},
        {"00000000080", E::TooManyDigits, E::TooManyDigits},
        {"9999999999", E::TooManyDigits, E::TooLarge},
        {"99999999999999999999", E::TooManyDigits, E::TooManyDigits},
        {" 80", E::NotADigit, E::NotADigit},
        {"80 ", E::NotADigit, E::NotADigit},
        {" ", E::NotADigit, E::NotADigit},
        {"+80", E::NotADigit, E::NotADigit},
        {"-80", E::NotADigit, E::NotADigit},
        {"-0", E::NotADigit, E::NotADigit},
        {"0x10", E::NotADigit, E::NotADigit},
        {"1e3", E::NotADigit, E::NotADigit},
        {"8a", E::NotADigit, E::NotADigit},
        {"\xd9\xa3", E::NotADigit, E::NotADigit},  // an Arabic-Indic three
        {std::string("8\0", 2), E::NotADigit, E::NotADigit},
        // A letter says more than the length of the text it is in.
        {"1234567890a", E::NotADigit, E::NotADigit},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        const PortReading five = readPort(c.text);
        const PortReading ten = readPort(c.text, 10);
        EXPECT_EQ(five.error, c.five);
        EXPECT_EQ(ten.error, c.ten);
        EXPECT_EQ(five.ok(), c.five == E::None);
        EXPECT_EQ(five.port, five.ok() ? c.port : 0);
        EXPECT_EQ(ten.port, ten.ok() ? c.port : 0);
    }
}

// However many digits are allowed, a value past any integer's range is too
// large, never the port it would wrap around to (2^64 + 80).
TEST(PortText, DigitsBeyondAnyIntegerAreTooLarge) {
    EXPECT_EQ(readPort("18446744073709551696", 64).error, E::TooLarge);
    EXPECT_EQ(readPort("4294967376", 64).error, E::TooLarge);  // 2^32 + 80
    EXPECT_EQ(readPort("0000000000000000000000080", 64).port, 80);
}

struct RangeCase {
    std::string text;
    char separator;
    E error;
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    bool single = true;
    bool inLast = false;
};

TEST(PortText, ARangeIsTwoPortsSplitAtTheFirstSeparator) {
    const std::vector<RangeCase> cases = {
        {"80", '-', E::None, 80, 80, true},
        {"1000-2000", '-', E::None, 1000, 2000, false},
        {"0-65535", '-', E::None, 0, 65535, false},
        {"5-5", '-', E::None, 5, 5, false},
        // Kept as written; the rule check refuses it.
        {"10-5", '-', E::None, 10, 5, false},
        {"", '-', E::Empty},
        {"-", '-', E::Empty},
        {"-5", '-', E::Empty},
        {"5-", '-', E::Empty, 5, 5, false, true},
        {"5-6-7", '-', E::NotADigit, 5, 5, false, true},
        {"1-65536", '-', E::TooLarge, 1, 1, false, true},
        {"65536-1", '-', E::TooLarge},
        {" 1-2", '-', E::NotADigit},
        {"1 -2", '-', E::NotADigit},
        {"1- 2", '-', E::NotADigit, 1, 1, false, true},
        {"1--2", '-', E::NotADigit, 1, 1, false, true},
        {"20,30", ',', E::None, 20, 30, false},
        {"20-30", ',', E::NotADigit},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE("'" + c.text + "' split at '" + std::string(1, c.separator) + "'");
        const PortRangeReading range = readPortRange(c.text, c.separator);
        EXPECT_EQ(range.error, c.error);
        EXPECT_EQ(range.inLast, c.inLast);
        EXPECT_EQ(range.single, c.single);
        if (c.error == E::None) {
            EXPECT_EQ(range.first, c.first);
            EXPECT_EQ(range.last, c.last);
            EXPECT_EQ(range.reversed(), c.last < c.first);
        }
    }
}

// Each side of a range takes the digits it is allowed.
TEST(PortText, EachPortOfARangeHasTheDigitsAllowed) {
    EXPECT_EQ(readPortRange("000080-000090").error, E::TooManyDigits);
    const PortRangeReading ten = readPortRange("000080-0000000090", '-', 10);
    EXPECT_TRUE(ten.ok());
    EXPECT_EQ(ten.first, 80);
    EXPECT_EQ(ten.last, 90);
}

}  // namespace
}  // namespace kestrun::rules
