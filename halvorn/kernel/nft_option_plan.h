// The plan of a program whose rules carry options (docs/driver.md, "Rule
// options"): source matches, interface matches, taken checks, or a
// translation that keeps the client's address.
//
// Where such a program sends a connection depends on more than its port, so
// its maps cannot hold it. Instead each way a connection can meet the
// program's matches (its family, which of the named interfaces it is on, or
// none, and which rows of source networks take it) is planned on its own,
// as planDirection() plans a program, and each span of that plan becomes an
// explicit rule whose conditions say which connections meet the matches that
// way: an IPv4 connection on "eth1" from within none of the rows is one
// case, the same from within the first row another. The cases never overlap,
// so neither do the rules, and their order does not matter. An outgoing
// connection meets no source match (its source is this computer's own
// address, as the interpreter takes it), so its cases name interfaces only.
//
// Kestrun's programs of this kind are small, so the cases are few; a program
// whose cases or rules pass the bounds below is refused, never put in force
// in part. Programs without options never come here: they are planned into
// maps exactly as before. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/kernel/nft_rules.h"
#include "halvorn/program/interpreter.h"
#include "halvorn/program/program.h"

namespace halvorn {

// The most rows of source networks one family of a program may hold, and the
// most explicit rules one direction may take.
inline constexpr std::size_t kMaxSourceRows = 6;
inline constexpr std::size_t kMaxOptionRules = 4096;

// Whether the program holds a match action, a taken check or a translation
// that keeps the client's address.
bool hasRuleOptions(const Program& program);

// Why the program cannot be planned as explicit rules, in words for the log
// ("...: action 9 ..."), or nothing when it can.
std::optional<std::string> unplannedReason(const Program& program);

// The explicit rules of one direction (empty when unplannedReason() says why not).
std::vector<OptionRule> optionRules(const Program& program, Direction direction);

// Where the rules of the connection's direction send it, its source as
// sourceOf() gives it; for the tests, which hold it to the interpreter.
std::optional<Landing> landingOf(const std::vector<OptionRule>& rules,
                                 const Connection& connection);

}  // namespace halvorn
