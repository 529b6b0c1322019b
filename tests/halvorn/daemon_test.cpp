// The halvornd program itself: serving, `halvornd simulate`, signals, exit
// statuses. Every process started here is ended by its own pid.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "halvorn/device/wire.h"
#include "halvorn/service/client.h"
#include "halvorn_support.h"
#include "support/staged_program.h"
#include "support/temp_dir.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

struct Finished {
    int exitCode = -1;  // -1: killed, or did not end in time
    std::string out;
    std::string err;
};

std::string readText(const std::filesystem::path& path) {
    const Bytes bytes = kestrun::testing::readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// halvornd with `args`, its output going to files in `dir`; `env` entries
// (NAME=VALUE) are added to the environment.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& dir,
            const std::string& tag, const std::vector<std::string>& env = {}) {
    // Built before the fork and alive until execv, so the pointers the child takes into these
    // strings stay valid.
    std::vector<std::string> argv = {HALVORND_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = (dir / (tag + ".out")).string();
    const std::string err = (dir / (tag + ".err")).string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> pointers;
        for (std::string& arg : argv) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        // putenv keeps the pointer itself instead of copying, so the entry has to outlive the
        // exec; `env` does. It runs in the child, which leaves the test's own environment
        // unchanged.
        for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
        // Truncating means that reusing a tag replaces the earlier output, so a file holds the
        // text of the latest process with that tag only.
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, STDOUT_FILENO);
        ::dup2(e, STDERR_FILENO);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    return pid;
}

// Waits up to `limit` for the process; kills it (by pid) when it overstays.
int waitFor(pid_t pid, std::chrono::milliseconds limit = 10s) {
    if (pid <= 0) return -1;  // never wait for, or signal, anything but one child
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so this polls every 10 ms until
    // the child ends or the deadline passes.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    // A child ended by a signal has no exit status and gives -1. A program that could not be
    // executed shows up as 127, from the _exit in spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each call writes to the same run.out and run.err, so the texts are read into the result before
// the next call can replace them. The fixture's daemon uses another tag, so both can run side by
// side in one folder.
Finished run(const std::vector<std::string>& args, const std::filesystem::path& dir,
             const std::vector<std::string>& env = {}) {
    const pid_t pid = spawn(args, dir, "run", env);
    Finished result;
    result.exitCode = waitFor(pid);
    result.out = readText(dir / "run.out");
    result.err = readText(dir / "run.err");
    return result;
}

// Tries about 500 times, 10 ms apart, so roughly five seconds. Success means that a client could
// really connect, not merely that the path exists.
bool waitForSocket(const std::filesystem::path& path) {
    for (int i = 0; i < 500; ++i) {
        if (Client::connect(path).ok()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Owns at most one daemon at a time. `daemon_` holds its pid while it has to be ended, and -1
// otherwise; a test that fails half-way leaves the pid set, and TearDown then kills and reaps the
// process.
class Daemon : public ::testing::Test {
  protected:
    void TearDown() override {
        // The guard matters because kill with pid -1 would signal every process the test may
        // signal.
        if (daemon_ > 0) {
            ::kill(daemon_, SIGKILL);
            waitFor(daemon_);
        }
    }
    void startDaemon(const std::vector<std::string>& args) {
        // Stored before anything is asserted, so TearDown can end a daemon whose socket never
        // appears.
        daemon_ = spawn(args, temp_.path(), "daemon");
        ASSERT_GT(daemon_, 0);
        ASSERT_TRUE(waitForSocket(socket())) << readText(temp_ / "daemon.err");
    }
    int stopDaemon() {
        ::kill(daemon_, SIGTERM);
        const int code = waitFor(daemon_);
        // The pid has been reaped and the system may hand it out again, so TearDown must not
        // signal it.
        daemon_ = -1;
        return code;
    }
    // The fixture does not create this folder. Tests with an ordinary start leave that to the
    // daemon; those that need something in place beforehand create it themselves.
    std::filesystem::path dir() const { return temp_ / "dev"; }
    std::filesystem::path socket() const { return dir() / "Halvorn"; }

    kestrun::testing::TempDir temp_;
    pid_t daemon_ = -1;
};

TEST_F(Daemon, ServesSimulatesAndStopsCleanlyOnSigterm) {
    const auto state = temp_ / "state";
    std::filesystem::create_directory(state);
    kestrun::testing::writeBytes(state / "request-1.bin",
                                 testing::vectorRequest("outgoing-range-reflection", 1));
    // One option takes its value as the next argument and the other after an equals sign, so both
    // spellings are exercised.
    startDaemon({"--device-dir", dir().string(), "--state-dir=" + state.string(),
                 "--interface-version", "0x4001E00000000"});
    {
        // The braces end the client's life before the simulate runs below begin.
        Result<Client> connected = Client::connect(socket());
        ASSERT_TRUE(connected.ok()) << connected.status().message();
        Client client = connected.take();
        ASSERT_EQ(client.open(3, ""), status::kSuccess);
        const auto version = client.control(code::kQueryVersion, 8);
        ASSERT_TRUE(version);
        // The interface version as eight little-endian bytes: 0x0004001E00000000 has 1E at index 4
        // and 04 at index 6.
        EXPECT_EQ(version->data, (Bytes{0, 0, 0, 0, 0x1E, 0, 0x04, 0}));
    }
    Finished sim =
        run({"simulate", "--device-dir", dir().string(), "tcp", "outgoing", "5003"}, temp_.path());
    EXPECT_EQ(sim.exitCode, 0) << sim.err;
    EXPECT_EQ(sim.out,
              "tcp outgoing 5003 from 198.18.0.1: translated to 6003, reflected to 127.0.0.1, "
              "4 event records\n");
    // The folder may also come from the environment.
    sim = run({"simulate", "udp", "incoming", "53", "198.18.0.7"}, temp_.path(),
              {"HALVORN_DEVICE_DIR=" + dir().string()});
    EXPECT_EQ(sim.exitCode, 0) << sim.err;
    // Only a request for table 1 was stored, so a UDP connection meets no rule. The peer given on
    // the command line is the one printed.
    EXPECT_EQ(sim.out, "udp incoming 53 from 198.18.0.7: no rule, 0 event records\n");

    // A second daemon on the same folder refuses to start.
    const Finished second = run({"--device-dir", dir().string()}, temp_.path());
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, "halvornd: another halvornd is serving " + socket().string() + "\n");

    EXPECT_EQ(stopDaemon(), 0);
    // A stop by SIGTERM also removes the socket file. The log is read only after the process has
    // ended, so nothing is still to be written to it.
    EXPECT_FALSE(std::filesystem::exists(socket()));
    const std::string log = readText(temp_ / "daemon.err");
    EXPECT_NE(log.find("halvornd: serving " + socket().string() +
                       " (sim backend, interface 0x0004001E00000000)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("halvornd: restored rules-1"), std::string::npos) << log;
}

// What stands at the state folder's request-1.bin, beside a good request-2.bin.
struct StateFileCase {
    const char* name;
    // Plants the unusable entry at `file`. `elsewhere` is a path outside the state folder, for a
    // case that needs a second file.
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& elsewhere)>
        make;
    const char* warning;  // after the path
};

TEST_F(Daemon, StateFilesThatAreNoPlainRequestAreIgnoredAndTheDaemonServes) {
    const std::vector<StateFileCase> cases = {
        // Opened for reading, a FIFO would wait for a writer that never comes.
        {"a FIFO",
         [](const auto& file, const auto&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         " is a FIFO, not a plain file"},
        {"a link to a good request",
         [](const auto& file, const auto& elsewhere) {
             // The link's target is a valid request, so ignoring it can only be due to the link
             // itself, not to its content.
             kestrun::testing::writeBytes(elsewhere,
                                          testing::vectorRequest("outgoing-range-reflection", 1));
             std::filesystem::create_symlink(elsewhere, file);
         },
         " is a symbolic link, not a plain file"},
        {"a file larger than any request",
         [](const auto& file, const auto&) {
             std::ofstream(file, std::ios::binary) << std::string(200 * 1024, 'x');
         },
         " is larger than any program request"},
    };
    for (const StateFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto state = temp_ / "state";
        // All cases share one temporary folder, so the previous case's entry has to go before the
        // next is made.
        std::filesystem::remove_all(state);
        std::filesystem::create_directory(state);
        c.make(state / "request-1.bin", temp_ / "elsewhere.bin");
        // A good file beside the bad one shows that ignoring an entry does not end the restoring
        // of the others.
        kestrun::testing::writeBytes(state / "request-2.bin",
                                     testing::vectorRequest("udp-range-reflection", 2));
        startDaemon({"--device-dir", dir().string(), "--state-dir", state.string()});
        Finished sim = run({"simulate", "--device-dir", dir().string(), "tcp", "outgoing", "5003"},
                           temp_.path());
        // Nothing from request-1.bin may take effect, so port 5003 has no rule even where the link
        // led to a request that would translate it.
        EXPECT_EQ(sim.out, "tcp outgoing 5003 from 198.18.0.1: no rule, 0 event records\n");
        sim = run({"simulate", "--device-dir", dir().string(), "udp", "outgoing", "5004"},
                  temp_.path());
        EXPECT_EQ(sim.out,
                  "udp outgoing 5004 from 198.18.0.1: translated to 6004, reflected to "
                  "127.0.0.1, 0 event records\n");
        // Stopped in each round, because a daemon still serving this folder would make the next
        // one refuse to start. Each start also empties daemon.err, so the log below belongs to
        // this case alone.
        EXPECT_EQ(stopDaemon(), 0);
        const std::string log = readText(temp_ / "daemon.err");
        EXPECT_NE(log.find("halvornd: warning: ignoring stored request: " +
                           (state / "request-1.bin").string() + c.warning + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("halvornd: restored rules-2"), std::string::npos) << log;
        EXPECT_NE(log.find("halvornd: stopping on SIGTERM"), std::string::npos) << log;
    }
}

TEST_F(Daemon, AStartRemovesTheTemporaryFilesOfAKilledRunAndNothingElse) {
    namespace fs = std::filesystem;
    const auto state = temp_ / "state";
    fs::create_directory(state);
    kestrun::testing::writeBytes(temp_ / "elsewhere.bin", Bytes{1});
    struct Entry {
        const char* name;
        std::function<void(const fs::path& path)> make;
        bool removed;
    };
    const auto file = [](const fs::path& path) { kestrun::testing::writeBytes(path, Bytes{7}); };
    const std::vector<Entry> entries = {
        {".request-1.bin.a1B2c3", file, true},
        {".request-2.bin.ZZZZZZ", file, true},
        {"forwarding.q9Xk0P", file, true},
        // Names this program never makes, and what is no plain file.
        {".request-1.bin.a1B2", file, false},
        {"request-1.bin.a1B2c3", file, false},
        {"forwarding.q9-k0P", file, false},
        {"notes.txt", file, false},
        {"forwarding.Link00",
         [this](const fs::path& path) { fs::create_symlink(temp_ / "elsewhere.bin", path); },
         false},
        {".request-2.bin.Dir000", [](const fs::path& path) { fs::create_directory(path); }, false},
    };
    for (const Entry& e : entries) e.make(state / e.name);

    startDaemon({"--device-dir", dir().string(), "--state-dir", state.string()});
    EXPECT_EQ(stopDaemon(), 0);
    const std::string log = readText(temp_ / "daemon.err");
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        const fs::path path = state / e.name;
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), !e.removed);
        const std::string line = "halvornd: removed a stale temporary file " + path.string() + "\n";
        const std::size_t at = log.find(line);
        EXPECT_EQ(at != std::string::npos, e.removed) << log;
        if (at != std::string::npos) {
            EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
        }
    }
    EXPECT_TRUE(fs::exists(temp_ / "elsewhere.bin"));
}

// The number of the system call the process waits in, if it waits in one.
std::optional<long> waitingIn(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(in >> number)) return std::nullopt;  // "running", or not readable
    return number;
}

TEST_F(Daemon, SigtermEndsAStartUpThatWaits) {
#ifndef SYS_connect
    GTEST_SKIP() << "connect is no system call of its own here";
#else
    // A socket at the path whose listener never accepts and whose queue is
    // full: the start-up's probe of it waits in connect.
    std::filesystem::create_directory(dir());
    // The leading colons are needed: inside the fixture, a plain `socket` names the member that
    // returns the path.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts out zeroed and one byte is left uncopied, so the path is always
    // terminated.
    std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 16; ++i) {
        // Non-blocking, so that a full queue makes connect fail at once and ends the loop, where a
        // blocking socket would leave the test itself waiting.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        queued.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
    }
    const auto closeAll = [&] {
        for (const int fd : queued) ::close(fd);
        ::close(listener);
    };

    daemon_ = spawn({"--device-dir", dir().string()}, temp_.path(), "daemon");
    ASSERT_GT(daemon_, 0);
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
        // An empty optional never equals a number, so a process that is running or unreadable
        // counts as not yet waiting. The loop allows about ten seconds.
        waiting = waitingIn(daemon_) == SYS_connect;
        if (!waiting) std::this_thread::sleep_for(10ms);
        // A daemon that ended by itself is reaped here, and clearing the pid keeps TearDown from
        // signalling it.
        if (::waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
            daemon_ = -1;
            break;
        }
    }
    // If the wait was never seen, there is nothing to interrupt, so the test is skipped with the
    // daemon's output as the reason.
    if (!waiting) {
        closeAll();
        GTEST_SKIP() << "start-up never waited in connect: " << readText(temp_ / "daemon.err");
    }
    // Stop first, close afterwards: closing the listener earlier would end the daemon's connect,
    // and the signal would no longer meet a waiting start-up.
    const int code = stopDaemon();
    closeAll();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readText(temp_ / "daemon.err"), "halvornd: stopping on SIGTERM during start-up\n");
#endif
}

TEST_F(Daemon, ExitStatusesOfBadCommandLinesAndAMissingDaemon) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;  // exactly, when not empty
    };
    // A path that is never created, so simulate finds no daemon there.
    const std::string missing = (temp_ / "nobody").string();
    // A group number the group database does not know.
    gid_t unknownGid = 99999;
    while (::getgrgid(unknownGid) != nullptr) ++unknownGid;
    const std::string unknownGroup = std::to_string(unknownGid);
    // Command lines that cannot be accepted end with status 2; a well-formed command that finds no
    // daemon ends with 1.
    const std::vector<Case> cases = {
        {{"--backend", "sim", "--flush-on-exit"},
         2,
         "halvornd: --flush-on-exit needs --backend nft\n"},
        {{"--backend", "sim", "--group", "no-such-group-of-halvornd"},
         2,
         "halvornd: there is no group no-such-group-of-halvornd\n"},
        {{"--backend", "sim", "--group", unknownGroup},
         2,
         "halvornd: there is no group " + unknownGroup + "\n"},
        {{"--frobnicate"}, 2, "halvornd: unknown option --frobnicate\n"},
        {{"simulate", "tcp", "sideways", "80"}, 2, ""},
        {{"simulate", "--device-dir", missing, "tcp", "outgoing", "80"}, 1, ""},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& arg : c.args) joined += arg + " ";
        SCOPED_TRACE(joined);
        // Each command has to end by itself. One that began to serve instead would be killed after
        // ten seconds and give -1.
        const Finished result = run(c.args, temp_.path());
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_TRUE(result.out.empty());
        if (!c.err.empty()) {
            EXPECT_EQ(result.err, c.err);
        } else {
            // One line.
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        }
    }
    const Finished help = run({"--help"}, temp_.path());
    EXPECT_EQ(help.exitCode, 0);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(help.out.rfind("usage: halvornd", 0), 0u) << help.out;
}

// A device folder that is not safe to serve from stops the daemon at once
// with one line naming the folder and what is wrong with it.
TEST_F(Daemon, AnUnsafeDeviceFolderStopsTheDaemonWithOneLine) {
    const std::filesystem::path target = temp_ / "target";
    const std::filesystem::path link = temp_ / "link";
    const std::filesystem::path open = temp_ / "open";
    std::filesystem::create_directory(target);
    // The target is an ordinary folder, so the link is the only thing wrong with this case.
    std::filesystem::create_directory_symlink(target, link);
    std::filesystem::create_directory(open);
    // Set explicitly, since the umask would usually take write permission away from the mode
    // create_directory asks for.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const struct {
        std::filesystem::path dir;
        std::string why;
    } cases[] = {
        {link, "is a symbolic link; not using it"},
        {open, "is writable by others (mode 0777); not using it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        const Finished result = run({"--device-dir", c.dir.string()}, temp_.path());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "halvornd: the device folder " + c.dir.string() + " " + c.why + "\n");
        // A refused folder must be left untouched, with no socket or other file in it. For the
        // link, this looks into the folder it points to.
        EXPECT_TRUE(std::filesystem::is_empty(c.dir));
    }
}

// `halvornd simulate` trusts only a daemon that runs as root or as its own
// user: a daemon of another user may be anyone's, whatever its folder says.
TEST_F(Daemon, SimulateRefusesADaemonOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
    constexpr uid_t kNobody = 65534;
    const kestrun::testing::StagedProgram halvornd(HALVORND_PATH);
    // The other user has to be able to pass through the temporary folder to reach the device
    // folder inside it.
    ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
    ASSERT_TRUE(std::filesystem::create_directory(dir()));
    // Owned by the user the daemon will run as, so that it may create its socket there.
    ASSERT_EQ(::chown(dir().c_str(), kNobody, kNobody), 0);
    std::vector<std::string> argv = {halvornd.path().string(), "--device-dir", dir().string()};
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    daemon_ = ::fork();
    // Zero is allowed because the child passes this line too.
    ASSERT_GE(daemon_, 0);
    if (daemon_ == 0) {
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        // The order matters: changing groups needs root's rights, which setuid gives up. Going on
        // after a failure would leave a daemon with rights this test means it not to have, so the
        // child exits instead.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(126);
        ::execve(pointers[0], pointers.data(), halvornd.environment());
        ::_exit(127);
    }
    // A connection succeeds here, so the refusal below is not just an unreachable socket.
    ASSERT_TRUE(waitForSocket(socket()));

    const Finished sim =
        run({"simulate", "--device-dir", dir().string(), "tcp", "outgoing", "80"}, temp_.path());
    // The status is the same as for a missing daemon; the message tells the two apart. Empty
    // output shows that no simulated result was printed.
    EXPECT_EQ(sim.exitCode, 1);
    EXPECT_TRUE(sim.out.empty()) << sim.out;
    EXPECT_EQ(sim.err, "halvornd: the daemon at " + socket().string() +
                           " runs as uid 65534, neither root nor this user (uid 0); not talking "
                           "to it\n");
}

}  // namespace
}  // namespace halvorn
