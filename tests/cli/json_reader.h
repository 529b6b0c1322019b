// A strict reader of JSON text (RFC 8259) for tests of what kestrunctl
// prints: the whole text must be one value with nothing but white space
// around it, or it is refused. Objects keep their keys in their order, so a
// test can hold the order too; strings come back as UTF-8, \u escapes (and
// surrogate pairs) decoded. Numbers are kept as the text they were written
// as, checked against JSON's grammar.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun::testing {

// One parsed value of any kind. The kind says which of the other fields counts; the rest keep
// their defaults, so an Array has its elements in items and nothing in members.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    // Null is the starting kind, which lets value() return an untouched JsonValue for the word
    // null.
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a number's digits or a string's UTF-8
    std::vector<JsonValue> items;
    // A vector of pairs rather than a map, so the order of the text survives and a repeated key
    // stays visible as a second entry.
    std::vector<std::pair<std::string, JsonValue>> members;

    // The member named key; nothing when there is none or this is no object.
    const JsonValue* get(std::string_view key) const {
        // With a repeated key the first one wins. The pointer leads into members and is good only
        // as long as this value lives unchanged.
        for (const auto& [name, value] : members) {
            if (name == key) return &value;
        }
        return nullptr;
    }
    // The names in the order of the text, repeated ones included; empty for a value that is no
    // object.
    std::vector<std::string> keys() const {
        std::vector<std::string> names;
        for (const auto& member : members) names.push_back(member.first);
        return names;
    }
};

// A recursive descent parser over one cursor, at_. Each method moves the cursor past what it took;
// on a refusal the cursor stays where it stopped, and the empty result is passed up until read()
// returns nothing.
class JsonReader {
  public:
    // The value of text, or nothing when it is not JSON.
    static std::optional<JsonValue> read(std::string_view text) {
        JsonReader reader(text);
        std::optional<JsonValue> value = reader.value(0);
        reader.skipSpace();
        // A good value followed by anything but white space is refused too: "1 2" leaves the
        // cursor on the 2.
        if (!value || reader.at_ != text.size()) return std::nullopt;
        return value;
    }

  private:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // Bounds the recursion, so deeply nested text is refused before it can use up the stack. The
    // outermost value has depth 0, so 65 arrays may be nested if the innermost is empty; a value
    // inside that one would have depth 65.
    static constexpr int kDeepest = 64;

    void skipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    // Skips white space before it looks, and that stays skipped even when the character is not
    // there.
    bool take(char c) {
        skipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // Compares at the cursor without skipping space. It does not check what follows the word: of
    // "nullx" it takes null, and the x is then refused by whoever reads on.
    bool takeWord(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // Chooses the reader by the first character. What is neither a bracket, a quote nor one of the
    // three words goes to number(), which refuses it unless it is a number.
    std::optional<JsonValue> value(int depth) {
        if (depth > kDeepest) return std::nullopt;
        skipSpace();
        if (at_ >= text_.size()) return std::nullopt;
        JsonValue v;
        const char c = text_[at_];
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        if (c == '"') {
            std::optional<std::string> s = string();
            if (!s) return std::nullopt;
            v.kind = JsonValue::Kind::String;
            v.text = std::move(*s);
            return v;
        }
        if (takeWord("null")) return v;
        if (takeWord("true")) {
            v.kind = JsonValue::Kind::Bool;
            v.boolean = true;
            return v;
        }
        if (takeWord("false")) {
            v.kind = JsonValue::Kind::Bool;
            return v;
        }
        return number();
    }

    // Called with the cursor on the opening brace.
    std::optional<JsonValue> object(int depth) {
        ++at_;
        JsonValue v;
        v.kind = JsonValue::Kind::Object;
        // The empty object is settled before the loop. After a comma the loop insists on another
        // key, so {"a":1,} is refused.
        if (take('}')) return v;
        do {
            skipSpace();
            std::optional<std::string> key =
                at_ < text_.size() && text_[at_] == '"' ? string() : std::nullopt;
            if (!key || !take(':')) return std::nullopt;
            std::optional<JsonValue> member = value(depth + 1);
            if (!member) return std::nullopt;
            v.members.emplace_back(std::move(*key), std::move(*member));
        } while (take(','));
        if (!take('}')) return std::nullopt;
        return v;
    }

    // Works as object() does: in [1,] the closing bracket after the comma is handed to value(),
    // which finds no value there.
    std::optional<JsonValue> array(int depth) {
        ++at_;
        JsonValue v;
        v.kind = JsonValue::Kind::Array;
        if (take(']')) return v;
        do {
            std::optional<JsonValue> item = value(depth + 1);
            if (!item) return std::nullopt;
            v.items.push_back(std::move(*item));
        } while (take(','));
        if (!take(']')) return std::nullopt;
        return v;
    }

    std::optional<JsonValue> number() {
        const std::size_t start = at_;
        // Moves past a run of digits and returns how many there were, so that a caller can demand
        // at least one.
        auto digits = [&] {
            const std::size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
            return at_ - from;
        };
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        // A leading zero stands alone, as the grammar asks: of "01" only the 0 is taken, and the 1
        // left over makes the surrounding text invalid.
        if (at_ < text_.size() && text_[at_] == '0') {
            ++at_;
        } else if (digits() == 0) {
            return std::nullopt;
        }
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            // A point needs a digit after it, so "1." is refused; the exponent below has the same
            // rule, also after its sign.
            if (digits() == 0) return std::nullopt;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (digits() == 0) return std::nullopt;
        }
        JsonValue v;
        v.kind = JsonValue::Kind::Number;
        v.text = std::string(text_.substr(start, at_ - start));
        return v;
    }

    // Reads exactly four hex digits in either case, the highest first: "00e9" gives 0xE9. The
    // cursor is never past the end, so the subtraction cannot wrap.
    std::optional<unsigned> hex4() {
        if (text_.size() - at_ < 4) return std::nullopt;
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return value;
    }

    // Encodes one code point in one to four bytes. U+00E9 takes the second branch: 0xC0 | 3 and
    // 0x80 | 0x29 give C3 A9.
    static void appendUtf8(std::string& out, char32_t point) {
        if (point < 0x80) {
            out += static_cast<char>(point);
        } else if (point < 0x800) {
            out += static_cast<char>(0xC0 | (point >> 6));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            out += static_cast<char>(0xE0 | (point >> 12));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (point >> 18));
            out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        }
    }

    // A string at text_[at_] == '"'; raw control characters are refused.
    std::optional<std::string> string() {
        ++at_;
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return out;
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
            // and be taken for a control character.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) return std::nullopt;
            const char e = text_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::optional<unsigned> unit = hex4();
                    if (!unit) return std::nullopt;
                    char32_t point = *unit;
                    if (point >= 0xD800 && point <= 0xDBFF) {
                        if (!takeWord("\\u")) return std::nullopt;
                        std::optional<unsigned> low = hex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        point = 0x10000 + ((point - 0xD800) << 10) + (*low - 0xDC00);
                    } else if (point >= 0xDC00 && point <= 0xDFFF) {
                        return std::nullopt;
                    }
                    appendUtf8(out, point);
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        // The text ended before the closing quote.
        return std::nullopt;
    }

    // Only a view of the caller's text; the reader lives inside read(), and the strings in the
    // result are copies.
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace kestrun::testing
