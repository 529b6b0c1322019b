// The digests of the programs in force, and of those a rule file compiles to.
//
// A driver with kFeatureProgramDigests answers 0x2240FC with a SHA-256 of
// each table's program request as it took it (docs/driver.md, "Program
// digests"); the same digest over the requests a rule set compiles to tells
// whether those are the rules in force, without the driver knowing the file.
//
// What is digested is the request in its canonical form: its bytes with the
// record ids, which depend on the id counters at the time of the compile
// and on nothing of the rules, replaced by the records' places. The header's
// idSnapshot is 0, each node's and action's id its place in its pool plus 1,
// a node's firstAction (with actionCount not 0) the place of the action it
// names plus 1, and a link action's targetNode that of its node plus 1. So a
// window's Apply, whose counters go on from its last compile, and kestrunctl
// apply, which starts them at 0, give the same digest for the same rules.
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
#include <vector>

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

// The canonical form of a program request (above), or nothing when its pools
// or a reference do not resolve within it. For requests as
// compiler::composeProgramRequest makes them.
std::optional<std::vector<std::uint8_t>> canonicalRequest(std::span<const std::uint8_t> request);
// The SHA-256 of the canonical form.
std::optional<Sha256Digest> requestDigest(std::span<const std::uint8_t> request);

// The driver's answer; nothing unless it is exactly 72 bytes with no bit
// but 0 and 1 in its first word and 0 in its second.
std::optional<ProgramDigests> decodeProgramDigests(std::span<const std::uint8_t> answer);

// The digests of the two requests an Apply of this rule set with these
// toggles sends (compileForApply, then composeProgramRequest as
// DriverDevice::sendProgram makes them), whatever the id counters hold (the
// compile draws from them, as an Apply's does). Nothing when a table does not
// fit in a program.
std::optional<ProgramDigests> digestsOfRules(const rules::RuleSet& rules,
                                             compiler::NotificationToggles toggles);

}  // namespace kestrun::driver
