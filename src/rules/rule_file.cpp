#include "rules/rule_file.h"

#include <algorithm>
#include <array>
#include <new>

#include "common/le_bytes.h"

namespace kestrun::rules {

using namespace rule_file_layout;

std::optional<Message> messageFor(WriteResult result) {
    switch (result) {
        case WriteResult::Ok:
            return std::nullopt;
        case WriteResult::OpenFailed:
            return messages::kUnableToOpenFileForWriting;
        case WriteResult::WriteFailed:
            return messages::kUnableToWriteToFile;
    }
    return std::nullopt;
}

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
            return "the file holds more rules than Kestrun reads (at most 10000000)";
        case LoadResult::OutOfMemory:
            return "not enough memory to read the file";
    }
    return "unknown result";
}

std::vector<std::uint8_t> encodeRuleFile(const RuleSet& rules) {
    std::vector<std::uint8_t> bytes(kHeaderSize + kRecordSize * rules.size());
    le::putU32(bytes.data() + kMagicOffset, kFileMagic);
    le::putU32(bytes.data() + kVersionOffset, kFormatVersion);
    le::putU32(bytes.data() + kCountOffset, static_cast<std::uint32_t>(rules.size()));
    std::size_t offset = kHeaderSize;
    for (const ForwardingRule& rule : rules) {
        encodeRule(rule, std::span<std::uint8_t, kRecordSize>(bytes.data() + offset, kRecordSize));
        offset += kRecordSize;
    }
    return bytes;
}

namespace {

// Reads until out is full or the source ends; nothing when a read fails.
std::optional<std::size_t> readUpTo(ByteSource& source, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        std::optional<std::size_t> n = source.read(out.subspan(got));
        if (!n) return std::nullopt;
        if (*n == 0) break;
        got += std::min(*n, out.size() - got);
    }
    return got;
}

// Without a known size, the hint may still reserve this many records.
inline constexpr std::size_t kUnsizedReserveLimit = 4096;

class SpanSource final : public ByteSource {
  public:
    explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::optional<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t n = std::min(out.size(), bytes_.size());
        std::copy_n(bytes_.begin(), n, out.begin());
        bytes_ = bytes_.subspan(n);
        return n;
    }
    std::optional<std::uint64_t> remaining() const override { return bytes_.size(); }

  private:
    std::span<const std::uint8_t> bytes_;
};

// Reads the header and the records; see readRuleFile.
LoadResult readRecords(ByteSource& source, LoadedRules& loaded) {
    std::array<std::uint8_t, kHeaderSize> header{};
    std::optional<std::size_t> got = readUpTo(source, header);
    if (!got || *got < kHeaderSize) return LoadResult::NotARuleFile;
    if (le::getU32(header.data() + kMagicOffset) != kFileMagic ||
        le::getU32(header.data() + kVersionOffset) != kFormatVersion) {
        return LoadResult::NotARuleFile;
    }

    // A count or a size beyond the limit is refused before anything is
    // reserved or read.
    const std::uint32_t ruleCount = le::getU32(header.data() + kCountOffset);
    if (ruleCount > kMaxRuleCount) return LoadResult::TooManyRules;
    std::size_t hint = ruleCount;
    if (std::optional<std::uint64_t> left = source.remaining()) {
        if (*left / kRecordSize > kMaxRuleCount) return LoadResult::TooManyRules;
        hint = static_cast<std::size_t>(std::min<std::uint64_t>(hint, *left / kRecordSize));
    } else {
        hint = std::min(hint, kUnsizedReserveLimit);
    }

    LoadedRules result;
    result.rules.reserve(hint);
    std::uint32_t largestId = 0;

    // Records are taken in chunks; a chunk that ends inside a record carries the
    // partial record over to the next one.
    std::array<std::uint8_t, kRecordSize * 1024> chunk{};
    std::size_t carried = 0;
    for (;;) {
        std::optional<std::size_t> n = source.read(std::span(chunk).subspan(carried));
        if (!n) return LoadResult::ReadFailed;
        if (*n == 0) break;
        std::size_t filled = carried + std::min(*n, chunk.size() - carried);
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
        std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(whole), carried, chunk.begin());
    }
    if (carried != 0) return LoadResult::Truncated;

    result.nextRuleId = largestId + 1;
    loaded = std::move(result);
    return LoadResult::Ok;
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
    SpanSource source(bytes);
    return readRuleFile(source, loaded);
}

}  // namespace kestrun::rules
