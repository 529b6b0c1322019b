// halvornd: the substitute driver daemon, and its `simulate` client command.

#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "halvorn/backend.h"
#include "halvorn/conntrack_watcher.h"
#include "halvorn/log.h"
#include "halvorn/nft_backend.h"
#include "halvorn/nft_rules.h"
#include "halvorn/options.h"
#include "halvorn/privileges.h"
#include "halvorn/server.h"
#include "halvorn/simulate_command.h"

namespace {

constexpr int kExitUsage = 2;

// The id of a group that exists: a name from the group database, else the
// number of a group there. Nothing when the database has no such group.
std::optional<gid_t> groupId(const std::string& name) {
    // Asks the database, with a larger buffer for a group of many members.
    const auto lookUp = [](const auto& ask) -> std::optional<gid_t> {
        std::vector<char> buffer(16384);
        group entry{};
        group* found = nullptr;
        int rc = 0;
        while ((rc = ask(&entry, buffer, &found)) == ERANGE && buffer.size() < (1u << 24))
            buffer.resize(buffer.size() * 2);
        if (rc != 0 || found == nullptr) return std::nullopt;
        return found->gr_gid;
    };
    if (auto byName = lookUp([&](group* entry, std::vector<char>& buffer, group** found) {
            return ::getgrnam_r(name.c_str(), entry, buffer.data(), buffer.size(), found);
        }))
        return byName;
    unsigned long number = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (ec != std::errc() || end != name.data() + name.size() || number >= 0xFFFFFFFFul)
        return std::nullopt;
    return lookUp([&](group* entry, std::vector<char>& buffer, group** found) {
        return ::getgrgid_r(static_cast<gid_t>(number), entry, buffer.data(), buffer.size(), found);
    });
}

// A stop signal during start-up: nothing is served yet and nothing is half
// written, so start-up ends at once, whatever step it waits in. Only
// async-signal-safe calls here.
extern "C" void stopDuringStartUp(int signal) {
    static constexpr char kInt[] = "halvornd: stopping on SIGINT during start-up\n";
    static constexpr char kTerm[] = "halvornd: stopping on SIGTERM during start-up\n";
    if (signal == SIGINT) {
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kInt, sizeof kInt - 1);
    } else {
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kTerm, sizeof kTerm - 1);
    }
    ::_exit(0);
}

int serve(const halvorn::ServeOptions& options) {
    const halvorn::LogSink log = halvorn::stderrLog();
    ::signal(SIGPIPE, SIG_IGN);
    // Before anything that can wait: until the server starts its threads a
    // stop signal ends start-up (stopDuringStartUp). From then on every
    // thread has the stop signals blocked and this one waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    struct sigaction early {};
    early.sa_handler = stopDuringStartUp;
    sigemptyset(&early.sa_mask);
    ::sigaction(SIGINT, &early, nullptr);
    ::sigaction(SIGTERM, &early, nullptr);
    std::function<std::optional<std::string>()> dropPrivileges;

    halvorn::ServerConfig config;
    config.deviceDir =
        halvorn::resolveDeviceDir(options.deviceDir, std::getenv("HALVORN_DEVICE_DIR"));
    config.device.interfaceVersion = options.interfaceVersion;
    config.device.stateDir = options.stateDir;
    if (options.group) {
        config.group = groupId(*options.group);
        if (!config.group) {
            log("there is no group " + *options.group);
            return kExitUsage;
        }
    }

    std::unique_ptr<halvorn::Backend> backend;
    halvorn::NftBackend* nft = nullptr;
    std::unique_ptr<halvorn::ConntrackWatcher> watcher;
    if (options.backend == halvorn::BackendKind::Nft) {
        // Asked first: without it libnftables would print its own complaint.
        if (!halvorn::holdsNetAdmin()) {
            log("the nft backend needs CAP_NET_ADMIN; run it as root");
            return 1;
        }
        std::string error;
        auto nftBackend = halvorn::NftBackend::open(&error);
        if (!nftBackend) {
            log(error);
            return 1;
        }
        watcher = halvorn::ConntrackWatcher::open(log, &error);
        if (!watcher) {
            log(error);
            return 1;
        }
        nft = nftBackend.get();
        nftBackend->onRecords([log, w = watcher.get()](bool wanted) {
            if (!w->listen(wanted))
                log(std::string("warning: cannot ") + (wanted ? "join" : "leave") +
                    " the conntrack event group");
        });
        backend = std::move(nftBackend);
        // Once the socket is bound and before any thread exists: threads
        // inherit what this one keeps.
        dropPrivileges = [log]() -> std::optional<std::string> {
            if (auto failure = halvorn::keepOnlyNetAdmin())
                return "cannot drop privileges: " + *failure;
            log("kept CAP_NET_ADMIN and dropped every other privilege");
            return std::nullopt;
        };
    } else {
        backend = std::make_unique<halvorn::SimBackend>();
    }
    // The last step before the server's threads start, which inherit the mask.
    config.beforeServing = [stopSignals, dropPrivileges]() -> std::optional<std::string> {
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        return dropPrivileges ? dropPrivileges() : std::nullopt;
    };

    halvorn::Server server(config, std::move(backend), log);
    const halvorn::StartResult started = server.start();
    if (started.status != halvorn::StartStatus::Serving) {
        log(started.message);
        return 1;
    }
    if (watcher) {
        std::string error;
        // What a real connection does is what a simulated one would: the
        // same interpreter produces its records.
        const bool watching = watcher->start(
            [&server](const halvorn::Connection& connection) {
                server.device().simulate(connection);
            },
            &error);
        if (!watching) {
            log(error);
            server.stop();
            return 1;
        }
    }
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    log(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    if (watcher) watcher->stop();
    server.stop();
    if (nft != nullptr && options.flushOnExit) {
        if (const auto error = nft->removeTable()) {
            log("warning: cannot remove the nft table: " + *error);
        } else {
            log("removed the nft table inet " + std::string(halvorn::kNftTable));
        }
    }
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
