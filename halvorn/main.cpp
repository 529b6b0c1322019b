// halvornd: the substitute driver daemon, and its `simulate` client command.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "halvorn/backend.h"
#include "halvorn/log.h"
#include "halvorn/options.h"
#include "halvorn/server.h"
#include "halvorn/simulate_command.h"

namespace {

constexpr int kExitUsage = 2;

int serve(const halvorn::ServeOptions& options) {
    const halvorn::LogSink log = halvorn::stderrLog();
    ::signal(SIGPIPE, SIG_IGN);
    // Every thread starts with the stop signals blocked; this one waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    halvorn::ServerConfig config;
    config.deviceDir =
        halvorn::resolveDeviceDir(options.deviceDir, std::getenv("HALVORN_DEVICE_DIR"));
    config.device.interfaceVersion = options.interfaceVersion;
    config.device.stateDir = options.stateDir;
    halvorn::Server server(config, std::make_unique<halvorn::SimBackend>(), log);
    const halvorn::StartResult started = server.start();
    if (started.status != halvorn::StartStatus::Serving) {
        log(started.message);
        return 1;
    }
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    log(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const halvorn::CommandLine line = halvorn::parseCommandLine(args);
    switch (line.kind) {
        case halvorn::CommandLine::Kind::Help:
            std::cout << halvorn::usageText();
            return 0;
        case halvorn::CommandLine::Kind::Error:
            std::cerr << "halvornd: " << line.error << "\n";
            return kExitUsage;
        case halvorn::CommandLine::Kind::Simulate: {
            ::signal(SIGPIPE, SIG_IGN);
            const std::filesystem::path dir = halvorn::resolveDeviceDir(
                line.simulate.deviceDir, std::getenv("HALVORN_DEVICE_DIR"));
            return halvorn::runSimulateCommand(dir / halvorn::kSocketName, line.simulate.connection,
                                               std::cout, std::cerr);
        }
        case halvorn::CommandLine::Kind::Serve:
            return serve(line.serve);
    }
    return kExitUsage;
}
