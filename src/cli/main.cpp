/*
 * Arms the Ctrl-C handling before any other work, then returns what runKestrunctl makes of the
 * arguments.
 */
#include <iostream>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/interrupt.h"

int main(int argc, char** argv) {
    kestrun::cli::endOnInterrupt();
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return kestrun::cli::runKestrunctl(args, std::cout, std::cerr);
}
