// One halvornd of the nft backend to a network namespace, and `halvornd
// take-down`, which the package's removal runs: real tables in a namespace
// the test makes, and a real connection through them. They need root;
// elsewhere they skip with the reason.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "netns_support.h"
#include "rules/rule_file.h"
#include "rules/rule_set.h"
#include "support/processes.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"

namespace kestrun::testing {
namespace {

const std::string kKestrunctl = KESTRUNCTL_PATH;
const std::string kHalvornd = HALVORND_PATH;
const std::string kProbe = NETNS_PROBE_PATH;

// A daemon's own folders.
struct Dirs {
    TempDir device, state;
};

class OneDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = missingForNetns(); !why.empty()) GTEST_SKIP() << why;
        namespaces_ = std::make_unique<NamespacePair>();
        ASSERT_TRUE(namespaces_->made());
        // Incoming 8080 to 80, alerting, so that both tables are there.
        rules::RuleSet set;
        set.append(rule({.first = 8080, .last = 8080, .to = 80}));
        ASSERT_EQ(rules::writeRuleFile(rules_, set), rules::WriteResult::Ok);
        listener_ = std::make_unique<RunningProgram>(
            inNamespace(host(), {kProbe, "listen", "host", "80", "8080"}));
        ASSERT_TRUE(listener_->waitForOutput("ready\n")) << listener_->err();
    }

    const std::string& host() const { return namespaces_->host(); }

    // A daemon in the host namespace with the rule in force.
    std::unique_ptr<NftDaemon> startWithRule(const Dirs& dirs,
                                             std::vector<std::string> options = {}) {
        auto daemon = std::make_unique<NftDaemon>(host(), dirs.device.path(), dirs.state.path(),
                                                  std::move(options));
        if (!daemon->up()) return daemon;
        const ProgramResult applied =
            runProgram({kKestrunctl, "apply", rules_.string(), "--notify", "incoming"},
                       {"HALVORN_DEVICE_DIR=" + dirs.device.path().string()});
        EXPECT_EQ(applied.exitCode, 0) << applied.err;
        return daemon;
    }

    // Where an incoming connection to 8080 lands: "host 80" while the rule
    // is in force, "host 8080" without it.
    std::string incoming8080() {
        const ProgramResult r = runProgram(
            inNamespace(namespaces_->remote(), {kProbe, "ask", "tcp", kHostAddress, "8080"}));
        std::string answer = r.out;
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }

    ProgramResult inHost(const std::vector<std::string>& argv) {
        return runProgram(inNamespace(host(), argv));
    }
    std::string nft(const std::vector<std::string>& args) {
        std::vector<std::string> argv{nftTool()};
        argv.insert(argv.end(), args.begin(), args.end());
        return inHost(argv).out;
    }
    bool hasTable(const std::string& name) {
        return inHost({nftTool(), "list", "table", "inet", name}).exitCode == 0;
    }
    ProgramResult takeDown(const Dirs& dirs) {
        return inHost({kHalvornd, "take-down", "--state-dir", dirs.state.path().string()});
    }

    // The package's prerm as installed, but naming this build's halvornd and
    // the test's state folder, run with ARG as dpkg runs it.
    ProgramResult prerm(const Dirs& dirs, const std::string& arg) {
        std::ifstream in(std::string(KESTRUN_SOURCE_DIR) + "/debian/halvornd.prerm");
        std::string script{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        for (const auto& [installed, here] :
             {std::pair<std::string, std::string>{"/usr/bin/halvornd", kHalvornd},
              {"/var/lib/halvorn", dirs.state.path().string()}}) {
            const std::size_t at = script.find(installed);
            EXPECT_NE(at, std::string::npos) << "the prerm names no " << installed;
            if (at != std::string::npos) script.replace(at, installed.size(), here);
        }
        const std::filesystem::path path = files_ / "prerm";
        std::ofstream(path, std::ios::trunc) << script;
        return inHost({"/bin/sh", path.string(), arg});
    }

    std::unique_ptr<NamespacePair> namespaces_;
    TempDir files_;
    std::filesystem::path rules_ = files_ / "rules.Kestrun";
    std::unique_ptr<RunningProgram> listener_;
};

std::string servesLine(pid_t pid) {
    return "halvornd: another halvornd (pid " + std::to_string(pid) +
           ") serves this network namespace's nft tables";
}

TEST_F(OneDaemon, ASecondDaemonIsRefusedAndLeavesTheFirstOnesTables) {
    Dirs first, second;
    const std::unique_ptr<NftDaemon> serving = startWithRule(first);
    ASSERT_TRUE(serving->up());
    ASSERT_EQ(incoming8080(), "host 80");
    const std::string ruleset = withoutCounts(nft({"list", "ruleset"}));

    // Other folders and another log group: only the namespace is the same.
    RunningProgram refused(inNamespace(
        host(), {kHalvornd, "--backend", "nft", "--device-dir", second.device.path().string(),
                 "--state-dir", second.state.path().string(), "--log-group", "4099"}));
    EXPECT_EQ(refused.waitForExit(std::chrono::seconds(30)), 1);
    EXPECT_EQ(refused.err(), servesLine(serving->pid()) + "; not starting\n");
    EXPECT_FALSE(std::filesystem::exists(second.device / "Halvorn"));
    EXPECT_EQ(withoutCounts(nft({"list", "ruleset"})), ruleset);
    EXPECT_EQ(incoming8080(), "host 80");
}

TEST_F(OneDaemon, TheNextDaemonStartsHoweverTheLastOneEnded) {
    std::vector<std::unique_ptr<Dirs>> dirs;
    const auto start = [&] {
        dirs.push_back(std::make_unique<Dirs>());
        return std::make_unique<NftDaemon>(host(), dirs.back()->device.path(),
                                           dirs.back()->state.path());
    };
    std::unique_ptr<NftDaemon> daemon = start();
    ASSERT_TRUE(daemon->up());
    // A stop, and a crash: the kernel lets the name go with the process.
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE("after signal " + std::to_string(signal));
        daemon->stop(signal);
        daemon = start();
        ASSERT_TRUE(daemon->up());
    }
    EXPECT_EQ(daemon->stop(), 0);
}

// Anyone may bind an abstract name: a process of another user holding it
// must not keep halvornd from starting.
TEST_F(OneDaemon, AHolderOfAnotherUserIsNoHalvornd) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const int netns = ::open(("/run/netns/" + host()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(netns, 0);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        // Only system calls between fork and _exit.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, "halvornd-nft", 12);
        // A socket belongs to the namespace it is made in.
        if (::setns(netns, CLONE_NEWNET) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(1);
        // After the uid change, which clears it: a test that dies takes it along.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 13)) != 0 ||
            ::listen(fd, 1) != 0)
            ::_exit(1);
        [[maybe_unused]] const ssize_t n = ::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(netns);
    ::close(ready[1]);
    if (squatter < 0) ::close(ready[0]);
    ASSERT_GT(squatter, 0);
    char byte = 0;
    const bool bound = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    const auto endSquatter = [squatter] {
        ::kill(squatter, SIGKILL);
        ::waitpid(squatter, nullptr, 0);
    };
    if (!bound) endSquatter();
    ASSERT_TRUE(bound);

    Dirs dirs;
    NftDaemon daemon(host(), dirs.device.path(), dirs.state.path());
    EXPECT_TRUE(daemon.up());
    EXPECT_EQ(daemon.stop(), 0);
    endSquatter();
    EXPECT_NE(daemon.log().find("halvornd: warning: pid " + std::to_string(squatter) +
                                " of uid 65534 holds @halvornd-nft; going on without the check"),
              std::string::npos)
        << daemon.log();
}

TEST_F(OneDaemon, TakeDownRemovesBothTablesAndThenHasNothingToDo) {
    Dirs dirs;
    std::unique_ptr<NftDaemon> daemon = startWithRule(dirs);
    ASSERT_TRUE(daemon->up());
    // Without --flush-on-exit the tables outlive the daemon.
    EXPECT_EQ(daemon->stop(), 0);
    EXPECT_TRUE(hasTable("halvorn"));
    EXPECT_TRUE(hasTable("halvorn_watch"));
    ASSERT_EQ(incoming8080(), "host 80");

    for (const int run : {1, 2}) {
        SCOPED_TRACE("run " + std::to_string(run));
        const ProgramResult r = takeDown(dirs);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(nft({"list", "tables"}), "");
    }
    EXPECT_EQ(incoming8080(), "host 8080");
}

// The forwarding halvornd switched on goes off again with the tables, and
// each interface's own switch is as it was before the first Apply.
TEST_F(OneDaemon, TakeDownPutsTheForwardingSwitchesBackAsTheRecordSays) {
    const auto sysctl = [&](const std::string& key) {
        std::string value = inHost({"/bin/cat", "/proc/sys/net/" + key}).out;
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
        return value;
    };
    const auto setSysctl = [&](const std::string& key, const std::string& value) {
        ASSERT_EQ(inHost({"/bin/sh", "-c", "echo " + value + " > /proc/sys/net/" + key}).exitCode,
                  0);
    };
    setSysctl("ipv4/ip_forward", "0");
    setSysctl("ipv4/conf/veth-k/forwarding", "1");
    // Incoming 8443 to the remote end's 443: the host must route it.
    rules::RuleSet set;
    set.append(rule({.first = 8443, .last = 8443, .to = 443}),
               rules::parseTargetAddress(kRemoteAddress));
    ASSERT_EQ(rules::writeRuleFile(rules_, set), rules::WriteResult::Ok);
    Dirs dirs;
    std::unique_ptr<NftDaemon> daemon = startWithRule(dirs);
    ASSERT_TRUE(daemon->up());
    EXPECT_EQ(sysctl("ipv4/ip_forward"), "1");
    EXPECT_EQ(sysctl("ipv4/conf/veth-k/forwarding"), "1");
    EXPECT_TRUE(std::filesystem::exists(dirs.state.path() / "forwarding"));
    EXPECT_EQ(daemon->stop(), 0);
    EXPECT_EQ(sysctl("ipv4/ip_forward"), "1");  // the rules stay in force

    const ProgramResult r = takeDown(dirs);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("switched IPv4 forwarding off"), std::string::npos) << r.err;
    EXPECT_EQ(nft({"list", "tables"}), "");
    EXPECT_EQ(sysctl("ipv4/ip_forward"), "0");
    EXPECT_EQ(sysctl("ipv4/conf/veth-k/forwarding"), "1");
    EXPECT_EQ(sysctl("ipv4/conf/lo/forwarding"), "0");
    EXPECT_FALSE(std::filesystem::exists(dirs.state.path() / "forwarding"));
}

TEST_F(OneDaemon, TakeDownRefusesWhileADaemonServesAndRemovalGoesOn) {
    Dirs dirs;
    const std::unique_ptr<NftDaemon> daemon = startWithRule(dirs);
    ASSERT_TRUE(daemon->up());
    const std::string ruleset = withoutCounts(nft({"list", "ruleset"}));

    const ProgramResult refused = takeDown(dirs);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, servesLine(daemon->pid()) + "; stop it before taking them down\n");
    // The package's removal says so and goes on.
    const ProgramResult removal = prerm(dirs, "remove");
    EXPECT_EQ(removal.exitCode, 0) << removal.err;
    EXPECT_NE(removal.err.find(servesLine(daemon->pid())), std::string::npos) << removal.err;
    EXPECT_NE(removal.err.find("removal goes on"), std::string::npos) << removal.err;

    EXPECT_EQ(withoutCounts(nft({"list", "ruleset"})), ruleset);
    EXPECT_EQ(incoming8080(), "host 80");
}

TEST_F(OneDaemon, OnlyThePackagesRemovalTakesTheTablesDown) {
    Dirs dirs;
    std::unique_ptr<NftDaemon> daemon = startWithRule(dirs);
    ASSERT_TRUE(daemon->up());
    EXPECT_EQ(daemon->stop(), 0);
    // What dpkg passes to prerm, in turn: an upgrade's steps keep the rules.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"upgrade", true},
        {"failed-upgrade", true},
        {"deconfigure", true},
        {"remove", false},
    };
    for (const auto& [arg, kept] : cases) {
        SCOPED_TRACE("prerm " + arg);
        const ProgramResult r = prerm(dirs, arg);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(hasTable("halvorn"), kept);
        EXPECT_EQ(hasTable("halvorn_watch"), kept);
        EXPECT_EQ(incoming8080(), kept ? "host 80" : "host 8080");
    }
}

}  // namespace
}  // namespace kestrun::testing
