// Starting and stopping the server, its socket, stored programs, who may
// connect and how many.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server_fixture.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using Clock = std::chrono::steady_clock;

// In a forked child, as uid 65534 (with `gid` as its only group): a
// connection to `path` with `open` sent on it, reads bounded by 5 s. Only
// system calls, since the child has one thread; exits 10 when the privileges
// cannot be dropped and 11 when the connection fails.
int sendOpenAsNobody(const std::string& path, const Bytes& open, gid_t gid) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    ::send(fd, open.data(), open.size(), MSG_NOSIGNAL);
    return fd;
}

class Lifecycle : public testing::ServerTest {
  protected:
    // Whether a new connection is served within a couple of seconds, as it
    // must be once one that filled a bound has ended (its thread ends first).
    bool servedAgain() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            Client next = connect();
            if (next.open(3, "") == status::kSuccess) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// A socket file nobody listens on, as a crashed daemon leaves it.
void leaveStaleSocket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST_F(Lifecycle, TheSocketIsOwnerOnlyAndGoesAwayAtStop) {
    startServer();
    EXPECT_EQ(modeOf(deviceDir()) & 0777, 0700u);
    const mode_t mode = modeOf(deviceDir() / kSocketName);
    EXPECT_TRUE(S_ISSOCK(mode));
    EXPECT_EQ(mode & 0777, 0600u);
    EXPECT_TRUE(log().contains("serving " + (deviceDir() / kSocketName).string() +
                               " (sim backend, interface 0x0004002700000000)"));
    stopServer();
    EXPECT_FALSE(std::filesystem::exists(deviceDir() / kSocketName));
}

// With a group, the folder it makes is owner-only until the socket is ready,
// then the socket and the folder are the group's.
TEST_F(Lifecycle, WithAGroupTheSocketAndItsFolderAreTheGroups) {
    const gid_t group = ::geteuid() == 0 ? 4242 : ::getgid();
    ServerConfig c = config();
    c.group = group;
    ASSERT_TRUE(startServer(c).ok());
    for (const auto& [path, mode] :
         {std::pair{deviceDir(), 0750u}, std::pair{deviceDir() / kSocketName, 0660u}}) {
        SCOPED_TRACE(path);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_gid, group);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

// The device folder must be the daemon's own (or root's) and closed to
// others' writes, else anyone could swap the socket in it. Anything else is
// refused with one line and left as it was, even with a group to give it to.
class UnsafeFolder : public Lifecycle {
  protected:
    // Starts a server on `dir`; `looked` is the folder that must stay as it is.
    void expectRefused(const std::filesystem::path& dir, const std::filesystem::path& looked,
                       const std::string& why) {
        struct stat before {};
        ASSERT_EQ(::lstat(looked.c_str(), &before), 0);
        ServerConfig c = config();
        c.deviceDir = dir;
        c.group = ::geteuid() == 0 ? 4242 : ::getgid();
        const Status result = startServer(c);
        EXPECT_EQ(result.code(), Status::Code::Refused);
        EXPECT_EQ(result.message(), "the device folder " + dir.string() + " " + why);
        struct stat after {};
        ASSERT_EQ(::lstat(looked.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_TRUE(std::filesystem::is_empty(looked));
        stopServer();
    }
    std::filesystem::path folder(const std::string& name, mode_t mode) {
        const std::filesystem::path dir = temp().path() / name;
        std::filesystem::create_directory(dir);
        EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
        return dir;
    }
};

TEST_F(UnsafeFolder, ALinkGivenAsTheFolderIsRefusedAndItsTargetUntouched) {
    const std::filesystem::path target = folder("target", 0700);
    const std::filesystem::path link = temp().path() / "link";
    std::filesystem::create_directory_symlink(target, link);
    expectRefused(link, target, "is a symbolic link; not using it");
}

TEST_F(UnsafeFolder, AFolderOthersMayWriteIsRefused) {
    const struct {
        mode_t mode;
        std::string why;
    } cases[] = {
        {0770, "is writable by its group (mode 0770); not using it"},
        {0702, "is writable by others (mode 0702); not using it"},
        {01777, "is writable by others (mode 1777); not using it"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::filesystem::path dir = folder("dev" + std::to_string(++number), c.mode);
        expectRefused(dir, dir, c.why);
    }
}

TEST_F(UnsafeFolder, AFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    const std::filesystem::path dir = folder("theirs", 0700);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    expectRefused(dir, dir, "belongs to uid 65534, not to root; not using it");
}

TEST_F(Lifecycle, TheInterfaceVersionIsConfigurable) {
    ServerConfig c = config();
    c.device.interfaceVersion = 0x0004001E00000000;
    ASSERT_TRUE(startServer(c).ok());
    Client client = open();
    const auto reply = client.control(code::kQueryVersion, 8);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, (Bytes{0, 0, 0, 0, 0x1E, 0, 0x04, 0}));
}

TEST_F(Lifecycle, ASecondServerOnTheSameFolderDoesNotStart) {
    startServer();
    Server second(config(), std::make_unique<SimBackend>(), [](std::string_view) {});
    const Status result = second.start();
    EXPECT_EQ(result.code(), Status::Code::InUse);
    EXPECT_EQ(result.message(),
              "another halvornd is serving " + (deviceDir() / kSocketName).string());
    Client client = open();  // the first is still serving
    EXPECT_TRUE(client.control(code::kQueryVersion, 8));
}

TEST_F(Lifecycle, AStaleSocketIsReplaced) {
    std::filesystem::create_directory(deviceDir());
    leaveStaleSocket(deviceDir() / kSocketName);
    startServer();
    Client client = open();
    EXPECT_EQ(client.control(code::kQueryVersion, 8)->status, status::kSuccess);
}

TEST_F(Lifecycle, SomethingElseAtTheSocketPathIsLeftAlone) {
    std::filesystem::create_directory(deviceDir());
    kestrun::testing::writeBytes(deviceDir() / kSocketName, {1, 2, 3});
    const Status result = startServer(config());
    EXPECT_EQ(result.code(), Status::Code::Refused);
    EXPECT_NE(result.message().find("is not a socket"), std::string::npos) << result.message();
    EXPECT_EQ(kestrun::testing::readBytes(deviceDir() / kSocketName), (Bytes{1, 2, 3}));
}

TEST_F(Lifecycle, ASocketPathTooLongIsRefused) {
    ServerConfig c = config();
    c.deviceDir = temp().path() / std::string(120, 'd');
    const Status result = startServer(c);
    EXPECT_EQ(result.code(), Status::Code::Refused);
    EXPECT_NE(result.message().find("longer than"), std::string::npos) << result.message();
}

TEST_F(Lifecycle, StopLeavesASocketThatReplacedOurs) {
    startServer();
    const auto path = deviceDir() / kSocketName;
    std::filesystem::remove(path);
    leaveStaleSocket(path);
    stopServer();
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST_F(Lifecycle, StopEndsWaitingReadsAndOpenConnections) {
    startServer();
    Client idle = open();
    std::atomic<bool> readReturned{false};
    std::thread reader([&] {
        Client stream = open(1, "f69b9");
        while (stream.read(4096)) {
        }
        readReturned = true;
    });
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    stopServer();
    EXPECT_LT(Clock::now() - start, 5s);
    reader.join();
    EXPECT_TRUE(readReturned);
    EXPECT_TRUE(idle.closedByPeer());
}

TEST_F(Lifecycle, AcceptedRequestsAreStoredAndRestored) {
    ServerConfig c = config();
    c.device.stateDir = stateDir();
    ASSERT_TRUE(startServer(c).ok());
    // Nothing stored yet is no error: nothing to warn of.
    EXPECT_FALSE(log().contains("warning")) << log().all();
    const Bytes tcp = testing::vectorRequest("outgoing-range-reflection", 1);
    const Bytes udp = testing::vectorRequest("udp-range-reflection", 2);
    {
        Client control = open();
        ASSERT_EQ(send(control, tcp), status::kSuccess);
        ASSERT_EQ(send(control, udp), status::kSuccess);
        Bytes broken = udp;
        broken[16] = 0;  // not portable: refused, and not stored
        EXPECT_EQ(send(control, broken), status::kInvalidParameter);
    }
    EXPECT_EQ(kestrun::testing::readBytes(stateDir() / "request-1.bin"), tcp);
    EXPECT_EQ(kestrun::testing::readBytes(stateDir() / "request-2.bin"), udp);
    EXPECT_EQ(modeOf(stateDir() / "request-1.bin") & 0777, 0600u);
    stopServer();
    // Only the two requests are left: no temporary files.
    EXPECT_EQ(
        std::filesystem::directory_iterator(stateDir()) != std::filesystem::directory_iterator(),
        true);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(stateDir()))
        ++files;
    EXPECT_EQ(files, 2u);

    ASSERT_TRUE(startServer(c).ok());
    Client control = open();
    SimulateAnswer answer =
        simulate(control, {halvorn::Protocol::Tcp, Direction::Outgoing, 5003, 0xC6120001});
    EXPECT_EQ(answer.destinationPort, 6003);
    EXPECT_EQ(answer.recordCount, 4u);
    answer = simulate(control, {halvorn::Protocol::Udp, Direction::Outgoing, 5003, 0xC6120001});
    EXPECT_EQ(answer.destinationPort, 6003);
}

TEST_F(Lifecycle, AnInvalidStoredRequestIsIgnoredWithAWarning) {
    std::filesystem::create_directory(stateDir());
    // A table-2 request under table 1's name, and a damaged one for table 2.
    kestrun::testing::writeBytes(stateDir() / "request-1.bin",
                                 testing::vectorRequest("udp-range-reflection", 2));
    Bytes damaged = testing::vectorRequest("udp-range-reflection", 2);
    damaged.pop_back();
    kestrun::testing::writeBytes(stateDir() / "request-2.bin", damaged);
    ServerConfig c = config();
    c.device.stateDir = stateDir();
    ASSERT_TRUE(startServer(c).ok());
    EXPECT_TRUE(log().contains("warning: ignoring " + (stateDir() / "request-1.bin").string() +
                               ": it holds a rules-2 request"));
    EXPECT_TRUE(log().contains("warning: ignoring " + (stateDir() / "request-2.bin").string() +
                               ": program size"));
    EXPECT_FALSE(server().device().program(Table::Tcp));
    EXPECT_FALSE(server().device().program(Table::Udp));
}

// Refuses every program while `refuse` is set, and does not simulate.
class RefusingBackend final : public Backend {
  public:
    explicit RefusingBackend(std::atomic<bool>& refuse) : refuse_(refuse) {}
    std::string_view name() const override { return "test"; }
    bool simulates() const override { return false; }
    Status install(Table, const std::shared_ptr<const Program>&) override {
        if (refuse_) return Status::Refused("no room for it");
        return Status::OK();
    }

  private:
    std::atomic<bool>& refuse_;
};

TEST_F(Lifecycle, ABackendRefusalIsADeviceFailureAndKeepsTheOldProgram) {
    std::atomic<bool> refuse{false};
    ASSERT_TRUE(startServer(config(), std::make_unique<RefusingBackend>(refuse)).ok());
    Client control = open();
    ASSERT_EQ(send(control, testing::vectorRequest("one-incoming-tcp", 1)), status::kSuccess);
    refuse = true;
    EXPECT_EQ(send(control, testing::vectorRequest("outgoing-range-reflection", 1)),
              status::kDeviceFailure);
    EXPECT_TRUE(log().contains("refused rules-1: the test backend: no room for it"));
    ASSERT_TRUE(server().device().program(Table::Tcp));
    EXPECT_EQ(server().device().program(Table::Tcp)->nodes.size(), 4u);
    // Only the simulating backend answers the simulate request.
    const auto input = encodeSimulateInput({});
    EXPECT_EQ(control.control(code::kSimulate, 16, input)->status, status::kInvalidFunction);
}

std::vector<std::string> filesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Lifecycle, WhatTheBackendRefusesLeavesTheStoredFileAsItWas) {
    std::atomic<bool> refuse{false};
    ServerConfig c = config();
    c.device.stateDir = stateDir();
    ASSERT_TRUE(startServer(c, std::make_unique<RefusingBackend>(refuse)).ok());
    const Bytes old = testing::vectorRequest("one-incoming-tcp", 1);
    {
        Client control = open();
        ASSERT_EQ(send(control, old), status::kSuccess);
        refuse = true;
        EXPECT_EQ(send(control, testing::vectorRequest("outgoing-range-reflection", 1)),
                  status::kDeviceFailure);
    }
    EXPECT_EQ(kestrun::testing::readBytes(stateDir() / "request-1.bin"), old);
    EXPECT_EQ(filesIn(stateDir()), std::vector<std::string>{"request-1.bin"});
    stopServer();
    ASSERT_TRUE(startServer(c).ok());
    EXPECT_EQ(server().device().program(Table::Tcp)->nodes.size(), 4u);
}

TEST_F(Lifecycle, AStateFileThatCannotBeReplacedPutsTheOldProgramBack) {
    // A folder in the file's place: the new file is written, but cannot be
    // renamed over it.
    std::filesystem::create_directories(stateDir() / "request-1.bin" / "something");
    ServerConfig c = config();
    c.device.stateDir = stateDir();
    ASSERT_TRUE(startServer(c).ok());
    EXPECT_TRUE(log().contains(
        "warning: ignoring stored request: " + (stateDir() / "request-1.bin").string() +
        " is a folder, not a plain file"));
    Client control = open();
    EXPECT_EQ(send(control, testing::vectorRequest("outgoing-range-reflection", 1)),
              status::kDeviceFailure);
    EXPECT_TRUE(
        log().contains("refused rules-1: the state folder cannot store it: cannot rename "
                       "the new state file to " +
                       (stateDir() / "request-1.bin").string() + ": Is a directory"))
        << log().all();
    EXPECT_TRUE(log().contains(", once the sim backend had it; the old program is back in force"));
    EXPECT_FALSE(server().device().program(Table::Tcp));
    const SimulateAnswer answer =
        simulate(control, {halvorn::Protocol::Tcp, Direction::Outgoing, 5003, 0xC6120001});
    EXPECT_EQ(answer.flags, 0u);  // no rule
    EXPECT_EQ(filesIn(stateDir()), std::vector<std::string>{"request-1.bin"});
}

TEST_F(Lifecycle, ConnectionsBeyondTheCapAreClosedAtOnce) {
    ServerConfig c = config();
    c.maxConnections = 2;
    ASSERT_TRUE(startServer(c).ok());
    std::optional<Client> first = open();
    Client second = open();
    Client third = connect();
    EXPECT_TRUE(third.closedByPeer());
    EXPECT_TRUE(log().contains("2 connections are open already"));
    // Once one ends, a new one is served again.
    first.reset();
    EXPECT_TRUE(servedAgain());
}

TEST_F(Lifecycle, OneUserCannotTakeEveryConnection) {
    ServerConfig c = config();
    c.maxConnections = 4;
    c.maxConnectionsPerUser = 2;
    ASSERT_TRUE(startServer(c).ok());
    std::optional<Client> first = open();
    Client second = open();
    Client third = connect();
    EXPECT_TRUE(third.closedByPeer());
    EXPECT_TRUE(log().contains("refused a connection from uid " + std::to_string(::getuid())));
    EXPECT_TRUE(log().contains("it has 2 connections open already, as many as one user may"))
        << log().all();
    first.reset();
    EXPECT_TRUE(servedAgain());
}

// While one user holds all it may, a member of the group still gets in.
TEST_F(Lifecycle, AnotherUserIsServedWhileOneHoldsItsShare) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    constexpr gid_t kGroup = 4242;
    ServerConfig c = config();
    c.maxConnections = 4;
    c.maxConnectionsPerUser = 2;
    c.group = kGroup;
    std::filesystem::permissions(temp().path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
    ASSERT_TRUE(startServer(c).ok());
    Client first = open();
    Client second = open();
    Client third = connect();
    ASSERT_TRUE(third.closedByPeer());

    const std::string path = (deviceDir() / kSocketName).string();
    const Bytes openBytes = openFrame(3, "");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = sendOpenAsNobody(path, openBytes, kGroup);
        unsigned char reply[8] = {};
        std::size_t got = 0;
        while (got < sizeof reply) {
            const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
            if (n <= 0) ::_exit(12);
            got += static_cast<std::size_t>(n);
        }
        ::_exit(reply[0] == 4 && reply[4] == 0 ? 0 : 13);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "10: cannot drop privileges, 11: cannot connect, "
                                          "12: closed without an answer, 13: refused the open";
}

// A connection must open a handle soon after it connects: one that sends
// nothing, or only part of its open, is closed; one that holds a handle may
// stay silent, as the Kestrun window does with its control handle.
TEST_F(Lifecycle, AConnectionThatOpensNothingIsClosedAfterTheOpenDeadline) {
    ServerConfig c = config();
    c.openDeadline = 200ms;
    c.maxConnectionsPerUser = 3;
    ASSERT_TRUE(startServer(c).ok());
    Client control = open();
    Client stream = open(1, "f69b9");
    const std::vector<Bytes> stalls = {
        {},                // nothing at all
        {14, 0},           // half the length word
        {14, 0, 0, 0, 1},  // the length and a byte of the open
    };
    for (const Bytes& sent : stalls) {
        SCOPED_TRACE(sent.size());
        Client silent = connect();
        ASSERT_TRUE(silent.send(sent));
        EXPECT_TRUE(silent.closedByPeer());
    }
    // The handles were left silent for longer than the deadline, many times over.
    std::this_thread::sleep_for(600ms);
    const auto version = control.control(code::kQueryVersion, 8);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, status::kSuccess);
    const auto read = stream.read(100);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, status::kSuccess);
    // The closed ones no longer count: a third connection of this user is served.
    Client third = open();
    EXPECT_TRUE(third.control(code::kQueryVersion, 8));
}

// A frame begun must come whole soon after its first byte, whatever the
// connection holds; silence between frames is no stall.
TEST_F(Lifecycle, AFrameBegunAndNotFinishedClosesTheConnection) {
    ServerConfig c = config();
    c.frameDeadline = 200ms;
    ASSERT_TRUE(startServer(c).ok());
    const std::vector<Bytes> stalls = {
        {14},                 // a byte of the length word
        {16, 0, 0, 0},        // the length word alone
        {16, 0, 0, 0, 2, 0},  // the length and part of a control call
    };
    for (const Bytes& sent : stalls) {
        SCOPED_TRACE(sent.size());
        Client held = open();
        // Silent between frames for longer than the deadline: still served.
        std::this_thread::sleep_for(400ms);
        ASSERT_TRUE(held.control(code::kQueryVersion, 8));
        const auto begun = Clock::now();
        ASSERT_TRUE(held.send(sent));
        // The client's reads give up after some seconds: the wait is bounded.
        EXPECT_TRUE(held.closedByPeer());
        EXPECT_LT(Clock::now() - begun, 15s);
    }
    // An open begun and not finished is cut by the same deadline, well
    // before the open deadline.
    Client opening = connect();
    ASSERT_TRUE(opening.send(Bytes{14, 0, 0, 0, 1}));
    EXPECT_TRUE(opening.closedByPeer());
    for (int i = 0; i < 100 && log().lines().size() < stalls.size() + 1; ++i)
        std::this_thread::sleep_for(20ms);
    std::size_t logged = 0;
    for (const std::string& line : log().lines()) {
        if (line.find("): a frame begun 200 ms ago did not finish") != std::string::npos &&
            line.starts_with("closed a connection from uid " + std::to_string(::getuid())))
            ++logged;
    }
    EXPECT_EQ(logged, stalls.size() + 1) << log().all();
}

TEST_F(Lifecycle, OtherUsersAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    startServer();
    // Let uid 65534 reach the socket, so that only the daemon's check stops it.
    std::filesystem::permissions(temp().path(), std::filesystem::perms::all);
    std::filesystem::permissions(deviceDir(), std::filesystem::perms::all);
    std::filesystem::permissions(deviceDir() / kSocketName, std::filesystem::perms::all);
    const std::string path = (deviceDir() / kSocketName).string();
    const Bytes openBytes = openFrame(3, "");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = sendOpenAsNobody(path, openBytes, 65534);
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "10: cannot drop privileges, 11: cannot connect, "
                                          "12: the daemon answered";
    EXPECT_TRUE(log().contains("refused a connection from uid 65534"));
}

}  // namespace
}  // namespace halvorn
