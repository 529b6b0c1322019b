// The lock beside a file on POSIX systems: flock(2) on NAME.lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "files/file_lock.h"

namespace kestrun::files {

namespace {

// How long a waiting lock sleeps between tries.
constexpr std::chrono::milliseconds kRetryStep{20};

}  // namespace

std::string lockFileName(std::string_view name) { return std::string(name) + ".lock"; }

LockResult FileLock::lock(int folder, std::string_view name, std::chrono::milliseconds wait) {
    release();
    const std::string lockName = lockFileName(name);
    FileDescriptor file(::openat(folder, lockName.c_str(),
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!file.valid()) return {LockStep::OpenFailed, errno};
    // Only a plain file is a lock file: a pipe or a device planted at the
    // name is not used.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return {LockStep::OpenFailed, errno};
    if (!S_ISREG(st.st_mode)) return {LockStep::OpenFailed, EINVAL};

    // Tries without blocking, so the wait has an end even where a blocking
    // flock could not be interrupted.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
            file_ = std::move(file);
            return {};
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return {LockStep::OpenFailed, errno};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return {LockStep::Busy, 0};
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kRetryStep, deadline - now));
    }
}

}  // namespace kestrun::files
