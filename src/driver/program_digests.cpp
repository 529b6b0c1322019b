#include "driver/program_digests.h"

#include <algorithm>

#include "common/le_bytes.h"
#include "compiler/program_request.h"
#include "driver/apply.h"

namespace kestrun::driver {

namespace {

constexpr std::uint32_t kRules1Held = 1u << 0;
constexpr std::uint32_t kRules2Held = 1u << 1;
constexpr std::size_t kRules1Digest = 8;
constexpr std::size_t kRules2Digest = kRules1Digest + kSha256Size;

std::optional<Sha256Digest> digestAt(std::span<const std::uint8_t> answer, std::size_t at,
                                     bool held) {
    if (!held) return std::nullopt;
    Sha256Digest digest{};
    std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(at), kSha256Size, digest.begin());
    return digest;
}

}  // namespace

std::optional<ProgramDigests> decodeProgramDigests(std::span<const std::uint8_t> answer) {
    if (answer.size() != kDigestsAnswerSize) return std::nullopt;
    const std::uint32_t held = le::getU32(answer.data());
    if ((held & ~(kRules1Held | kRules2Held)) != 0 || le::getU32(answer.data() + 4) != 0)
        return std::nullopt;
    return ProgramDigests{digestAt(answer, kRules1Digest, (held & kRules1Held) != 0),
                          digestAt(answer, kRules2Digest, (held & kRules2Held) != 0)};
}

std::optional<ProgramDigests> digestsOfRules(const rules::RuleSet& rules,
                                             compiler::NotificationToggles toggles) {
    CompiledTables tables;
    if (compileForApply(rules, toggles, tables) != ApplyResult::Applied) return std::nullopt;
    const auto rules1 = compiler::composeProgramRequest(tables.tcp.program, compiler::Table::Tcp);
    const auto rules2 = compiler::composeProgramRequest(tables.udp.program, compiler::Table::Udp);
    if (!rules1 || !rules2) return std::nullopt;
    return ProgramDigests{Sha256::of(*rules1), Sha256::of(*rules2)};
}

}  // namespace kestrun::driver
