#include "files/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace kestrun::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun::testing::LockHolder;
using kestrun::testing::TempDir;

TEST(FileLockTest, IsAFileOfItsOwnBesideTheNameLeftInPlace) {
    TempDir dir;
    const FileDescriptor folder = openFolder(dir.path());
    ASSERT_TRUE(folder.valid());
    const mode_t mask = ::umask(022);
    {
        FileLock lock;
        ASSERT_TRUE(lock.lock(folder.get(), "rules.Kestrun", 0ms).held());
        EXPECT_TRUE(lock.held());
    }
    ::umask(mask);
    EXPECT_EQ(lockFileName("rules.Kestrun"), "rules.Kestrun.lock");
    // Made as a new file is made, 0666 less the umask, and still there once
    // the lock is let go; the locked name itself is never made.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "rules.Kestrun.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(dir / "rules.Kestrun"));
}

// flock(2) locks belong to an open file, so a second lock on the same name
// is refused even within one process, and taken once the first is let go.
TEST(FileLockTest, OneHolderAtATime) {
    TempDir dir;
    const FileDescriptor folder = openFolder(dir.path());
    FileLock first, second;
    ASSERT_TRUE(first.lock(folder.get(), "rules.Kestrun", 0ms).held());
    EXPECT_EQ(second.lock(folder.get(), "rules.Kestrun", 0ms).step, LockStep::Busy);
    EXPECT_FALSE(second.held());
    first.release();
    EXPECT_TRUE(second.lock(folder.get(), "rules.Kestrun", 0ms).held());
}

// Another program's lock: the wait ends at its bound with Busy, or with the
// lock once the other program lets it go within it.
TEST(FileLockTest, WaitsForAnotherProgramsLockUpToTheBound) {
    TempDir dir;
    const FileDescriptor folder = openFolder(dir.path());
    LockHolder other(dir / "rules.Kestrun.lock");
    ASSERT_TRUE(other.held());

    FileLock lock;
    for (const std::chrono::milliseconds wait : {0ms, 50ms}) {
        EXPECT_EQ(lock.lock(folder.get(), "rules.Kestrun", wait).step, LockStep::Busy)
            << wait.count() << " ms";
        EXPECT_FALSE(lock.held());
    }

    LockResult result{LockStep::OpenFailed, 0};
    std::thread waiting([&] { result = lock.lock(folder.get(), "rules.Kestrun", 60s); });
    other.letGo();
    waiting.join();
    EXPECT_TRUE(result.held());
    EXPECT_TRUE(lock.held());
}

// What is planted at the lock file's name is not used: a link is not
// followed, and its target is neither made nor locked.
TEST(FileLockTest, RefusesALinkOrAPipeAtTheLockFilesName) {
    TempDir dir;
    const FileDescriptor folder = openFolder(dir.path());
    fs::create_symlink(dir / "elsewhere", dir / "linked.Kestrun.lock");
    ASSERT_EQ(::mkfifo((dir / "piped.Kestrun.lock").c_str(), 0600), 0);
    struct Case {
        const char* name;
        int error;
    };
    for (const Case& c : {Case{"linked.Kestrun", ELOOP}, Case{"piped.Kestrun", EINVAL}}) {
        FileLock lock;
        const LockResult result = lock.lock(folder.get(), c.name, 0ms);
        EXPECT_EQ(result.step, LockStep::OpenFailed) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_FALSE(lock.held()) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_TRUE(fs::is_symlink(dir / "linked.Kestrun.lock"));
}

}  // namespace
}  // namespace kestrun::files
