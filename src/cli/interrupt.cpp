#include "cli/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include "cli/commands.h"

namespace kestrun::cli {

namespace {

// Only async-signal-safe calls here: the output already written stays, and
// nothing else is flushed.
void endInterrupted(int) { ::_exit(kExitInterrupted); }

}  // namespace

void endOnInterrupt() {
    struct sigaction action {};
    action.sa_handler = endInterrupted;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}

}  // namespace kestrun::cli
