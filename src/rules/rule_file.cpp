#include "rules/rule_file.h"

#include <algorithm>
#include <array>
#include <new>

#include "common/le_bytes.h"
#include "rules/rule_file_sections.h"

namespace kestrun::rules {

using namespace rule_file_layout;
using rule_file_detail::checkedPosition;
using rule_file_detail::readUpTo;

std::optional<Message> messageFor(WriteResult result) {
    switch (result) {
        case WriteResult::Ok:
            return std::nullopt;
        case WriteResult::OpenFailed:
            return messages::kUnableToOpenFileForWriting;
        case WriteResult::WriteFailed:
            return messages::kUnableToWriteToFile;
        case WriteResult::Busy:
            return messages::kRuleFileBusy;
    }
    return std::nullopt;
}

// Ok and NoPath stay silent, OpenFailed has a fixed message, and the other five share one message
// that differs only in the reason taken from describe().
std::optional<FormattedMessage> messageFor(LoadResult result) {
    switch (result) {
        case LoadResult::Ok:
        case LoadResult::NoPath:
            return std::nullopt;
        case LoadResult::OpenFailed:
            return messages::kUnableToOpenFileForReading;
        case LoadResult::NotARuleFile:
        case LoadResult::Truncated:
        case LoadResult::ReadFailed:
        case LoadResult::TooManyRules:
        case LoadResult::OutOfMemory:
            return messages::unreadableRuleFile(describe(result));
    }
    return std::nullopt;
}

std::optional<FormattedMessage> messageFor(WriteResult result, std::string_view file) {
    switch (result) {
        case WriteResult::Ok:
            return std::nullopt;
        case WriteResult::OpenFailed:
            return messages::unableToOpenFileForWriting(file);
        case WriteResult::WriteFailed:
            return messages::unableToWriteToFile(file);
        case WriteResult::Busy:
            return messages::ruleFileBusy(file);
    }
    return std::nullopt;
}

std::optional<FormattedMessage> messageFor(LoadResult result, std::string_view file) {
    switch (result) {
        case LoadResult::Ok:
        case LoadResult::NoPath:
            return std::nullopt;
        case LoadResult::OpenFailed:
            return messages::unableToOpenFileForReading(file);
        case LoadResult::NotARuleFile:
        case LoadResult::Truncated:
        case LoadResult::ReadFailed:
        case LoadResult::TooManyRules:
        case LoadResult::OutOfMemory:
            return messages::unreadableRuleFile(describe(result), file);
    }
    return std::nullopt;
}

// The views point at string literals, so a caller may keep them for as long as it likes.
std::string_view describe(LoadResult result) {
    switch (result) {
        case LoadResult::Ok:
            return "loaded";
        case LoadResult::NoPath:
            return "no file named";
        case LoadResult::OpenFailed:
            return "cannot be opened for reading";
        case LoadResult::NotARuleFile:
            return "not a Kestrun rule file";
        case LoadResult::Truncated:
            return "the file ends inside a rule record";
        case LoadResult::ReadFailed:
            return "the file could not be read to its end";
        case LoadResult::TooManyRules:
            // The limit is spelled out in the text, so a change of kMaxRuleCount must be repeated
            // here.
            return "the file holds more rules than Kestrun reads (at most 10000000)";
        case LoadResult::OutOfMemory:
            return "not enough memory to read the file";
    }
    return "unknown result";
}

namespace {

// Fills one entry in place. The three padding bytes are not written, so out must point at
// kEntrySize bytes that are already zero; otherwise checkedAddress would refuse the entry when the
// file is read.
void putAddressEntry(std::uint8_t* out, std::size_t position, std::uint32_t ruleId,
                     const TargetAddress& address) {
    le::putU32(out + kEntryPositionOffset, static_cast<std::uint32_t>(position));
    le::putU32(out + kEntryRuleIdOffset, ruleId);
    le::putU8(out + kEntryFamilyOffset, address.ipv6 ? kFamilyIpv6 : kFamilyIpv4);
    std::copy(address.bytes.begin(), address.bytes.end(), out + kEntryAddressOffset);
    // Whatever an IPv4 address carries beyond its first 4 bytes is cleared, because checkedAddress
    // accepts only zeros there.
    if (!address.ipv6) std::fill_n(out + kEntryAddressOffset + 4, 12, std::uint8_t{0});
}

// Version 9's address section: the count, then the entries in rule order.
void appendAddressSection(const RuleSet& rules, std::vector<std::uint8_t>& bytes) {
    // The place of the count is kept as an index, not a pointer: the resize calls below may move
    // the buffer.
    const std::size_t countAt = bytes.size();
    bytes.resize(countAt + kAddressCountSize);
    std::uint32_t count = 0;
    for (std::size_t position = 0; position < rules.size(); ++position) {
        const std::optional<TargetAddress> address = rules.addressAt(position);
        if (!address) continue;
        const std::size_t at = bytes.size();
        // The bytes added by resize are zero, which putAddressEntry needs for the padding.
        bytes.resize(at + kEntrySize);
        putAddressEntry(bytes.data() + at, position, rules[position].ruleId, *address);
        ++count;
    }
    // The number of entries is known only after the walk, so the count is filled in last, in the
    // space set aside for it.
    le::putU32(bytes.data() + countAt, count);
}

}  // namespace

std::vector<std::uint8_t> encodeRuleFile(const RuleSet& rules) {
    const bool withOptions = rules.hasOptions();
    const bool withAddresses = withOptions || rules.hasAddresses();
    std::vector<std::uint8_t> bytes(kHeaderSize + kRecordSize * rules.size());
    le::putU32(bytes.data() + kMagicOffset, kFileMagic);
    le::putU32(bytes.data() + kVersionOffset, withOptions     ? kFormatVersionWithOptions
                                              : withAddresses ? kFormatVersionWithAddresses
                                                              : kFormatVersion);
    le::putU32(bytes.data() + kCountOffset, static_cast<std::uint32_t>(rules.size()));
    std::size_t offset = kHeaderSize;
    for (const ForwardingRule& rule : rules) {
        encodeRule(rule, std::span<std::uint8_t, kRecordSize>(bytes.data() + offset, kRecordSize));
        offset += kRecordSize;
    }
    if (withAddresses) appendAddressSection(rules, bytes);
    if (withOptions) rule_file_detail::appendOptionsSection(rules, bytes);
    return bytes;
}

std::optional<std::size_t> rule_file_detail::readUpTo(ByteSource& source,
                                                      std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        std::optional<std::size_t> n = source.read(out.subspan(got));
        if (!n) return std::nullopt;
        if (*n == 0) break;
        got += std::min(*n, out.size() - got);
    }
    return got;
}

std::optional<std::size_t> rule_file_detail::checkedPosition(const std::uint8_t* entry,
                                                             const RuleSet& rules,
                                                             std::optional<std::size_t> previous) {
    const std::size_t position = le::getU32(entry + kEntryPositionOffset);
    if (position >= rules.size() || (previous && position <= *previous)) return std::nullopt;
    if (le::getU32(entry + kEntryRuleIdOffset) != rules[position].ruleId) return std::nullopt;
    return position;
}

namespace {

// Without a known size, the hint may still reserve this many records.
inline constexpr std::size_t kUnsizedReserveLimit = 4096;

// Serves a block of memory as a ByteSource. It holds only a view, so the memory must outlive it.
class SpanSource final : public ByteSource {
  public:
    explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::optional<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t n = std::min(out.size(), bytes_.size());
        std::copy_n(bytes_.begin(), n, out.begin());
        // Dropping the bytes just given moves the read position on. Once the view is empty, n is
        // 0, which readers take as the end.
        bytes_ = bytes_.subspan(n);
        return n;
    }
    std::optional<std::uint64_t> remaining() const override { return bytes_.size(); }

  private:
    std::span<const std::uint8_t> bytes_;
};

// Reads version 8's records, after its header, up to the end of the file.
LoadResult readVersion8(ByteSource& source, std::uint32_t ruleCount, LoadedRules& loaded) {
    // A count or a size beyond the limit is refused before anything is
    // reserved or read.
    if (ruleCount > kMaxRuleCount) return LoadResult::TooManyRules;
    // The count in the header is not trusted for memory: if it says 1000000 but 160 bytes are
    // left, only 160 / 16 = 10 records are reserved.
    std::size_t hint = ruleCount;
    if (std::optional<std::uint64_t> left = source.remaining()) {
        if (*left / kRecordSize > kMaxRuleCount) return LoadResult::TooManyRules;
        hint = static_cast<std::size_t>(std::min<std::uint64_t>(hint, *left / kRecordSize));
    } else {
        // Without a known size nothing backs the count, so the reservation is capped; the set
        // still grows past it as records arrive.
        hint = std::min(hint, kUnsizedReserveLimit);
    }

    LoadedRules result;
    result.rules.reserve(hint);
    // Starting from 0 gives an empty file a nextRuleId of 1.
    std::uint32_t largestId = 0;

    // Records are taken in chunks; a chunk that ends inside a record carries the
    // partial record over to the next one.
    std::array<std::uint8_t, kRecordSize * 1024> chunk{};
    // Bytes of an unfinished record at the front of chunk, always fewer than 16 when a read
    // starts. The span passed to read is therefore never empty, and a result of 0 can only mean
    // the end.
    std::size_t carried = 0;
    for (;;) {
        std::optional<std::size_t> n = source.read(std::span(chunk).subspan(carried));
        if (!n) return LoadResult::ReadFailed;
        if (*n == 0) break;
        std::size_t filled = carried + std::min(*n, chunk.size() - carried);
        // Rounds down to whole records: with 40 bytes filled, 32 are decoded as two records and 8
        // are carried.
        std::size_t whole = filled - filled % kRecordSize;
        for (std::size_t offset = 0; offset < whole; offset += kRecordSize) {
            // A source of unknown size (a pipe) may go on past the limit.
            if (result.rules.size() == kMaxRuleCount) return LoadResult::TooManyRules;
            ForwardingRule rule = decodeRule(
                std::span<const std::uint8_t, kRecordSize>(chunk.data() + offset, kRecordSize));
            result.rules.append(rule);
            largestId = std::max(largestId, rule.ruleId);
        }
        carried = filled - whole;
        // The next read continues right behind these bytes, which completes the record.
        std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(whole), carried, chunk.begin());
    }
    // The source ended while part of a record was still waiting for its remaining bytes.
    if (carried != 0) return LoadResult::Truncated;

    result.nextRuleId = largestId + 1;
    loaded = std::move(result);
    return LoadResult::Ok;
}

// Reads exactly count records into result, in chunks.
LoadResult readCountedRecords(ByteSource& source, std::uint32_t count, LoadedRules& result) {
    // Unlike the version 8 reader, this one asks for no byte beyond the counted records, since the
    // address section follows in the same source. A count of 2500 is read as 1024, 1024 and 452
    // records.
    std::array<std::uint8_t, kRecordSize * 1024> chunk{};
    std::uint32_t largestId = 0;
    std::size_t left = count;
    while (left > 0) {
        const std::size_t records = std::min<std::size_t>(left, chunk.size() / kRecordSize);
        const std::span<std::uint8_t> wanted = std::span(chunk).first(records * kRecordSize);
        const std::optional<std::size_t> got = readUpTo(source, wanted);
        if (!got) return LoadResult::ReadFailed;
        // readUpTo comes back short only at the end of the source, so records that the header
        // promised are absent.
        if (*got < wanted.size()) return LoadResult::Truncated;
        for (std::size_t offset = 0; offset < wanted.size(); offset += kRecordSize) {
            const ForwardingRule rule = decodeRule(
                std::span<const std::uint8_t, kRecordSize>(chunk.data() + offset, kRecordSize));
            result.rules.append(rule);
            largestId = std::max(largestId, rule.ruleId);
        }
        left -= records;
    }
    result.nextRuleId = largestId + 1;
    return LoadResult::Ok;
}

// An entry's address, when its family is 4 or 6 and every byte it leaves
// unused is 0.
std::optional<TargetAddress> checkedAddress(const std::uint8_t* entry) {
    // Only the form that putAddressEntry writes is accepted, so an address has a single valid
    // encoding.
    const std::uint8_t family = le::getU8(entry + kEntryFamilyOffset);
    if (family != kFamilyIpv4 && family != kFamilyIpv6) return std::nullopt;
    const std::uint8_t* padding = entry + kEntryPaddingOffset;
    if (std::any_of(padding, padding + 3, [](std::uint8_t b) { return b != 0; })) {
        return std::nullopt;
    }
    TargetAddress address;
    address.ipv6 = family == kFamilyIpv6;
    std::copy_n(entry + kEntryAddressOffset, address.bytes.size(), address.bytes.begin());
    if (!address.ipv6 && std::any_of(address.bytes.begin() + 4, address.bytes.end(),
                                     [](std::uint8_t b) { return b != 0; })) {
        return std::nullopt;
    }
    return address;
}

// Reads the address section into result, whose records are read. A version-9
// file without addresses is written as version 8, so a count of 0 is a fault
// there; version 10 holds the section whether or not rules have addresses.
LoadResult readAddressSection(ByteSource& source, LoadedRules& result, bool mayBeEmpty) {
    std::array<std::uint8_t, kAddressCountSize> countBytes{};
    std::optional<std::size_t> got = readUpTo(source, countBytes);
    if (!got) return LoadResult::ReadFailed;
    if (*got < countBytes.size()) return LoadResult::NotARuleFile;
    const std::uint32_t count = le::getU32(countBytes.data());
    if ((count == 0 && !mayBeEmpty) || count > result.rules.size()) {
        return LoadResult::NotARuleFile;
    }

    std::optional<std::size_t> previous;
    std::array<std::uint8_t, kEntrySize> entry{};
    for (std::uint32_t i = 0; i < count; ++i) {
        got = readUpTo(source, entry);
        if (!got) return LoadResult::ReadFailed;
        if (*got < entry.size()) return LoadResult::NotARuleFile;
        const std::optional<std::size_t> position =
            checkedPosition(entry.data(), result.rules, previous);
        const std::optional<TargetAddress> address = checkedAddress(entry.data());
        if (!position || !address) return LoadResult::NotARuleFile;
        result.rules.setAddressAt(*position, address);
        previous = position;
    }
    return LoadResult::Ok;
}

// Ok when the source has ended: nothing may follow the last section.
LoadResult checkAtEnd(ByteSource& source) {
    std::array<std::uint8_t, 1> after{};
    const std::optional<std::size_t> got = readUpTo(source, after);
    if (!got) return LoadResult::ReadFailed;
    return *got == 0 ? LoadResult::Ok : LoadResult::NotARuleFile;
}

// Reads version 9's or 10's records and sections, after its header.
LoadResult readCounted(ByteSource& source, std::uint32_t ruleCount, bool withOptions,
                       LoadedRules& loaded) {
    if (ruleCount > kMaxRuleCount) return LoadResult::TooManyRules;
    std::size_t hint = std::min<std::size_t>(ruleCount, kUnsizedReserveLimit);
    if (std::optional<std::uint64_t> left = source.remaining()) {
        hint = static_cast<std::size_t>(std::min<std::uint64_t>(ruleCount, *left / kRecordSize));
    }
    LoadedRules result;
    result.rules.reserve(hint);
    if (LoadResult r = readCountedRecords(source, ruleCount, result); r != LoadResult::Ok) return r;
    if (LoadResult r = readAddressSection(source, result, withOptions); r != LoadResult::Ok) {
        return r;
    }
    if (withOptions) {
        const LoadResult r = rule_file_detail::readOptionsSection(source, result);
        if (r != LoadResult::Ok) return r;
    }
    if (LoadResult r = checkAtEnd(source); r != LoadResult::Ok) return r;
    loaded = std::move(result);
    return LoadResult::Ok;
}

// Reads the header, then the rest as its version says; see readRuleFile.
LoadResult readRecords(ByteSource& source, LoadedRules& loaded) {
    std::array<std::uint8_t, kHeaderSize> header{};
    std::optional<std::size_t> got = readUpTo(source, header);
    if (!got || *got < kHeaderSize) return LoadResult::NotARuleFile;
    if (le::getU32(header.data() + kMagicOffset) != kFileMagic) return LoadResult::NotARuleFile;
    const std::uint32_t ruleCount = le::getU32(header.data() + kCountOffset);
    switch (le::getU32(header.data() + kVersionOffset)) {
        case kFormatVersion:
            return readVersion8(source, ruleCount, loaded);
        case kFormatVersionWithAddresses:
            return readCounted(source, ruleCount, false, loaded);
        case kFormatVersionWithOptions:
            return readCounted(source, ruleCount, true, loaded);
        default:
            return LoadResult::NotARuleFile;
    }
}

}  // namespace

LoadResult readRuleFile(ByteSource& source, LoadedRules& loaded) {
    // The set grows as records arrive: memory that runs out fails the load
    // like any other failure, and loaded stays as it was.
    try {
        return readRecords(source, loaded);
    } catch (const std::bad_alloc&) {
        return LoadResult::OutOfMemory;
    }
}

LoadResult decodeRuleFile(std::span<const std::uint8_t> bytes, LoadedRules& loaded) {
    // This source knows how many bytes remain, so the limits based on size apply as they do for a
    // regular file.
    SpanSource source(bytes);
    return readRuleFile(source, loaded);
}

}  // namespace kestrun::rules
