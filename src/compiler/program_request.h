// The program request: what the client hands the driver to put one table's
// program in force (the input of control code 0x228034).
//
//   0   u32  table id      1010104 for table 1, 1110105 for table 2
//   4   u32  0xFFFFFFFF
//   8   u32  program size  32 + 8 * usedUnits of the packed program
//   12  u32  0
//   16  the program, in portable form and packed
//
// Composing it copies the caller's program into the request, converts the copy
// to portable form, checks that every reference of it would resolve back to
// linked form, and packs it. The caller's program is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "compiler/rule_program.h"

namespace kestrun::compiler {

inline constexpr std::uint32_t kTable1RequestId = 1010104;  // 0x000F69B8, "rules-1"
inline constexpr std::uint32_t kTable2RequestId = 1110105;  // 0x0010F059, "rules-2"
inline constexpr std::uint32_t kRequestMarker = 0xFFFFFFFF;
inline constexpr std::size_t kRequestPrefixSize = 16;

namespace request_layout {
inline constexpr std::size_t kTableId = 0;      // u32
inline constexpr std::size_t kMarker = 4;       // u32, kRequestMarker
inline constexpr std::size_t kProgramSize = 8;  // u32
inline constexpr std::size_t kReserved = 12;    // u32, 0
inline constexpr std::size_t kProgram = 16;
}  // namespace request_layout

std::uint32_t requestTableId(Table table);

// The exact request bytes for a program in linked form, or nothing when the
// program cannot be converted or packed (it is not in linked form, a reference
// does not resolve, a blob does not fit its pool). The caller's program is
// unchanged either way, and so is the table's id counter.
std::optional<std::vector<std::uint8_t>> composeProgramRequest(RuleProgram program, Table table);

}  // namespace kestrun::compiler
