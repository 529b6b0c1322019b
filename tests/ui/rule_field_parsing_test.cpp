// The text of the rule editor's port rows, judged while it is typed and read
// once it is finished.

#include "ui/rule_field_parsing.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrun::ui {
namespace {

constexpr auto kAcceptable = QValidator::Acceptable;
constexpr auto kIntermediate = QValidator::Intermediate;
constexpr auto kInvalid = QValidator::Invalid;

// A text, how it is judged while typed, and what it reads as once finished.
template <typename Value>
struct TextCase {
    const char* text;
    QValidator::State state;
    std::optional<Value> value;
};

template <typename Value, typename Judge, typename Read>
void expectTexts(const std::vector<TextCase<Value>>& cases, Judge judge, Read read) {
    for (const TextCase<Value>& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(judge(text), c.state);
        EXPECT_EQ(read(text), c.value);
    }
}

TEST(RuleFieldParsing, APortIsUpTo65535InDecimalDigits) {
    expectTexts<std::uint16_t>(
        {
            {"0", kAcceptable, 0},
            {"080", kAcceptable, 80},
            {"65535", kAcceptable, 65535},
            {"65536", kInvalid, std::nullopt},
            {"99999", kInvalid, std::nullopt},
            {"000001", kInvalid, std::nullopt},  // six digits, though the value is small
            {"", kIntermediate, std::nullopt},
            {"-1", kInvalid, std::nullopt},
            {"1e3", kInvalid, std::nullopt},
            {"0x10", kInvalid, std::nullopt},
            // Spaces are refused while typing and allowed around a finished port.
            {" 80 ", kInvalid, 80},
            {" ", kInvalid, std::nullopt},
        },
        [](const QString& text) { return portState(text); },
        [](const QString& text) { return parsePort(text); });
}

// Only the ASCII digits are digits, and every space Qt knows may surround a
// finished port.
TEST(RuleFieldParsing, APortHasNoOtherDigitsAndAnySpaceAroundIt) {
    expectTexts<std::uint16_t>(
        {
            {"\uff18\uff10", kInvalid, std::nullopt},  // fullwidth "80"
            {"\u0668\u0660", kInvalid, std::nullopt},  // Arabic-Indic "80"
            {"8\u0130", kInvalid, std::nullopt},
            {"\u00a080\u2003", kInvalid, 80},  // a no-break space, an em space
            {"\t80\n", kInvalid, 80},
        },
        [](const QString& text) { return portState(text); },
        [](const QString& text) { return parsePort(text); });
}

TEST(RuleFieldParsing, TheGroupRowHoldsExactlyTwoPorts) {
    using Ports = std::array<std::uint16_t, 2>;
    expectTexts<Ports>(
        {
            {"20,30", kAcceptable, Ports{20, 30}},
            {" 20 , 30 ", kAcceptable, Ports{20, 30}},
            {"0, 65535", kAcceptable, Ports{0, 65535}},
            {"40", kIntermediate, std::nullopt},
            {"40,", kIntermediate, std::nullopt},
            {", 50", kIntermediate, std::nullopt},
            {"40, 70000", kInvalid, std::nullopt},
            {"40, 50, 60", kInvalid, std::nullopt},
            {"4a, 50", kInvalid, std::nullopt},
        },
        portPairState, parsePortPair);
    EXPECT_EQ(portPairText(portText(20), portText(30)), QStringLiteral("20, 30"));
}

}  // namespace
}  // namespace kestrun::ui
