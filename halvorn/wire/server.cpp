#include "halvorn/wire/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "common/errno_text.h"
#include "halvorn/wire/connection.h"
#include "halvorn/wire/peer_check.h"

namespace halvorn {
namespace {

std::string errorText(const std::string& what) { return kestrun::withErrno(what, errno); }

// "10 s", or "200 ms" for a span of no whole seconds.
std::string spanText(std::chrono::milliseconds span) {
    if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
    return std::to_string(span.count()) + " ms";
}

std::string versionText(std::uint64_t version) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIX64, version);
    return text;
}

sockaddr_un addressOf(const std::string& text) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);  // length checked by the caller
    return address;
}

// A system call failed: `message` says which, with errorText.
Status failed(std::string message) { return Status::IoError(std::move(message)); }
// What halvornd will not use or serve.
Status refused(std::string message) { return Status::Refused(std::move(message)); }

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

Server::Server(ServerConfig config, std::unique_ptr<Backend> backend, LogSink log)
    : config_(std::move(config)), log_(log), device_(config_.device, std::move(backend), log) {}

Server::~Server() { stop(); }

Status Server::start() {
    if (serving_) return refused("already started");
    Status result = openDeviceDir();
    if (result.ok()) result = prepareSocketPath();
    if (result.ok()) result = device_.restoreState();
    if (result.ok()) result = bindSocket();
    if (result.ok() && !stopPipe_.open()) result = failed(errorText("cannot make the stop pipe"));
    if (result.ok() && config_.beforeServing) result = config_.beforeServing();
    if (!result.ok()) {
        cleanUp();
        return result;
    }
    serving_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    log_("serving " + socketPath().string() + " (" + std::string(device_.backendName()) +
         " backend, interface " + versionText(config_.device.interfaceVersion) + ")");
    return Status::OK();
}

Status Server::openDeviceDir() {
    const std::string dir = config_.deviceDir.string();
    const std::filesystem::path path = socketPath();
    if (path.string().size() >= sizeof(sockaddr_un::sun_path)) {
        return refused("the socket path " + path.string() + " is longer than the " +
                       std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                       " bytes a local socket name can hold");
    }
    const bool created = ::mkdir(dir.c_str(), 0700) == 0;
    if (!created && errno != EEXIST)
        return failed(errorText("cannot create the device folder " + dir));
    // Opened once; from here on every step works on this descriptor, so a
    // link or a folder put in its place later changes nothing.
    dirFd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd_) {
        const int openErrno = errno;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return refused("the device folder " + dir + " is a symbolic link; not using it");
        if (openErrno == ENOTDIR) return refused("the device folder " + dir + " is not a folder");
        errno = openErrno;
        return failed(errorText("cannot open the device folder " + dir));
    }
    struct stat st {};
    if (::fstat(dirFd_.get(), &st) != 0)
        return failed(errorText("cannot examine the device folder " + dir));
    // Only its owner and root may put anything in the folder: that is what
    // keeps the socket in it the daemon's own.
    const uid_t self = ::geteuid();
    if (st.st_uid != self && st.st_uid != 0) {
        return refused("the device folder " + dir + " belongs to uid " + std::to_string(st.st_uid) +
                       (self == 0 ? ", not to root"
                                  : ", neither to uid " + std::to_string(self) + " nor to root") +
                       "; not using it");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refused("the device folder " + dir + " is writable by " +
                       ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") + " (mode " +
                       modeText(st.st_mode) + "); not using it");
    }
    // Owner-only, whatever the umask made of it.
    if (created && (st.st_mode & 07777) != 0700 && ::fchmod(dirFd_.get(), 0700) != 0)
        return failed(errorText("cannot chmod the device folder " + dir));
    dirOwner_ = st.st_uid;
    dirDev_ = st.st_dev;
    dirIno_ = st.st_ino;
    // The socket is named through the descriptor where /proc shows it; else
    // by its path, and the folder is checked again once the socket is bound.
    const std::string viaDescriptor = "/proc/self/fd/" + std::to_string(dirFd_.get());
    struct stat seen {};
    bindsByPath_ = !(::stat(viaDescriptor.c_str(), &seen) == 0 && seen.st_dev == dirDev_ &&
                     seen.st_ino == dirIno_);
    socketName_ = (bindsByPath_ ? dir : viaDescriptor) + "/" + kSocketName;
    if (socketName_.size() >= sizeof(sockaddr_un::sun_path))
        return refused("the socket path " + socketName_ + " is too long");
    return Status::OK();
}

Status Server::prepareSocketPath() {
    const std::filesystem::path path = socketPath();
    struct stat st {};
    if (::fstatat(dirFd_.get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Status::OK();
        return failed(errorText("cannot examine " + path.string()));
    }
    if (!S_ISSOCK(st.st_mode)) {
        return refused(path.string() + " exists and is not a socket; leaving it alone");
    }
    // A socket is there: a live daemon answers a connect, a stale one refuses it.
    kestrun::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return failed(errorText("cannot make a socket"));
    const sockaddr_un address = addressOf(socketName_);
    const int rc =
        ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int connectErrno = errno;
    probe.reset();
    if (rc == 0) return Status::InUse("another halvornd is serving " + path.string());
    if (connectErrno != ECONNREFUSED) {
        errno = connectErrno;
        return failed(errorText("cannot tell whether " + path.string() + " is in use"));
    }
    if (::unlinkat(dirFd_.get(), kSocketName, 0) != 0 && errno != ENOENT) {
        return failed(errorText("cannot remove the stale socket " + path.string()));
    }
    log_("removed the stale socket " + path.string());
    return Status::OK();
}

Status Server::bindSocket() {
    const std::filesystem::path path = socketPath();
    const std::string dir = config_.deviceDir.string();
    socketDev_ = 0;
    socketIno_ = 0;
    listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listenFd_) return failed(errorText("cannot make a socket"));
    const sockaddr_un address = addressOf(socketName_);
    // Owner-only from the first moment, not just after the chmod; and nobody
    // can connect before listen() below, once its mode and group are set.
    const mode_t oldMask = ::umask(0177);
    const int rc =
        ::bind(listenFd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindErrno = errno;
    ::umask(oldMask);
    if (rc != 0) {
        errno = bindErrno;
        return failed(errorText("cannot bind " + path.string()));
    }
    struct stat st {};
    if (bindsByPath_ &&
        (::stat(dir.c_str(), &st) != 0 || st.st_dev != dirDev_ || st.st_ino != dirIno_)) {
        // Bound wherever the path led; not ours to remove.
        listenFd_.reset();
        return refused("the device folder " + dir + " was replaced while halvornd started");
    }
    if (::fstatat(dirFd_.get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode))
        return failed(errorText("cannot examine " + path.string()));
    socketDev_ = st.st_dev;
    socketIno_ = st.st_ino;
    // The entry is the socket just bound: only the folder's owner and root can
    // change it, so these reach that socket.
    if (config_.group) {
        // Still 0600 while it changes hands, so nobody outside the group gets in between.
        if (::fchownat(dirFd_.get(), kSocketName, static_cast<uid_t>(-1), *config_.group,
                       AT_SYMLINK_NOFOLLOW) != 0)
            return failed(errorText("cannot give " + path.string() + " to group " +
                                    std::to_string(*config_.group)));
    }
    if (::fchmodat(dirFd_.get(), kSocketName, config_.group ? 0660 : 0600, 0) != 0)
        return failed(errorText("cannot chmod " + path.string()));
    // The group's members must reach the socket; a folder someone else owns
    // is left as it is.
    if (config_.group && dirOwner_ == ::geteuid() &&
        (::fchown(dirFd_.get(), static_cast<uid_t>(-1), *config_.group) != 0 ||
         ::fchmod(dirFd_.get(), 0750) != 0)) {
        return failed(errorText("cannot give the device folder " + dir + " to group " +
                                std::to_string(*config_.group)));
    }
    if (::listen(listenFd_.get(), 128) != 0)
        return failed(errorText("cannot listen on " + path.string()));
    return Status::OK();
}

void Server::acceptLoop() {
    while (true) {
        pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {stopPipe_.readFd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, 1000);
        if (ready < 0 && errno != EINTR) {
            log_(errorText("stopped accepting connections"));
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) break;
        reapFinished();
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) acceptOne();
    }
}

void Server::acceptOne() {
    kestrun::UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
        // Out of descriptors: pause briefly rather than spin on a ready socket.
        // A client that left before it was accepted, or a signal, is no
        // failure of the daemon's.
        if (errno == EMFILE || errno == ENFILE) {
            ::poll(nullptr, 0, 100);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED &&
                   errno != EINTR) {
            log_(errorText("cannot accept a connection"));
        }
        return;
    }
    const std::optional<PeerCredentials> peer = readPeer(fd.get());
    if (!peer) {
        log_(errorText("refused a connection whose credentials cannot be read"));
        return;
    }
    const uid_t self = ::getuid();
    if (!peerAllowed(*peer, self, config_.group)) {
        log_("refused a connection from uid " + std::to_string(peer->uid) + " gid " +
             std::to_string(peer->gid) + " (pid " + std::to_string(peer->pid) + "): only uid " +
             std::to_string(self) + ", root" +
             (config_.group ? " and members of group " + std::to_string(*config_.group) : "") +
             " may use the device");
        return;
    }
    kestrun::MutexLock lock(&slotsMutex_);
    std::size_t open = 0;
    std::size_t openOfPeer = 0;
    for (const auto& slot : slots_) {
        if (slot->done) continue;
        ++open;
        if (slot->uid == peer->uid) ++openOfPeer;
    }
    if (stopping_) return;
    if (open >= config_.maxConnections) {
        log_("refused a connection from pid " + std::to_string(peer->pid) + ": " +
             std::to_string(open) + " connections are open already");
        return;
    }
    if (openOfPeer >= config_.maxConnectionsPerUser) {
        log_("refused a connection from uid " + std::to_string(peer->uid) + " (pid " +
             std::to_string(peer->pid) + "): it has " + std::to_string(openOfPeer) +
             " connections open already, as many as one user may");
        return;
    }
    auto slot = std::make_unique<Slot>();
    Slot* raw = slot.get();
    const int connection = fd.get();
    raw->fd = std::move(fd);
    raw->uid = peer->uid;
    try {
        raw->thread = std::thread([this, raw, connection, uid = peer->uid, pid = peer->pid] {
            try {
                const ConnectionEnd end = serveConnection(connection, device_, config_.openDeadline,
                                                          config_.frameDeadline);
                if (end != ConnectionEnd::Ended) {
                    log_("closed a connection from uid " + std::to_string(uid) + " (pid " +
                         std::to_string(pid) + "): " +
                         (end == ConnectionEnd::FrameStalled
                              ? "a frame begun " + spanText(config_.frameDeadline) +
                                    " ago did not finish"
                              : "its answer could not be written for " +
                                    spanText(config_.frameDeadline)));
                }
            } catch (const std::exception& e) {
                // Out of memory for a frame or a queue: this connection ends,
                // the daemon goes on.
                log_(std::string("ended a connection: ") + e.what());
            }
            kestrun::MutexLock done(&slotsMutex_);
            raw->fd.reset();
            raw->done = true;
        });
    } catch (const std::system_error& e) {
        log_(std::string("refused a connection: cannot start its thread: ") + e.what());
        return;  // the slot, and with it the connection, goes
    }
    slots_.push_back(std::move(slot));
}

void Server::reapFinished() {
    std::vector<std::thread> finished;
    {
        kestrun::MutexLock lock(&slotsMutex_);
        for (auto it = slots_.begin(); it != slots_.end();) {
            if ((*it)->done) {
                finished.push_back(std::move((*it)->thread));
                it = slots_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::thread& thread : finished) thread.join();
}

void Server::stop() {
    if (!serving_) return;
    serving_ = false;
    stopPipe_.stop();
    acceptThread_.join();

    device_.stop();  // waiting reads return at once
    std::vector<std::thread> threads;
    {
        kestrun::MutexLock lock(&slotsMutex_);
        stopping_ = true;
        // A connection whose client has gone already refuses the shutdown;
        // its thread ends all the same.
        for (const auto& slot : slots_) {
            if (slot->fd) ::shutdown(slot->fd.get(), SHUT_RDWR);
        }
        for (auto& slot : slots_) threads.push_back(std::move(slot->thread));
    }
    for (std::thread& thread : threads) thread.join();
    {
        kestrun::MutexLock lock(&slotsMutex_);
        slots_.clear();
    }
    cleanUp();
}

void Server::cleanUp() {
    if (listenFd_) {
        listenFd_.reset();
        // Remove the socket only if nobody has put another one in its place.
        struct stat st {};
        if (::fstatat(dirFd_.get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == socketDev_ && st.st_ino == socketIno_ &&
            ::unlinkat(dirFd_.get(), kSocketName, 0) != 0 && errno != ENOENT) {
            log_(errorText("warning: cannot remove the socket " + socketPath().string()));
        }
    }
    stopPipe_.close();
    dirFd_.reset();
}

}  // namespace halvorn
