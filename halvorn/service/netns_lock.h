// One nft daemon to a network namespace.
//
// The nft backend's tables (inet halvorn, inet halvorn_watch) belong to the
// network namespace, not to a device folder: a second daemon there would
// empty the first one's tables at its start while the first went on
// answering. So a daemon of the nft backend holds a lock for as long as it
// runs, and `halvornd take-down` holds it while it takes the tables out.
//
// The lock is a local stream socket bound to the abstract name
// "@halvornd-nft" and listening. Abstract names belong to the network
// namespace, need no privilege and no file, and the kernel gives the name
// back when the socket's last descriptor closes, after a crash as well. A
// second bind of the name fails with EADDRINUSE; the loser then connects to
// it, which the kernel completes into the listen backlog without the holder
// ever accepting, and reads the holder's pid from SO_PEERCRED. The holder
// accepts nothing: each such connection stays in its backlog until the
// holder ends, so the backlog is bounded (128), and once it is full (EAGAIN,
// never a wait) the holder is still reported, without its pid.
//
// Anyone may bind an abstract name, so a holder of another user than root
// and this process's is no halvornd: take() logs a warning and gives a lock
// that holds nothing, and the caller goes on as if it held it.
#pragma once

#include <string_view>
#include <utility>

#include "common/unique_fd.h"
#include "halvorn/device/log.h"
#include "halvorn/program/status.h"

namespace halvorn {

// Without the leading NUL of the abstract namespace.
inline constexpr std::string_view kNetnsLockName = "halvornd-nft";

class NetnsLock {
  public:
    // The lock of this network namespace's nft tables. InUse when another
    // halvornd holds it: "another halvornd (pid 4242) serves this network
    // namespace's nft tables" (without "(pid N)" where the kernel cannot tell
    // it), to which the caller adds what it does about it. IoError when the
    // socket cannot be made or bound.
    static Result<NetnsLock> take(const LogSink& log);

    NetnsLock(NetnsLock&& other) noexcept;
    NetnsLock& operator=(NetnsLock&& other) noexcept;
    NetnsLock(const NetnsLock&) = delete;
    NetnsLock& operator=(const NetnsLock&) = delete;
    ~NetnsLock();

    // False for the lock take() gives when the name's holder is no halvornd.
    bool held() const { return fd_.valid(); }

  private:
    explicit NetnsLock(kestrun::UniqueFd fd) : fd_(std::move(fd)) {}

    kestrun::UniqueFd fd_;
};

}  // namespace halvorn
