// A rule file's bytes handed to the reader a few at a time, as a pipe or a
// slow disk may hand them: each read gives at most `piece` bytes, and the
// size left is never known beforehand.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rules/rule_file.h"

namespace kestrun::testing {

class PieceSource final : public rules::ByteSource {
  public:
    PieceSource(const std::vector<std::uint8_t>& bytes, std::size_t piece)
        : bytes_(bytes), piece_(piece) {}

    std::optional<std::size_t> read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min({out.size(), piece_, bytes_.size() - offset_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
        offset_ += n;
        return n;
    }
    std::optional<std::uint64_t> remaining() const override { return std::nullopt; }

  private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t piece_;
    std::size_t offset_ = 0;
};

}  // namespace kestrun::testing
