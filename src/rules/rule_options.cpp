/*
 * Decides which options a rule may carry, and turns source networks into text and back. Each check
 * answers with a sentence saying why a value is refused, or an empty string when it is accepted.
 * Networks typed as text and networks read from a rule file are both judged by refusalFor, so the
 * same rules hold for both. ruleOptionsRefusal runs the checks one after another and returns the
 * first refusal. Nothing is kept between calls, so they can be made in any order.
 */
#include "rules/rule_options.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "rules/target_address.h"

namespace kestrun::rules {

namespace {

TargetAddress addressOf(const SourceNetwork& source) {
    TargetAddress address;
    address.ipv6 = source.ipv6;
    address.bytes = source.bytes;
    return address;
}

std::size_t maxPrefix(bool ipv6) { return ipv6 ? 128 : 32; }

// A prefix in decimal, without sign, spaces or leading zeros.
std::optional<std::size_t> readPrefix(std::string_view text) {
    // Three digits are enough for 128 and keep the value below 1000, so it cannot overflow. "0" is
    // taken, "024" is not. The range is left to the caller: "999" returns 999.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

// The prefix must reach at least 96 so that the whole network lies within the IPv4-mapped range; a
// shorter one also covers other IPv6 addresses.
bool isIpv4Mapped(const SourceNetwork& source) {
    const auto& b = source.bytes;
    return source.ipv6 && source.prefixLength >= 96 &&
           std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t byte) { return byte == 0; }) &&
           b[10] == 0xFF && b[11] == 0xFF;
}

// Whether a bit past the prefix is set.
bool hasHostBits(const SourceNetwork& source) {
    for (std::size_t bit = source.prefixLength; bit < maxPrefix(source.ipv6); ++bit) {
        if ((source.bytes[bit / 8] & (0x80u >> (bit % 8))) != 0) return true;
    }
    return false;
}

SourceNetwork withoutHostBits(SourceNetwork source) {
    for (std::size_t bit = source.prefixLength; bit < maxPrefix(source.ipv6); ++bit) {
        source.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
    return source;
}

// The reason a network read from text (its words quoted) is refused; bare
// when the text held no prefix.
std::string refusalFor(const std::string& quoted, const SourceNetwork& source, bool bare) {
    const std::string notOne = quoted + " is not an address or network: ";
    // This check has to come first: the later ones, and the subtraction of 96 below, count on a
    // prefix within its range.
    if (source.prefixLength > maxPrefix(source.ipv6)) {
        return notOne + (source.ipv6 ? "the prefix of an IPv6 network is 0 to 128."
                                     : "the prefix of an IPv4 network is 0 to 32.");
    }
    // hasHostBits stops at bit 31 for IPv4, so it would not notice anything set in these bytes.
    if (!source.ipv6 && std::any_of(source.bytes.begin() + 4, source.bytes.end(),
                                    [](std::uint8_t b) { return b != 0; })) {
        return notOne + "an IPv4 address has 4 bytes.";
    }
    if (isIpv4Mapped(source)) {
        SourceNetwork v4;
        std::copy_n(source.bytes.begin() + 12, 4, v4.bytes.begin());
        v4.prefixLength = static_cast<std::uint8_t>(source.prefixLength - 96);
        // Someone who typed no prefix is shown a plain address, without a "/32" they did not
        // write.
        if (bare) {
            return quoted + " is an IPv4 address written as IPv6: write it as " +
                   targetAddressText(addressOf(v4)) + ".";
        }
        return quoted + " is an IPv4 network written as IPv6: write it as " +
               sourceNetworkText(v4) + ".";
    }
    if (hasHostBits(source)) {
        return notOne + "bits past the first " + std::to_string(source.prefixLength) +
               " are set; the network is " + sourceNetworkText(withoutHostBits(source)) + ".";
    }
    return {};
}

std::string quote(std::string_view text) { return "'" + std::string(text) + "'"; }

// A fixed list, so the answer does not depend on the locale as that of std::isspace does.
bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The code points of UTF-8 text, or nothing when it is not valid UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::vector<char32_t>> decodeUtf8(std::string_view text) {
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t point = 0;
        // The smallest value that needs this many bytes. C3 A9 decodes to 0xE9, which is at least
        // 0x80, while C0 AF decodes to 0x2F and is refused as overlong.
        char32_t least = 0;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            point = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            point = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            point = lead & 0x07;
            least = 0x10000;
        } else {
            // Reached by a continuation byte (0x80 to 0xBF) with no lead before it, and by 0xF8
            // and above.
            return std::nullopt;
        }
        // Refuses a character cut off by the end of the text before the loop below could read past
        // it.
        if (text.size() - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            point = (point << 6) | (next & 0x3F);
        }
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return std::nullopt;
        }
        points.push_back(point);
        i += length;
    }
    return points;
}

}  // namespace

std::variant<SourceNetwork, std::string> parseSourceNetwork(std::string_view text) {
    const std::string quoted = quote(text);
    // Without a slash this is npos, and substr(0, npos) then takes the whole text as the address.
    const std::size_t slash = text.find('/');
    // inet_pton would stop at a zero byte and take what is before it.
    const std::optional<TargetAddress> address = text.find('\0') == std::string_view::npos
                                                     ? readTargetAddress(text.substr(0, slash))
                                                     : std::nullopt;
    if (!address) {
        return quoted +
               " is not an address or network: write one such as 198.18.0.2, 198.18.0.0/15 "
               "or 2001:db8::/32.";
    }
    SourceNetwork source;
    source.ipv6 = address->ipv6;
    source.bytes = address->bytes;
    const bool bare = slash == std::string_view::npos;
    // A bare address stands for itself alone, with a prefix of 32 or 128. A bad prefix is stored
    // below as 33 or 129, which refusalFor turns down. Storing the number itself would not do: 300
    // cut to 8 bits is 44, a valid IPv6 prefix.
    std::optional<std::size_t> prefix =
        bare ? std::optional(maxPrefix(source.ipv6)) : readPrefix(text.substr(slash + 1));
    // A prefix that is no number is refused as one out of range.
    source.prefixLength = static_cast<std::uint8_t>(
        prefix && *prefix <= maxPrefix(source.ipv6) ? *prefix : maxPrefix(source.ipv6) + 1);
    std::string refusal = refusalFor(quoted, source, bare);
    if (!refusal.empty()) return refusal;
    return source;
}

std::string sourceNetworkText(const SourceNetwork& source) {
    return targetAddressText(addressOf(source)) + "/" + std::to_string(source.prefixLength);
}

std::string sourceNetworkRefusal(const SourceNetwork& source) {
    return refusalFor(quote(sourceNetworkText(source)), source, false);
}

std::string interfaceNameRefusal(std::string_view name) {
    // An empty name is accepted, as the option may be left out.
    if (name.empty()) return {};
    const std::string notOne = quote(name) + " is not an interface name: ";
    if (name.size() > kMaxInterfaceNameBytes) return notOne + "it is at most 15 bytes long.";
    if (name == "." || name == "..") return notOne + "'.' and '..' name no interface.";
    if (name.find('/') != std::string_view::npos) return notOne + "it may not hold '/'.";
    // The kernel keeps ':' for the old alias names (eth0:1), which are no
    // interfaces of their own.
    if (name.find(':') != std::string_view::npos) return notOne + "it may not hold ':'.";
    if (std::any_of(name.begin(), name.end(), [](char c) { return isWhiteSpace(c) || c == 0; })) {
        return notOne + "it may not hold white space or a zero byte.";
    }
    return {};
}

std::string ruleNameRefusal(std::string_view text) {
    const std::optional<std::vector<char32_t>> points = decodeUtf8(text);
    if (!points) return "The name is not valid UTF-8 text.";
    // Testing code points, not bytes, matters here: 0x80 to 0x9F also occur as continuation bytes
    // of ordinary characters, such as U+00C0, stored as C3 80.
    if (std::any_of(points->begin(), points->end(),
                    [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); })) {
        return "A name may not hold control characters such as tabs or line breaks.";
    }
    // The limit counts code points, so a two-byte letter counts once, but a letter followed by a
    // combining accent counts twice.
    if (points->size() > kMaxNameCharacters) {
        return "A name is at most 64 characters; this one has " + std::to_string(points->size()) +
               ".";
    }
    return {};
}

// Options that are all empty are accepted, which is why readEntry tests for them separately. A
// network listed twice is not refused either.
std::string ruleOptionsRefusal(const RuleOptions& options) {
    if (options.sources.size() > kMaxSources) {
        return "A rule takes connections from at most 64 addresses and networks; this one "
               "lists " +
               std::to_string(options.sources.size()) + ".";
    }
    for (const SourceNetwork& source : options.sources) {
        std::string refusal = sourceNetworkRefusal(source);
        if (!refusal.empty()) return refusal;
    }
    std::string refusal = interfaceNameRefusal(options.interfaceName);
    if (!refusal.empty()) return refusal;
    return ruleNameRefusal(options.name);
}

std::string ruleOptionsRefusal(const RuleOptions& options, bool outgoing) {
    // Tested first, so an outgoing rule with sources gets this reason even when one of those
    // sources is malformed too.
    if (outgoing && !options.sources.empty()) return kOutgoingSourcesReason;
    return ruleOptionsRefusal(options);
}

}  // namespace kestrun::rules
