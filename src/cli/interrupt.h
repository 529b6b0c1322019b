// Ctrl-C in kestrunctl.
//
// SIGINT ends the program at once with exit code 130, wherever it waits: on
// the driver's socket, on a file. This holds whatever the program inherited:
// a SIGINT ignored (as a shell leaves it for a command run in the background
// of a script) or blocked is taken back. apply --watch holds SIGINT back once
// its monitor starts (StopSignals, cli/watch.h), and then ends with 0.
#pragma once

namespace kestrun::cli {

// Installs the handler and lets SIGINT through on this thread. Called once,
// by main, before any thread starts.
void endOnInterrupt();

}  // namespace kestrun::cli
