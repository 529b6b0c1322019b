// Another process holding a file's flock(2) lock, for the tests of the lock
// beside a rule file: the child takes the lock, says so, and keeps it until
// it is told to let go or the holder is destroyed; it dies with the test
// program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kestrun::testing {

class LockHolder {
  public:
    // Returns once the child holds the lock of path (held() says whether it
    // got it).
    explicit LockHolder(const std::filesystem::path& path) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        const std::string name = path.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The child keeps no write end of the release pipe, so that its
            // read ends when the parent closes its own.
            ::close(release[1]);
            ::close(ready[0]);
            const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            const char got = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            [[maybe_unused]] const ssize_t said = ::write(ready[1], &got, 1);
            char go = 0;
            [[maybe_unused]] const ssize_t told = ::read(release[0], &go, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char got = 'n';
        held_ = pid_ > 0 && ::read(ready[0], &got, 1) == 1 && got == 'y';
        ::close(ready[0]);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() { letGo(); }

    bool held() const { return held_; }

    // Tells the child to let the lock go (its read of the closed pipe ends)
    // and waits until it has ended.
    void letGo() {
        if (release_ >= 0) {
            ::close(release_);
            release_ = -1;
        }
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
        held_ = false;
    }

  private:
    pid_t pid_ = 0;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace kestrun::testing
