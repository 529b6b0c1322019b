// The descriptor owner closes what it holds exactly once, and the stop pipe's
// read end becomes readable when it is stopped.

#include "common/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/stop_pipe.h"

namespace kestrun {
namespace {

// F_GETFD only reads the descriptor's flags, so asking changes nothing; it fails with -1 when the
// number is not open. The answer is about the number, not the file behind it: once a later open
// reuses the number, it counts as open again.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnDestruction) {
    // Kept outside the block so that the number can still be tested once the owner is gone.
    int fd = -1;
    {
        const UniqueFd owner(openNull());
        fd = owner.get();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(owner);
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd));
}

TEST(UniqueFd, AnEmptyOwnerHoldsNothing) {
    UniqueFd owner;
    EXPECT_FALSE(owner);
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(owner.get(), -1);
    EXPECT_TRUE(owner.reset());
}

TEST(UniqueFd, AMoveHandsOwnershipOverAndClosesOnce) {
    UniqueFd first(openNull());
    const int fd = first.get();
    ASSERT_GE(fd, 0);
    {
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(second.get(), fd);
        // Starts empty, so this covers move assignment where there is no earlier descriptor to
        // close; the line above covers move construction.
        UniqueFd third;
        third = std::move(second);
        EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(third.get(), fd);
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd));
    // The moved-from owner closes nothing: resetting it reports no failure.
    EXPECT_TRUE(first.reset());
}

TEST(UniqueFd, AssigningClosesTheDescriptorHeld) {
    UniqueFd first(openNull());
    UniqueFd second(openNull());
    const int old = first.get();
    const int kept = second.get();
    first = std::move(second);
    EXPECT_FALSE(isOpen(old));
    EXPECT_EQ(first.get(), kept);
    EXPECT_TRUE(isOpen(kept));
}

TEST(UniqueFd, ReleaseGivesOwnershipUp) {
    int fd = -1;
    {
        UniqueFd owner(openNull());
        fd = owner.release();
        EXPECT_FALSE(owner);
    }
    // Nothing owns the descriptor after release, so the test has to close it itself; the 0 from
    // close also shows that it was still open.
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(isOpen(fd));
    EXPECT_EQ(::close(fd), 0);
}

TEST(UniqueFd, ResetClosesAndTakesTheNewDescriptor) {
    UniqueFd owner(openNull());
    const int old = owner.get();
    // Opened while the owner still holds old, so the system cannot hand out the same number for
    // both.
    const int next = openNull();
    ASSERT_GE(next, 0);
    EXPECT_TRUE(owner.reset(next));
    EXPECT_EQ(owner.get(), next);
    if (next != old) {
        EXPECT_FALSE(isOpen(old));
    }
    EXPECT_TRUE(owner.reset());
    EXPECT_FALSE(isOpen(next));
}

// The timeout of 0 makes poll answer at once, so an empty pipe gives false instead of hanging the
// test. POLLIN is tested as well because poll also returns 1 for a hang-up or an error alone.
// Nothing is read, so asking twice gives the same answer.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(StopPipe, StopMakesTheReadEndReadable) {
    StopPipe pipe;
    ASSERT_TRUE(pipe.open());
    ASSERT_GE(pipe.readFd(), 0);
    EXPECT_FALSE(readable(pipe.readFd()));
    pipe.stop();
    EXPECT_TRUE(readable(pipe.readFd()));
    pipe.stop();  // a second stop changes nothing
    EXPECT_TRUE(readable(pipe.readFd()));
}

TEST(StopPipe, OpeningAgainGivesAFreshPipe) {
    StopPipe pipe;
    ASSERT_TRUE(pipe.open());
    pipe.stop();
    // Opened over a stopped pipe with no close between; the stop must not carry over to the new
    // read end.
    ASSERT_TRUE(pipe.open());
    EXPECT_FALSE(readable(pipe.readFd()));
    pipe.close();
    EXPECT_EQ(pipe.readFd(), -1);
    pipe.stop();  // closed: nothing happens
}

}  // namespace
}  // namespace kestrun
