// The listening side of halvornd: the socket DIR/Halvorn, the accept thread
// and one thread per connection.
//
// start() opens the device folder once (made owner-only when missing; a
// link, a folder of another user than the daemon's or root, or one its group
// or others may write is refused), refuses to start beside a live daemon,
// removes a stale socket, puts stored programs in force, binds the socket
// owner-only and starts accepting. Every step after the open works on the
// folder's descriptor, never on its path again. stop() (also run by the
// destructor) stops accepting, shuts every connection down, joins every
// thread and removes the socket if it is still the one start() made. Only
// peers running as the daemon's own user or as root are served, and, with a
// group configured, members of that group (peer_check.h); the socket is then
// 0660 to that group and the device folder 0750. At most maxConnections are
// served at once, and at most maxConnectionsPerUser of them from one peer
// uid; a connection that has not opened a handle within openDeadline is
// closed. start() and stop() are for one controlling thread; device() may be
// used from any thread while serving.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "common/stop_pipe.h"
#include "common/unique_fd.h"
#include "halvorn/device/backend.h"
#include "halvorn/device/device.h"
#include "halvorn/device/log.h"
#include "halvorn/program/status.h"
#include "halvorn/wire/connection.h"

namespace halvorn {

inline constexpr const char* kSocketName = "Halvorn";
inline constexpr std::size_t kDefaultMaxConnections = 1024;
// A quarter of them: one user's connections leave room for others.
inline constexpr std::size_t kDefaultMaxConnectionsPerUser = kDefaultMaxConnections / 4;

struct ServerConfig {
    std::filesystem::path deviceDir;
    DeviceConfig device;
    std::size_t maxConnections = kDefaultMaxConnections;
    // Of those, at most this many from one peer uid (SO_PEERCRED).
    std::size_t maxConnectionsPerUser = kDefaultMaxConnectionsPerUser;
    // A connection that has not opened a handle this long after it was
    // accepted is closed (connection.h).
    std::chrono::milliseconds openDeadline = kDefaultOpenDeadline;
    // A frame begun that has not come whole this long after its first byte,
    // or an answer whose write makes no progress this long, closes the
    // connection (connection.h).
    std::chrono::milliseconds frameDeadline = kDefaultFrameDeadline;
    // The group whose members may use the device, besides the daemon's uid and root.
    std::optional<gid_t> group;
    // Run by start() once the socket is bound and before any thread starts
    // (the daemon drops its privileges here); a failure stops the start.
    std::function<Status()> beforeServing;
};

class Server {
  public:
    Server(ServerConfig config, std::unique_ptr<Backend> backend, LogSink log);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Ok once serving. InUse when another halvornd serves the socket; any
    // other failure says why nothing is served.
    Status start();
    void stop() EXCLUDES(slotsMutex_);

    std::filesystem::path socketPath() const { return config_.deviceDir / kSocketName; }
    Device& device() { return device_; }

  private:
    // One connection. Its fields are read and written only under
    // slotsMutex_, like slots_ itself; they carry no GUARDED_BY, since a
    // member of Slot cannot name the Server's mutex.
    struct Slot {
        kestrun::UniqueFd fd;  // closed by the connection's thread as it ends
        uid_t uid = 0;         // the peer's
        bool done = false;
        std::thread thread;
    };

    Status openDeviceDir();
    Status prepareSocketPath();
    Status bindSocket();
    void acceptLoop() EXCLUDES(slotsMutex_);
    void acceptOne() EXCLUDES(slotsMutex_);
    void reapFinished() EXCLUDES(slotsMutex_);
    void cleanUp();

    const ServerConfig config_;
    const LogSink log_;
    Device device_;
    kestrun::UniqueFd dirFd_;  // the device folder, opened once
    uid_t dirOwner_ = 0;
    dev_t dirDev_ = 0;
    ino_t dirIno_ = 0;
    bool bindsByPath_ = false;  // no /proc: the socket is named by its path
    std::string socketName_;    // the socket's name for bind() and connect()
    kestrun::UniqueFd listenFd_;
    kestrun::StopPipe stopPipe_;
    dev_t socketDev_ = 0;
    ino_t socketIno_ = 0;
    bool serving_ = false;
    std::thread acceptThread_;
    kestrun::Mutex slotsMutex_;
    std::list<std::unique_ptr<Slot>> slots_ GUARDED_BY(slotsMutex_);
    bool stopping_ GUARDED_BY(slotsMutex_) = false;
};

}  // namespace halvorn
