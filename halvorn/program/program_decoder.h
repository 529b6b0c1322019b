// Strict decoding of a program request (the input of control code 0x228034).
//
// decodeProgramRequest is a pure function over the request bytes: it reads
// nothing outside the span, allocates at most a few records per byte of input,
// and either returns the whole program, every reference checked and resolved,
// or a one-line reason. It never accepts a program in part. The checks are
// listed in docs/driver.md; the layout is docs/formats.md. Safe to call from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "halvorn/program/program.h"
#include "halvorn/program/status.h"

namespace halvorn {

// The largest request: the prefix and a program with a full unit area.
inline constexpr std::size_t kMaxRequestSize = 16 + 32 + 8 * 12496;

// The whole program, or why the request is refused (Corruption), without
// the table's name: "action 5 links to unknown node id 77".
Result<Program> decodeProgramRequest(std::span<const std::uint8_t> request);

// The table the request's prefix names, when its table id is one of the two;
// whether or not the rest decodes.
std::optional<Table> requestTable(std::span<const std::uint8_t> request);

// "rules-1" or "rules-2" when the prefix names the table, else "program
// request": the name a log line gives a request.
std::string requestName(std::span<const std::uint8_t> request);

}  // namespace halvorn
