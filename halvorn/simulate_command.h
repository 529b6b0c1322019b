// `halvornd simulate`: asks a running halvornd to run one connection through
// its programs and prints the one-line answer.
#pragma once

#include <filesystem>
#include <ostream>

#include "halvorn/options.h"

namespace halvorn {

// Exit status: 0 answered (the line is on `out`), 1 no daemon or the request
// was refused (one line on `err`).
int runSimulateCommand(const std::filesystem::path& socket, const Connection& connection,
                       std::ostream& out, std::ostream& err);

}  // namespace halvorn
