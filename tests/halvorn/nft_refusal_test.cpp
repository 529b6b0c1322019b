// halvornd --backend nft without the privilege nftables needs: one line
// saying so, and exit 1. Run as nobody (the test drops to it when it is root).

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/processes.h"
#include "support/staged_program.h"
#include "support/temp_dir.h"

namespace halvorn {
namespace {

// Runs the staged halvornd as a child process without root's privileges and judges it from
// outside. The child drops to uid and gid 65534 if it is root, then becomes the daemon; exit codes
// 126 and 127 mean that it never got that far. One test collects stderr through a pipe up to its
// end and then checks the exit status. The other polls the device socket until it answers, sends
// SIGTERM and expects a clean exit.
TEST(NftRefused, WithoutNetAdminTheDaemonStopsWithOneLine) {
    kestrun::testing::TempDir temp;
    ::chmod(temp.path().c_str(), 0777);
    const kestrun::testing::StagedProgram halvornd(HALVORND_PATH);
    std::vector<std::string> argv = {halvornd.path().string(),
                                     "--backend",
                                     "nft",
                                     "--device-dir",
                                     (temp.path() / "device").string(),
                                     "--state-dir",
                                     (temp.path() / "state").string()};
    // These point into the strings of argv, which must stay unchanged until execve. The list is
    // made before the fork, so the child need not allocate, and ends with the null that execve
    // requires.
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(err[0]);
        ::dup2(err[1], STDERR_FILENO);
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(126);
        ::execve(pointers[0], pointers.data(), halvornd.environment());
        ::_exit(127);
    }
    ::close(err[1]);
    // The parent has closed its own write end, or this loop would never see the end of the stream.
    // Reading comes before waitpid, so a child with much to say cannot block on a full pipe.
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    EXPECT_EQ(text, "halvornd: the nft backend needs CAP_NET_ADMIN; run it as root\n");
    // The directory above is writable for everyone, so a missing socket means the daemon stopped
    // before making it, not that it was denied.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "device" / "Halvorn"));
}

// The sim backend, by contrast, serves as an ordinary user.
TEST(NftRefused, TheSimBackendNeedsNoPrivileges) {
    kestrun::testing::TempDir temp;
    ::chmod(temp.path().c_str(), 0777);
    const auto device = temp.path() / "device";
    const kestrun::testing::StagedProgram halvornd(HALVORND_PATH);
    std::vector<std::string> argv = {halvornd.path().string(), "--backend", "sim", "--device-dir",
                                     device.string()};
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDERR_FILENO);
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(126);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // after the uid change, which clears it
        ::execve(pointers[0], pointers.data(), halvornd.environment());
        ::_exit(127);
    }
    bool served = false;
    // Up to 500 tries with 10 ms between them, about five seconds, for the daemon to start
    // listening.
    for (int i = 0; i < 500 && !served; ++i) {
        served = kestrun::testing::socketAnswers(device / "Halvorn");
        if (!served) ::usleep(10000);
    }
    // Not an ASSERT, which would return here and leave the child neither stopped nor reaped.
    EXPECT_TRUE(served);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace halvorn
