#include "halvorn/service/netns_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "common/errno_text.h"

namespace halvorn {
namespace {

// Connections a refused daemon or take-down leaves in the holder's backlog
// before the next one finds it full; each holds a little of the kernel's
// memory until the holder ends.
constexpr int kBacklog = 128;
// A holder that has just bound the name listens a moment later, and one that
// has just ended leaves the name free a moment later: a few tries, apart.
constexpr int kAttempts = 5;
constexpr auto kRetryPause = std::chrono::milliseconds(20);

const std::string kShownName = "@" + std::string(kNetnsLockName);

// The abstract address: a NUL, then the name, with no terminator.
socklen_t lockAddress(sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, kNetnsLockName.data(), kNetnsLockName.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + kNetnsLockName.size());
}

std::string systemError(int error) { return kestrun::errnoText(error); }

// What a connection to the name says of its holder.
struct Probe {
    enum class Outcome {
        Credentials,  // `cred` is the holder's
        Full,         // the holder's backlog takes no more connections
        NoListener,   // nothing listens there (gone, or not listening yet)
        Failed,       // `error`
    };
    Outcome outcome = Outcome::Failed;
    ucred cred{};
    int error = 0;
};

// Never waits: a local connection is made, or refused, within connect().
Probe probeHolder() {
    Probe probe;
    const kestrun::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        probe.error = errno;
        return probe;
    }
    sockaddr_un address;
    const socklen_t size = lockAddress(address);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) == 0) {
        socklen_t length = sizeof probe.cred;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &probe.cred, &length) == 0) {
            probe.outcome = Probe::Outcome::Credentials;
        } else {
            probe.error = errno;
        }
    } else if (errno == EAGAIN) {
        probe.outcome = Probe::Outcome::Full;
    } else if (errno == ECONNREFUSED) {
        probe.outcome = Probe::Outcome::NoListener;
    } else {
        probe.error = errno;
    }
    return probe;
}

// A pid of 0: the holder is in a pid namespace this process cannot see into.
Status heldByHalvornd(pid_t pid) {
    return Status::InUse("another halvornd" +
                         (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()) +
                         " serves this network namespace's nft tables");
}

}  // namespace

Result<NetnsLock> NetnsLock::take(const LogSink& log) {
    const std::string unchecked =
        "; going on without the check that keeps this network namespace to one halvornd";
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
        kestrun::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd)
            return Status::IoError("cannot make the socket " + kShownName + ": " +
                                   systemError(errno));
        sockaddr_un address;
        const socklen_t size = lockAddress(address);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) == 0) {
            if (::listen(fd.get(), kBacklog) != 0)
                return Status::IoError("cannot listen on " + kShownName + ": " +
                                       systemError(errno));
            return NetnsLock(std::move(fd));
        }
        const int error = errno;
        fd.reset();
        if (error != EADDRINUSE)
            return Status::IoError("cannot bind " + kShownName + ": " + systemError(error));

        const Probe probe = probeHolder();
        switch (probe.outcome) {
            case Probe::Outcome::Credentials:
                if (probe.cred.uid == 0 || probe.cred.uid == ::geteuid())
                    return heldByHalvornd(probe.cred.pid);
                log("warning: pid " + std::to_string(probe.cred.pid) + " of uid " +
                    std::to_string(probe.cred.uid) + " holds " + kShownName + unchecked);
                return NetnsLock(kestrun::UniqueFd());
            case Probe::Outcome::Full:
                return heldByHalvornd(0);
            case Probe::Outcome::NoListener:
                continue;
            case Probe::Outcome::Failed:
                log("warning: cannot tell who holds " + kShownName + ": " +
                    systemError(probe.error) + unchecked);
                return NetnsLock(kestrun::UniqueFd());
        }
    }
    log("warning: " + kShownName + " is bound but nothing listens on it" + unchecked);
    return NetnsLock(kestrun::UniqueFd());
}

NetnsLock::NetnsLock(NetnsLock&& other) noexcept = default;
NetnsLock& NetnsLock::operator=(NetnsLock&& other) noexcept = default;
NetnsLock::~NetnsLock() = default;

}  // namespace halvorn
