// `halvornd simulate`: asks a running halvornd to run one connection through
// its programs and prints the one-line answer.
#pragma once

#include <filesystem>
#include <ostream>

#include "halvorn/service/options.h"

namespace halvorn {

// The daemon must run as root or as this process's user (SO_PEERCRED), as
// the client's channel requires; any other is not talked to.
// Exit status: 0 answered (the line is on `out`), 1 no daemon, a daemon of
// another user, or the request was refused (one line on `err`).
int runSimulateCommand(const std::filesystem::path& socket, const Connection& connection,
                       std::ostream& out, std::ostream& err);

}  // namespace halvorn
