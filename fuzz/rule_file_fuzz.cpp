// Fuzz target: the rule-file reader.
//
// The input is a rule file. The first byte (when there is one) chooses how
// the reader is fed: all at once from memory, or through a source that hands
// out pieces of sizes taken from that byte, fails on demand, or hides its
// size. Whatever arrives, the reader must end, and a file it accepts must be
// exactly its header and whole records: encoding the rules it read gives the
// input back, with the header's count set to the number of records. A
// version-9 or version-10 file it accepts encodes back to exactly itself,
// address and options sections and all.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "common/le_bytes.h"
#include "rules/rule_file.h"

namespace {

using namespace kestrun::rules;

class PieceSource final : public ByteSource {
  public:
    PieceSource(std::span<const std::uint8_t> bytes, std::uint8_t shape)
        : bytes_(bytes),
          piece_(1 + (shape & 0x1F)),
          failAfter_(shape & 0x20),
          sized_((shape & 0x40) != 0) {}

    std::optional<std::size_t> read(std::span<std::uint8_t> out) override {
        if (failAfter_ != 0 && reads_++ == 3) {
            failed_ = true;
            return std::nullopt;
        }
        const std::size_t n = std::min({out.size(), bytes_.size(), piece_});
        std::copy_n(bytes_.begin(), n, out.begin());
        bytes_ = bytes_.subspan(n);
        return n;
    }
    bool failed() const { return failed_; }
    std::optional<std::uint64_t> remaining() const override {
        if (!sized_) return std::nullopt;
        return bytes_.size();
    }

  private:
    std::span<const std::uint8_t> bytes_;
    const std::size_t piece_;
    const int failAfter_;
    const bool sized_;
    int reads_ = 0;
    bool failed_ = false;
};

void checkAccepted(std::span<const std::uint8_t> file, const LoadedRules& loaded) {
    using namespace rule_file_layout;
    // Versions 9 and 10 hold their exact count and their sections: they
    // encode back to themselves. Version 10 is written only for options,
    // version 9 only for addresses without them.
    const std::uint32_t version =
        file.size() >= kHeaderSize ? kestrun::le::getU32(file.data() + kVersionOffset) : 0;
    if (version == kFormatVersionWithAddresses || version == kFormatVersionWithOptions) {
        if (loaded.rules.hasOptions() != (version == kFormatVersionWithOptions)) std::abort();
        if (version == kFormatVersionWithAddresses && !loaded.rules.hasAddresses()) std::abort();
        for (std::size_t p = 0; p < loaded.rules.size(); ++p) {
            if (!ruleOptionsRefusal(loaded.rules.optionsAt(p)).empty()) std::abort();
        }
        const std::vector<std::uint8_t> again = encodeRuleFile(loaded.rules);
        if (!std::equal(again.begin(), again.end(), file.begin(), file.end())) std::abort();
        return;
    }
    if (file.size() < kHeaderSize || (file.size() - kHeaderSize) % kRecordSize != 0) std::abort();
    if (loaded.rules.size() != (file.size() - kHeaderSize) / kRecordSize) std::abort();
    if (loaded.rules.hasAddresses() || loaded.rules.hasOptions()) std::abort();
    std::vector<std::uint8_t> expected(file.begin(), file.end());
    kestrun::le::putU32(expected.data() + kCountOffset,
                        static_cast<std::uint32_t>(loaded.rules.size()));
    if (encodeRuleFile(loaded.rules) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t shape = data[0];
    const std::span<const std::uint8_t> file(data + 1, size - 1);

    LoadedRules whole;
    const LoadResult wholeResult = decodeRuleFile(file, whole);
    if (wholeResult == LoadResult::Ok) checkAccepted(file, whole);

    // Fed in pieces, the same bytes read the same, unless the source fails
    // (a failure is refused, as ReadFailed, or as NotARuleFile in the header).
    PieceSource source(file, shape);
    LoadedRules pieces;
    const LoadResult pieceResult = readRuleFile(source, pieces);
    if (pieceResult == LoadResult::Ok) {
        checkAccepted(file, pieces);
        if (wholeResult != LoadResult::Ok || !(pieces.rules == whole.rules) ||
            pieces.nextRuleId != whole.nextRuleId) {
            std::abort();
        }
    } else if (source.failed() ? pieceResult != LoadResult::ReadFailed &&
                                     pieceResult != LoadResult::NotARuleFile
                               : pieceResult != wholeResult) {
        std::abort();
    }
    return 0;
}
