// halvornd --group: the socket opens to a group, and the peer's own
// credentials decide who is served. Clients run as nobody with the groups
// each case gives them, so the test needs root; elsewhere it skips.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.h"
#include "support/staged_program.h"
#include "support/temp_dir.h"

namespace halvorn {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// `halvornd simulate` as nobody with the given groups; its exit code.
int simulateAs(const kestrun::testing::StagedProgram& halvornd, gid_t gid,
               const std::vector<gid_t>& groups, const std::filesystem::path& dir) {
    std::vector<std::string> argv = {halvornd.path().string(),
                                     "simulate",
                                     "--device-dir",
                                     dir.string(),
                                     "tcp",
                                     "incoming",
                                     "80"};
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
            ::setuid(kNobody) != 0)
            ::_exit(126);
        ::execve(pointers[0], pointers.data(), halvornd.environment());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class GroupAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
        const group* users = ::getgrnam("users");
        if (users == nullptr) GTEST_SKIP() << "needs the group users";
        group_ = users->gr_gid;
        // nobody must be able to reach the folder at all.
        ::chmod(temp_.path().c_str(), 0755);
        daemon_ = std::make_unique<kestrun::testing::RunningProgram>(std::vector<std::string>{
            HALVORND_PATH, "--device-dir", dir().string(), "--group", "users"});
        for (int i = 0; i < 500 && !kestrun::testing::socketAnswers(dir() / "Halvorn"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(kestrun::testing::socketAnswers(dir() / "Halvorn"));
    }

    std::filesystem::path dir() const { return temp_.path() / "device"; }

    int simulateAs(gid_t gid, const std::vector<gid_t>& groups) const {
        return halvorn::simulateAs(halvornd_, gid, groups, dir());
    }

    kestrun::testing::TempDir temp_;
    kestrun::testing::StagedProgram halvornd_{HALVORND_PATH};  // for nobody
    gid_t group_ = 0;
    std::unique_ptr<kestrun::testing::RunningProgram> daemon_;
};

TEST_F(GroupAccess, TheSocketAndItsFolderAreTheGroups) {
    struct stat st {};
    ASSERT_EQ(::stat((dir() / "Halvorn").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, group_);
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, group_);
}

TEST_F(GroupAccess, MembersAreServedByPrimaryOrSupplementaryGroup) {
    EXPECT_EQ(simulateAs(kNogroup, {group_}), 0);
    EXPECT_EQ(simulateAs(group_, {}), 0);
    EXPECT_EQ(simulateAs(kNogroup, {}), 1);  // not even the folder opens
}

// With the files opened to everyone by mistake, the credentials still keep a
// stranger out, and the refusal is logged.
TEST_F(GroupAccess, AStrangerIsRefusedWhateverTheFileModes) {
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir() / "Halvorn").c_str(), 0666), 0);
    EXPECT_EQ(simulateAs(kNogroup, {}), 1);
    EXPECT_EQ(simulateAs(kNogroup, {group_}), 0);
    EXPECT_EQ(daemon_->signalAndWait(SIGTERM), 0);
    EXPECT_NE(daemon_->err().find("refused a connection from uid 65534 gid 65534"),
              std::string::npos)
        << daemon_->err();
}

}  // namespace
}  // namespace halvorn
