// kestrunctl run in the test's own process: its exit code and what it wrote
// to standard output and standard error.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

namespace kestrun::testing {

struct CommandResult {
    int code;
    std::string out;
    std::string err;
};

inline CommandResult run(std::vector<std::string> args) {
    std::vector<std::string_view> views(args.begin(), args.end());
    std::ostringstream out, err;
    const int code = cli::runKestrunctl(views, out, err);
    return {code, out.str(), err.str()};
}

// `head` with `tail` after it.
inline std::vector<std::string> withArgs(std::vector<std::string> head,
                                         const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace kestrun::testing
