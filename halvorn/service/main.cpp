// halvornd: the substitute driver daemon, its `simulate` client command, and
// `take-down`, which takes the nft backend's tables out of the kernel.

#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/errno_text.h"
#include "halvorn/device/backend.h"
#include "halvorn/device/log.h"
#include "halvorn/kernel/counts_table.h"
#include "halvorn/kernel/nflog_watcher.h"
#include "halvorn/kernel/nft_backend.h"
#include "halvorn/kernel/nft_monitor.h"
#include "halvorn/kernel/nft_netlink.h"
#include "halvorn/kernel/nft_rules.h"
#include "halvorn/kernel/watch_rules.h"
#include "halvorn/program/status.h"
#include "halvorn/service/netns_lock.h"
#include "halvorn/service/options.h"
#include "halvorn/service/privileges.h"
#include "halvorn/service/simulate_command.h"
#include "halvorn/wire/server.h"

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
    // Without the handler a stop signal still ends start-up, unannounced.
    if (::sigaction(SIGINT, &early, nullptr) != 0 || ::sigaction(SIGTERM, &early, nullptr) != 0)
        log(kestrun::withErrno("warning: cannot catch the stop signals during start-up", errno));
    std::function<halvorn::Status()> dropPrivileges;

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

    // Held until serve() returns, after a --flush-on-exit removal too.
    std::optional<halvorn::NetnsLock> netnsLock;
    std::unique_ptr<halvorn::Backend> backend;
    halvorn::NftBackend* nft = nullptr;
    std::unique_ptr<halvorn::NflogWatcher> watcher;
    std::unique_ptr<halvorn::WatchTable> watch;
    std::unique_ptr<halvorn::NftMonitor> monitor;
    std::unique_ptr<halvorn::CountsTable> counts;
    if (options.backend == halvorn::BackendKind::Nft) {
        // Asked first: without it the kernel's first refusal would say less.
        if (!halvorn::holdsNetAdmin()) {
            log("the nft backend needs CAP_NET_ADMIN; run it as root");
            return 1;
        }
        // Before the tables are touched: opening them empties another
        // daemon's.
        halvorn::Result<halvorn::NetnsLock> locked = halvorn::NetnsLock::take(log);
        if (!locked.ok()) {
            log(locked.status().message() +
                (locked.status().code() == halvorn::Status::Code::InUse ? "; not starting" : ""));
            return 1;
        }
        netnsLock = locked.take();
        halvorn::Result<std::unique_ptr<halvorn::NftBackend>> opened =
            halvorn::NftBackend::open({*options.stateDir, log});
        if (!opened.ok()) {
            log(opened.status().message());
            return 1;
        }
        std::unique_ptr<halvorn::NftBackend> nftBackend = opened.take();
        const std::uint16_t logGroup = options.logGroup.value_or(halvorn::kDefaultLogGroup);
        halvorn::Result<std::unique_ptr<halvorn::NflogWatcher>> watching =
            halvorn::NflogWatcher::open(logGroup, log);
        if (!watching.ok()) {
            log(watching.status().message());
            return 1;
        }
        watcher = watching.take();
        halvorn::Result<std::unique_ptr<halvorn::NftNetlink>> watchSocket =
            halvorn::NftNetlink::open();
        if (!watchSocket.ok()) {
            log("the kernel refused nftables: " + watchSocket.status().message());
            return 1;
        }
        watch = std::make_unique<halvorn::WatchTable>(watchSocket.take(), logGroup);
        nft = nftBackend.get();
        nftBackend->onInstalled(
            [w = watch.get()](halvorn::Table table,
                              const std::shared_ptr<const halvorn::Program>& program) {
                return w->installed(table, program);
            });
        nftBackend->onPutBack([w = watch.get()]() { return w->reassert(); });
        // Connections counted by port, for `kestrunctl status`: a kernel
        // that cannot count them leaves the rest as it is.
        if (halvorn::Result<std::unique_ptr<halvorn::NftNetlink>> countsSocket =
                halvorn::NftNetlink::open();
            countsSocket.ok()) {
            counts = std::make_unique<halvorn::CountsTable>(countsSocket.take());
            if (const halvorn::Status made = counts->replace(); !made.ok()) {
                log("warning: connections will not be counted: " + made.message());
                counts.reset();
            }
        } else {
            log("warning: connections will not be counted: " + countsSocket.status().message());
        }
        nftBackend->countWith(counts.get());
        // What the kernel holds is what halvornd says: it learns of every
        // change another program makes to its tables.
        halvorn::Result<std::unique_ptr<halvorn::NftMonitor>> monitoring =
            halvorn::NftMonitor::open();
        if (!monitoring.ok()) {
            log("the kernel refused the ruleset watch: " + monitoring.status().message());
            return 1;
        }
        monitor = monitoring.take();
        nftBackend->consult(monitor.get());
        backend = std::move(nftBackend);
        // Once the socket is bound and before any thread exists: threads
        // inherit what this one keeps.
        dropPrivileges = [log]() -> halvorn::Status {
            if (const halvorn::Status kept = halvorn::keepOnlyNetAdmin(); !kept.ok())
                return halvorn::Status::Refused("cannot drop privileges: " + kept.message());
            log("kept CAP_NET_ADMIN and dropped every other privilege");
            return halvorn::Status::OK();
        };
    } else {
        backend = std::make_unique<halvorn::SimBackend>();
    }
    // The last step before the server's threads start, which inherit the mask.
    config.beforeServing = [log, stopSignals, dropPrivileges]() -> halvorn::Status {
        // Should the mask not take, a stop signal that reaches another
        // thread ends the daemon without its orderly stop.
        if (const int rc = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); rc != 0)
            log(kestrun::withErrno("warning: cannot block the stop signals", rc));
        return dropPrivileges ? dropPrivileges() : halvorn::Status::OK();
    };

    halvorn::Server server(config, std::move(backend), log);
    if (const halvorn::Status started = server.start(); !started.ok()) {
        log(started.message());
        return 1;
    }
    if (watcher) {
        // What a real connection does is what a simulated one would: the
        // same interpreter produces its records.
        const halvorn::Status watching = watcher->start(
            [&server](const halvorn::Connection& connection) {
                server.device().simulate(connection);
            },
            // At most one call every few seconds, with the connections missed
            // since the last one.
            [log](std::uint64_t connections) {
                log("missed the alerts of " + std::to_string(connections) +
                    " connections: their log messages came faster than they were read");
            },
            // The connections missed, after each read of the socket, to every
            // open stream handle: the alert of their window ends with them.
            [&server](std::uint64_t connections) {
                server.device().streams().addMissedAll(connections);
            });
        if (!watching.ok()) {
            log(watching.message());
            server.stop();
            return 1;
        }
    }
    if (monitor) {
        const halvorn::Status watching = monitor->start(
            [&server, nft](const halvorn::Incident& incident) {
                server.device().withBackend([&](halvorn::Backend&) { nft->putBack(incident); });
            },
            [&server, nft]() {
                server.device().withBackend([&](halvorn::Backend&) { nft->idle(); });
            },
            [nft](std::uint32_t generation) { return nft->ownGeneration(generation); });
        if (!watching.ok()) {
            log(watching.message());
            if (watcher) watcher->stop();
            server.stop();
            return 1;
        }
    }
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    if (monitor) monitor->stop();
    log(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    if (watcher) watcher->stop();
    server.stop();
    if (nft != nullptr && options.flushOnExit) {
        if (const halvorn::Status removed = nft->removeTable(); !removed.ok()) {
            log("warning: cannot remove the nft table: " + removed.message());
        } else {
            log("removed the nft table inet " + std::string(halvorn::kNftTable));
        }
        if (const halvorn::Status removed = watch->remove(); !removed.ok())
            log("warning: cannot remove the nft table inet " + std::string(halvorn::kWatchTable) +
                ": " + removed.message());
        if (counts) {
            if (const halvorn::Status removed = counts->remove(); !removed.ok())
                log("warning: cannot remove the nft table inet " +
                    std::string(halvorn::kCountsTable) + ": " + removed.message());
        }
    }
    return 0;
}

// The nft tables out of the kernel, with the lock held so that no daemon
// serves them meanwhile.
int takeDown(const halvorn::TakeDownOptions& options) {
    const halvorn::LogSink log = halvorn::stderrLog();
    if (!halvorn::holdsNetAdmin()) {
        log("take-down needs CAP_NET_ADMIN; run it as root");
        return 1;
    }
    halvorn::Result<halvorn::NetnsLock> lock = halvorn::NetnsLock::take(log);
    if (!lock.ok()) {
        log(lock.status().message() + (lock.status().code() == halvorn::Status::Code::InUse
                                           ? "; stop it before taking them down"
                                           : ""));
        return 1;
    }
    if (const halvorn::Status done = halvorn::takeDownNft(options.stateDir, log); !done.ok()) {
        log(done.message());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const halvorn::Result<halvorn::CommandLine> parsed = halvorn::parseCommandLine(args);
    if (!parsed.ok()) {
        std::cerr << "halvornd: " << parsed.status().message() << "\n";
        return kExitUsage;
    }
    const halvorn::CommandLine& line = parsed.value();
    switch (line.kind) {
        case halvorn::CommandLine::Kind::Help:
            std::cout << halvorn::usageText();
            return 0;
        case halvorn::CommandLine::Kind::Simulate: {
            ::signal(SIGPIPE, SIG_IGN);
            const std::filesystem::path dir = halvorn::resolveDeviceDir(
                line.simulate.deviceDir, std::getenv("HALVORN_DEVICE_DIR"));
            return halvorn::runSimulateCommand(dir / halvorn::kSocketName, line.simulate.connection,
                                               std::cout, std::cerr);
        }
        case halvorn::CommandLine::Kind::TakeDown:
            return takeDown(line.takeDown);
        case halvorn::CommandLine::Kind::Serve:
            return serve(line.serve);
    }
    return kExitUsage;
}
