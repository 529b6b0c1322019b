// An advisory lock that keeps the programs changing one file from changing it
// at once: each takes the lock, reads the file, changes it and writes it back,
// and only then lets the next one in.
//
// The lock is an flock(2) exclusive lock on a file of its own beside the
// target, NAME.lock in the same folder. The target itself cannot carry it:
// a save replaces the target by renaming a new file over it, so a lock on
// the old file stays with the old file, and the next writer would open and
// lock the new one while the first still holds its lock on the old.
//
// The lock file is made, when missing, with 0666 less the umask (the folder's
// usual permissions for a new file), and opened with O_NOFOLLOW, so a symbolic
// link planted at its name is refused, never followed. It is left in place
// when the lock is let go: removing it would let a program that has just
// opened the old one lock a file that is no longer at the name while another
// locks a new one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "files/staged_file.h"

namespace kestrun::files {

// The name of name's lock file: "NAME.lock".
std::string lockFileName(std::string_view name);

enum class LockStep {
    Held,        // the lock is taken
    Busy,        // another holder kept it for the whole wait
    OpenFailed,  // the lock file could not be made or opened (errno in error)
};

struct LockResult {
    LockStep step = LockStep::Held;
    int error = 0;  // errno of the failed call, for OpenFailed

    bool held() const { return step == LockStep::Held; }
};

// Holds the lock until it is destroyed or released.
class FileLock {
  public:
    FileLock() = default;
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

    // Takes the lock of name in folder, waiting up to wait for another
    // holder to let it go (a wait of zero tries once). The folder
    // descriptor is needed only for the call.
    LockResult lock(int folder, std::string_view name, std::chrono::milliseconds wait);

    bool held() const { return file_.valid(); }
    // Lets the lock go; closing the lock file does it.
    void release() { file_.reset(); }

  private:
    FileDescriptor file_;
};

}  // namespace kestrun::files
