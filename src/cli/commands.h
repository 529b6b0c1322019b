// kestrunctl: Kestrun's core from a terminal.
//
// runKestrunctl takes the arguments after the program name and writes to the
// given streams, so the commands can be tested without a process.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace kestrun::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCompileFailed = 3;  // the rules do not fit in a program
inline constexpr int kExitShadowed = 4;       // check: some switched-on rule is shadowed
// apply: the driver went away after a program request went out and before it
// answered, so the new rules may be in force or not (status FILE tells)
inline constexpr int kExitAnswerLost = 5;
inline constexpr int kExitInterrupted = 130;  // SIGINT (Ctrl-C), as a shell counts it (128 + 2)

int runKestrunctl(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace kestrun::cli
