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

#include "halvorn/program.h"

namespace halvorn {

// The largest request: the prefix and a program with a full unit area.
inline constexpr std::size_t kMaxRequestSize = 16 + 32 + 8 * 12496;

class DecodeResult {
  public:
    static DecodeResult accepted(Program program) {
        DecodeResult result;
        result.table_ = program.table;
        result.program_ = std::move(program);
        return result;
    }
    static DecodeResult refused(std::optional<Table> table, std::string reason) {
        DecodeResult result;
        result.table_ = table;
        result.reason_ = std::move(reason);
        return result;
    }

    bool ok() const { return program_.has_value(); }
    // The table named by the prefix, when the table id was one of the two.
    std::optional<Table> table() const { return table_; }
    // Only when ok().
    const Program& program() const { return *program_; }
    Program takeProgram() { return std::move(*program_); }
    // Only when !ok(): why, without the table's name ("action 5 links to
    // unknown node id 77").
    const std::string& reason() const { return reason_; }

  private:
    DecodeResult() = default;
    std::optional<Table> table_;
    std::optional<Program> program_;
    std::string reason_;
};

DecodeResult decodeProgramRequest(std::span<const std::uint8_t> request);

// "rules-1" or "rules-2" when the table is known, else "program request": the
// name a log line gives a request.
std::string requestName(const DecodeResult& result);

}  // namespace halvorn
