// Version 10's options section (rule_file.h, docs/formats.md "Rule options").
#include <algorithm>
#include <array>
#include <string>

#include "common/le_bytes.h"
#include "rules/rule_file_sections.h"

namespace kestrun::rules::rule_file_detail {

using namespace rule_file_layout;

namespace {

// Adding 3 before the division makes it round up, and a multiple of 4 stays as it is: 25 gives 28
// / 4 * 4 = 28, and 28 gives 31 / 4 * 4 = 28.
std::size_t roundUpTo4(std::size_t size) { return (size + 3) / 4 * 4; }

// The bytes of an entry after its 16-byte header, padding included.
std::size_t bodySize(std::size_t sources, std::size_t interfaceLength, std::size_t nameLength) {
    // The whole entry is rounded, header included, and the header is then taken off. With no
    // sources, a 4-byte interface name and a 5-byte name, 25 bytes round up to 28, which leaves a
    // body of 12 with 3 bytes of padding. Writer and reader both size the body here, so they agree
    // on where the next entry starts.
    return roundUpTo4(kOptionsHeaderSize + kSourceSize * sources + interfaceLength + nameLength) -
           kOptionsHeaderSize;
}

// An empty range counts as all zero, so an entry that needs no padding passes.
bool allZero(const std::uint8_t* begin, std::size_t size) {
    return std::all_of(begin, begin + size, [](std::uint8_t b) { return b == 0; });
}

// The padding between prefix and address is not written here. It relies on the caller handing over
// zeroed bytes, because readSource refuses any other padding.
void putSource(std::uint8_t* out, const SourceNetwork& source) {
    le::putU8(out + kSourceFamilyOffset, source.ipv6 ? kFamilyIpv6 : kFamilyIpv4);
    le::putU8(out + kSourcePrefixOffset, source.prefixLength);
    std::copy(source.bytes.begin(), source.bytes.end(), out + kSourceAddressOffset);
}

// A source as it is stored, when its family is 4 or 6 and its padding 0; the
// caller checks the rest with ruleOptionsRefusal.
std::optional<SourceNetwork> readSource(const std::uint8_t* in) {
    const std::uint8_t family = le::getU8(in + kSourceFamilyOffset);
    if (family != kFamilyIpv4 && family != kFamilyIpv6) return std::nullopt;
    if (!allZero(in + kSourcePaddingOffset, kSourceAddressOffset - kSourcePaddingOffset)) {
        return std::nullopt;
    }
    SourceNetwork source;
    source.ipv6 = family == kFamilyIpv6;
    source.prefixLength = le::getU8(in + kSourcePrefixOffset);
    // The whole array is copied for IPv4 too, so that ruleOptionsRefusal can refuse stray bytes
    // after the fourth.
    std::copy_n(in + kSourceAddressOffset, source.bytes.size(), source.bytes.begin());
    return source;
}

}  // namespace

void appendOptionsSection(const RuleSet& rules, std::vector<std::uint8_t>& bytes) {
    // Kept as an offset, not a pointer, since the resizes below may move the buffer. The count is
    // filled in last, when the walk has shown how many rules have options. The walk goes up by
    // position, the order checkedPosition asks for on reading.
    const std::size_t countAt = bytes.size();
    bytes.resize(countAt + kOptionsCountSize);
    std::uint32_t count = 0;
    for (std::size_t position = 0; position < rules.size(); ++position) {
        const RuleOptions options = rules.optionsAt(position);
        if (options.empty()) continue;
        // The set holds only options ruleOptionsRefusal takes, so every
        // length fits its field.
        const std::size_t at = bytes.size();
        // resize fills the new bytes with zeros, which sets the padding fields and the tail that
        // nothing below writes. The pointer must be taken after this call, as the buffer may have
        // moved.
        bytes.resize(
            at + kOptionsHeaderSize +
            bodySize(options.sources.size(), options.interfaceName.size(), options.name.size()));
        std::uint8_t* out = bytes.data() + at;
        le::putU32(out + kOptionsPositionOffset, static_cast<std::uint32_t>(position));
        le::putU32(out + kOptionsRuleIdOffset, rules[position].ruleId);
        le::putU8(out + kOptionsFlagsOffset,
                  options.keepClientAddress ? kOptionsKeepClientAddress : std::uint8_t{0});
        le::putU8(out + kOptionsSourceCountOffset,
                  static_cast<std::uint8_t>(options.sources.size()));
        le::putU8(out + kOptionsInterfaceLengthOffset,
                  static_cast<std::uint8_t>(options.interfaceName.size()));
        le::putU16(out + kOptionsNameLengthOffset, static_cast<std::uint16_t>(options.name.size()));
        out += kOptionsHeaderSize;
        for (const SourceNetwork& source : options.sources) {
            putSource(out, source);
            out += kSourceSize;
        }
        out = std::copy(options.interfaceName.begin(), options.interfaceName.end(), out);
        std::copy(options.name.begin(), options.name.end(), out);
        ++count;
    }
    // This is 0 when no rule has options, which readOptionsSection refuses, so the section belongs
    // only in a file where some rule has them.
    le::putU32(bytes.data() + countAt, count);
}

namespace {

// Reads one entry after the one at previous; NotARuleFile for any fault.
LoadResult readEntry(ByteSource& source, LoadedRules& result,
                     std::optional<std::size_t>& previous) {
    // The buffer has a fixed size, so the lengths in the header must pass their limits before they
    // are used to cut the body out of it.
    std::array<std::uint8_t, kMaxOptionsEntrySize> entry{};
    const std::span<std::uint8_t> header = std::span(entry).first(kOptionsHeaderSize);
    std::optional<std::size_t> got = readUpTo(source, header);
    if (!got) return LoadResult::ReadFailed;
    // A source that ends inside the header is a malformed file, unlike a read that fails.
    if (*got < header.size()) return LoadResult::NotARuleFile;

    const std::optional<std::size_t> position =
        checkedPosition(entry.data(), result.rules, previous);
    const std::uint8_t flags = le::getU8(entry.data() + kOptionsFlagsOffset);
    const std::size_t sources = le::getU8(entry.data() + kOptionsSourceCountOffset);
    const std::size_t interfaceLength = le::getU8(entry.data() + kOptionsInterfaceLengthOffset);
    const std::size_t nameLength = le::getU16(entry.data() + kOptionsNameLengthOffset);
    if (!position || (flags & ~kOptionsKeepClientAddress) != 0 || sources > kMaxSources ||
        interfaceLength > kMaxInterfaceNameBytes || nameLength > kMaxNameBytes ||
        le::getU8(entry.data() + kOptionsPadding1Offset) != 0 ||
        le::getU16(entry.data() + kOptionsPadding2Offset) != 0) {
        return LoadResult::NotARuleFile;
    }

    const std::span<std::uint8_t> body = std::span(entry).subspan(
        kOptionsHeaderSize, bodySize(sources, interfaceLength, nameLength));
    got = readUpTo(source, body);
    if (!got) return LoadResult::ReadFailed;
    if (*got < body.size()) return LoadResult::NotARuleFile;

    RuleOptions options;
    // Other flag bits were refused above, so any value but 0 means this one option.
    options.keepClientAddress = flags != 0;
    const std::uint8_t* in = body.data();
    for (std::size_t i = 0; i < sources; ++i, in += kSourceSize) {
        const std::optional<SourceNetwork> network = readSource(in);
        if (!network) return LoadResult::NotARuleFile;
        options.sources.push_back(*network);
    }
    options.interfaceName.assign(in, in + interfaceLength);
    in += interfaceLength;
    options.name.assign(in, in + nameLength);
    in += nameLength;
    // After both names, in stands at the padding, at most 3 bytes. Requiring zeros there keeps
    // stray data from being silently dropped.
    if (!allZero(in, static_cast<std::size_t>(body.data() + body.size() - in))) {
        return LoadResult::NotARuleFile;
    }
    // An entry says something, and only what a rule may carry.
    if (options.empty() || !ruleOptionsRefusal(options).empty()) return LoadResult::NotARuleFile;
    // Options are stored only once the whole entry has passed, and previous moves on only then, so
    // the next entry must name a later rule.
    result.rules.setOptionsAt(*position, options);
    previous = position;
    return LoadResult::Ok;
}

}  // namespace

LoadResult readOptionsSection(ByteSource& source, LoadedRules& result) {
    std::array<std::uint8_t, kOptionsCountSize> countBytes{};
    const std::optional<std::size_t> got = readUpTo(source, countBytes);
    if (!got) return LoadResult::ReadFailed;
    if (*got < countBytes.size()) return LoadResult::NotARuleFile;
    // A file without options is written as version 8 or 9, so 0 is a fault.
    const std::uint32_t count = le::getU32(countBytes.data());
    // Each entry must name a rule after the one before, so there can never be more entries than
    // rules. Checking this first refuses an absurd count before any entry is read.
    if (count == 0 || count > result.rules.size()) return LoadResult::NotARuleFile;
    std::optional<std::size_t> previous;
    // The first bad entry ends the reading, while options set by earlier entries stay in result.
    // The caller must therefore discard result unless it gets Ok, as loadInto does with its
    // LoadedRules.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (LoadResult r = readEntry(source, result, previous); r != LoadResult::Ok) return r;
    }
    return LoadResult::Ok;
}

}  // namespace kestrun::rules::rule_file_detail
