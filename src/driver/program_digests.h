// The digests of the programs in force, and of those a rule file compiles to.
//
// A driver with kFeatureProgramDigests answers 0x2240FC with the SHA-256 of
// each table's program request as it took it (docs/driver.md, "query
// digests"); the same digest over the requests a rule set compiles to tells
// whether those are the rules in force, without the driver knowing the file.
//
//   0   u32       tables that hold a program: bit 0 rules-1, bit 1 rules-2
//   4   u32       0
//   8   32 bytes  SHA-256 of rules-1's request (zero when it holds none)
//   40  32 bytes  SHA-256 of rules-2's request
//
// Plain functions of their arguments; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/sha256.h"
#include "compiler/rule_compiler.h"
#include "rules/rule_set.h"

namespace kestrun::driver {

inline constexpr std::size_t kDigestsAnswerSize = 8 + 2 * kSha256Size;

struct ProgramDigests {
    // Nothing for a table that holds no program.
    std::optional<Sha256Digest> rules1;
    std::optional<Sha256Digest> rules2;

    friend bool operator==(const ProgramDigests&, const ProgramDigests&) = default;
};

// The driver's answer; nothing unless it is exactly 72 bytes with no bit
// but 0 and 1 in its first word and 0 in its second.
std::optional<ProgramDigests> decodeProgramDigests(std::span<const std::uint8_t> answer);

// The digests of the two requests an Apply of this rule set with these
// toggles sends (compileForApply, then composeProgramRequest as
// DriverDevice::sendProgram makes them), with the id counters as they
// stand, which the compile draws from as an Apply's does: kestrunctl starts
// them at 0 for both. Nothing when a table does not fit in a program.
std::optional<ProgramDigests> digestsOfRules(const rules::RuleSet& rules,
                                             compiler::NotificationToggles toggles);

}  // namespace kestrun::driver
