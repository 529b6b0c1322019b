#include "driver/channel_unix.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "driver/apply.h"
#include "driver/driver_device.h"
#include "support/open_descriptors.h"
#include "support/socket_peer.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"

namespace kestrun::driver {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- Path mapping ---------------------------------------------------------------------

TEST(DevicePathTest, MapsTheDeviceAndItsSubPathsToTheSocketInTheDeviceDir) {
    const std::optional<DeviceAddress> device = mapDevicePath("\\\\.\\Halvorn", "/run/halvorn");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->socket, "/run/halvorn/Halvorn");
    EXPECT_EQ(device->subPath, "");

    const std::optional<DeviceAddress> stream = mapDevicePath("\\\\.\\Halvorn\\f69b9", "/tmp/d");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->socket, "/tmp/d/Halvorn");
    EXPECT_EQ(stream->subPath, "f69b9");
}

TEST(DevicePathTest, RefusesPathsThatCouldLeadOutsideTheDeviceDir) {
    for (const char* path : {"Halvorn", "\\\\.\\", "\\\\.\\..", "\\\\.\\.hidden", "\\\\.\\a/b",
                             "\\\\.\\Halvorn\\", "\\\\.\\Halvorn\\a/b", "\\\\.\\Halvorn\\a\\b",
                             "\\\\?\\Halvorn", "/run/halvorn/Halvorn"}) {
        EXPECT_FALSE(mapDevicePath(path, "/run/halvorn")) << path;
    }
}

TEST(DevicePathTest, TheDeviceDirComesFromTheEnvironmentWhenSet) {
    const char* saved = std::getenv("HALVORN_DEVICE_DIR");
    const std::string restore = saved ? saved : "";
    ::setenv("HALVORN_DEVICE_DIR", "/tmp/elsewhere", 1);
    EXPECT_EQ(deviceDirFromEnvironment(), "/tmp/elsewhere");
    ::setenv("HALVORN_DEVICE_DIR", "", 1);
    EXPECT_EQ(deviceDirFromEnvironment(), "/run/halvorn");
    ::unsetenv("HALVORN_DEVICE_DIR");
    EXPECT_EQ(deviceDirFromEnvironment(), "/run/halvorn");
    if (saved) ::setenv("HALVORN_DEVICE_DIR", restore.c_str(), 1);
}

// --- Against a scripted peer ----------------------------------------------------------

using kestrun::testing::SocketPeer;
using kestrun::testing::peer::frame;

// Opens get the status the test sets (success at first); control and read
// calls get the reply it sets. The test sets them while the peer's threads
// may be answering, so they are guarded.
class Peer {
  public:
    explicit Peer(const std::filesystem::path& dir)
        : server(dir, SocketPeer::Answer([this](const Bytes& request) {
                     std::unique_lock guard(mutex_);
                     if (kestrun::testing::peer::opOf(request) == 1) {
                         return openReply_ ? *openReply_ : frame({openStatus_});
                     }
                     const std::chrono::milliseconds delay = replyDelay_;
                     Bytes reply = reply_;
                     guard.unlock();
                     std::this_thread::sleep_for(delay);
                     return reply;
                 })) {}

    void setOpenStatus(std::uint32_t status) {
        std::lock_guard guard(mutex_);
        openStatus_ = status;
    }
    // Bytes that answer an open in place of a status frame.
    void setOpenReply(Bytes reply) {
        std::lock_guard guard(mutex_);
        openReply_ = std::move(reply);
    }
    void setReply(Bytes reply) {
        std::lock_guard guard(mutex_);
        reply_ = std::move(reply);
    }
    // How long the peer thinks before it answers a control call or a read.
    void setReplyDelay(std::chrono::milliseconds delay) {
        std::lock_guard guard(mutex_);
        replyDelay_ = delay;
    }

  private:
    std::mutex mutex_;
    std::uint32_t openStatus_ = 0;
    std::optional<Bytes> openReply_;
    Bytes reply_;
    std::chrono::milliseconds replyDelay_{0};

  public:
    SocketPeer server;
};

class UnixChannelTest : public ::testing::Test {
  protected:
    kestrun::testing::TempDir dir;
    Peer peer{dir.path()};
    UnixDeviceChannel channel{dir.path(), std::chrono::milliseconds(300)};
};

TEST_F(UnixChannelTest, OpenSendsOneOpenFrameWithTheAccessAndSubPath) {
    const DeviceHandle stream = channel.open("\\\\.\\Halvorn\\f69b9", DeviceAccess::Read);
    ASSERT_NE(stream, kInvalidHandle);
    const auto frames = peer.server.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0],
              (Bytes{15, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 'f', '6', '9', 'b', '9'}));
    channel.close(stream);
}

TEST_F(UnixChannelTest, ARefusedOpenGivesTheInvalidHandle) {
    peer.setOpenStatus(2);
    EXPECT_EQ(channel.open("\\\\.\\Halvorn\\77", DeviceAccess::Read), kInvalidHandle);
}

TEST_F(UnixChannelTest, NoSocketAtThePathGivesTheInvalidHandle) {
    UnixDeviceChannel elsewhere(dir.path() / "missing");
    EXPECT_EQ(elsewhere.open("\\\\.\\Halvorn", DeviceAccess::ReadWrite), kInvalidHandle);
    EXPECT_EQ(channel.open("\\\\.\\Other", DeviceAccess::ReadWrite), kInvalidHandle);
}

// Every open that fails closes its socket. The peer holds its ends of the
// connections until it goes, so the count is taken once it has gone.
TEST(UnixChannelDescriptorTest, AnOpenThatFailsLeavesNoDescriptorOpen) {
    struct Case {
        const char* what;
        std::function<void(Peer&)> arrange;
        const char* path;
        std::chrono::milliseconds replyTimeout;
    };
    const std::chrono::milliseconds usual(300);
    const std::vector<Case> cases = {
        {"no socket at the path", [](Peer&) {}, "\\\\.\\Other", usual},
        {"sends that cannot be bounded", [](Peer&) {}, "\\\\.\\Halvorn",
         std::chrono::milliseconds(-1500)},
        {"an open refused", [](Peer& peer) { peer.setOpenStatus(2); }, "\\\\.\\Halvorn\\77", usual},
        {"an open answered with the wrong length",
         [](Peer& peer) {
             peer.setOpenReply(Bytes{9, 0, 0, 0});
         },
         "\\\\.\\Halvorn", usual},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = kestrun::testing::openDescriptors();
        {
            kestrun::testing::TempDir dir;
            Peer peer(dir.path());
            c.arrange(peer);
            UnixDeviceChannel channel(dir.path(), c.replyTimeout);
            EXPECT_EQ(channel.open(c.path, DeviceAccess::ReadWrite), kInvalidHandle);
        }
        EXPECT_EQ(kestrun::testing::openDescriptors(), before);
    }
}

// A socket whose send timeout cannot be set (the kernel refuses a negative
// microseconds field) would leave every send on it without a bound: the open
// fails before it connects. The same peer sees the connect of a channel whose
// timeout can be set.
TEST(UnixChannelSendTimeoutTest, AnOpenWhoseSendsCannotBeBoundedConnectsNowhere) {
    kestrun::testing::TempDir dir;
    std::atomic<int> connections{0};
    SocketPeer server(dir.path(), SocketPeer::Serve([&](int, int) { ++connections; }));

    UnixDeviceChannel unbounded(dir.path(), std::chrono::milliseconds(-1500));
    EXPECT_EQ(unbounded.open("\\\\.\\Halvorn", DeviceAccess::ReadWrite), kInvalidHandle);
    EXPECT_EQ(unbounded.lastOpenFailure().reason, OpenFailure::Reason::Other);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(connections.load(), 0);

    UnixDeviceChannel bounded(dir.path(), std::chrono::milliseconds(300));
    bounded.open("\\\\.\\Halvorn", DeviceAccess::ReadWrite);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (connections.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(connections.load(), 1);
}

TEST_F(UnixChannelTest, ControlSendsCodeCapacityAndInputAndTakesTheOutput) {
    const DeviceHandle handle = channel.open("\\\\.\\Halvorn", DeviceAccess::ReadWrite);
    ASSERT_NE(handle, kInvalidHandle);
    peer.setReply(frame({0, 3}, {7, 8, 9}));
    Bytes output(8, 0xEE);
    const std::optional<std::size_t> returned =
        channel.control(handle, 0x228034, Bytes{1, 2}, output);
    ASSERT_TRUE(returned);
    EXPECT_EQ(*returned, 3u);
    EXPECT_EQ(output, (Bytes{7, 8, 9, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(peer.server.frames().back(), frame({2, 0x228034, 8, 2}, {1, 2}));
    channel.close(handle);
}

TEST_F(UnixChannelTest, AFailedStatusFailsTheCallAndTheHandleStaysUsable) {
    const DeviceHandle handle = channel.open("\\\\.\\Halvorn", DeviceAccess::ReadWrite);
    peer.setReply(frame({87, 0}));
    EXPECT_FALSE(channel.control(handle, 0x228034, Bytes{1}, {}));
    peer.setReply(frame({0, 0}));
    EXPECT_TRUE(channel.control(handle, 0x228034, Bytes{1}, {}));
    channel.close(handle);
}

TEST_F(UnixChannelTest, ReadAsksForTheCapacityAndTakesWhatCame) {
    const DeviceHandle stream = channel.open("\\\\.\\Halvorn\\f69b9", DeviceAccess::Read);
    peer.setReply(frame({0, 2}, {0x52, 0x23}));
    Bytes buffer(24);
    const std::optional<std::size_t> got = channel.read(stream, buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 2u);
    EXPECT_EQ(buffer[0], 0x52);
    EXPECT_EQ(peer.server.frames().back(), frame({3, 24}));
    channel.close(stream);
}

struct BadReply {
    const char* name;
    Bytes reply;
};

class UnixChannelBadReply : public UnixChannelTest,
                            public ::testing::WithParamInterface<BadReply> {};

// A reply that does not parse, or never comes, fails the call without
// hanging, and the handle fails from then on instead of reading stale bytes.
TEST_P(UnixChannelBadReply, FailsTheCallAndEveryLaterOne) {
    const DeviceHandle handle = channel.open("\\\\.\\Halvorn", DeviceAccess::ReadWrite);
    ASSERT_NE(handle, kInvalidHandle);
    peer.setReply(GetParam().reply);
    Bytes output(8);
    EXPECT_FALSE(channel.control(handle, 0x224008, {}, output));
    peer.setReply(frame({0, 8}, Bytes(8, 1)));
    EXPECT_FALSE(channel.control(handle, 0x224008, {}, output));
    channel.close(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, UnixChannelBadReply,
    ::testing::Values(BadReply{"MoreThanTheOutputHolds", frame({0, 9}, Bytes(9, 1))},
                      BadReply{"CountDisagreesWithLength", frame({0, 4}, Bytes(2, 1))},
                      BadReply{"BytesWithAFailure", frame({31, 2}, Bytes(2, 1))},
                      BadReply{"TooShort", frame({0})}, BadReply{"NoReplyAtAll", Bytes{}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// --- How a control call ended -----------------------------------------------------------

// What the driver does with the one control call it reads whole.
enum class DriverDoes {
    Answers,
    Refuses,
    ClosesAfterReading,
    HalfAReplyThenCloses,
    AnswersGarbage,
    StaysSilent
};

struct CallEndCase {
    const char* name;
    DriverDoes does;
    ControlEnd end;
};

void PrintTo(const CallEndCase& c, std::ostream* os) { *os << c.name; }

class UnixChannelCallEnd : public ::testing::TestWithParam<CallEndCase> {
  protected:
    static void serve(int fd, DriverDoes does) {
        namespace peer = kestrun::testing::peer;
        if (!peer::receiveFrame(fd) || !peer::sendBytes(fd, frame({0}))) return;
        if (!peer::receiveFrame(fd)) return;
        const Bytes answer = frame({0, 2}, {7, 9});
        switch (does) {
            case DriverDoes::Answers:
                peer::sendBytes(fd, answer);
                break;
            case DriverDoes::Refuses:
                peer::sendBytes(fd, frame({31, 0}));
                break;
            case DriverDoes::ClosesAfterReading:
                return;
            case DriverDoes::HalfAReplyThenCloses:
                peer::sendBytes(fd, firstBytesOf(answer, 6));
                return;
            case DriverDoes::AnswersGarbage:
                peer::sendBytes(fd, Bytes{3, 0, 0, 0});
                break;
            case DriverDoes::StaysSilent:
                break;
        }
        // Until the client closes, or the test ends.
        std::uint8_t byte;
        peer::receive(fd, &byte, 1, std::chrono::seconds(5));
    }
    static Bytes firstBytesOf(const Bytes& bytes, std::size_t count) {
        return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
    }

    kestrun::testing::TempDir dir;
    SocketPeer server{dir.path(), [](int fd, int) { serve(fd, GetParam().does); }};
    UnixDeviceChannel channel{dir.path(), std::chrono::milliseconds(300)};
};

// A driver that goes away after it has read a request whole may have acted
// on it, which neither a refusal nor a reply that never parses says; a call
// on a connection already shut never went out at all.
TEST_P(UnixChannelCallEnd, TellsHowTheCallEnded) {
    const DeviceHandle handle = channel.open("\\\\.\\Halvorn", DeviceAccess::ReadWrite);
    ASSERT_NE(handle, kInvalidHandle);
    Bytes output(8);
    const ControlResult result = channel.controlCall(handle, 0x228034, Bytes{1, 2, 3}, output);
    EXPECT_EQ(result.end, GetParam().end);
    EXPECT_EQ(result.returned, GetParam().end == ControlEnd::Answered ? 2u : 0u);
    if (GetParam().end != ControlEnd::Answered && GetParam().end != ControlEnd::Refused) {
        EXPECT_EQ(channel.controlCall(handle, 0x228034, Bytes{1, 2, 3}, output).end,
                  ControlEnd::NotSent);
    }
    channel.close(handle);
    EXPECT_EQ(channel.controlCall(kInvalidHandle, 0x228034, Bytes{1}, output).end,
              ControlEnd::NotSent);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, UnixChannelCallEnd,
    ::testing::Values(
        CallEndCase{"Answered", DriverDoes::Answers, ControlEnd::Answered},
        CallEndCase{"Refused", DriverDoes::Refuses, ControlEnd::Refused},
        CallEndCase{"ClosedAfterReadingTheRequest", DriverDoes::ClosesAfterReading,
                    ControlEnd::AnswerLost},
        CallEndCase{"ClosedInTheMiddleOfItsReply", DriverDoes::HalfAReplyThenCloses,
                    ControlEnd::AnswerLost},
        CallEndCase{"AReplyThatDoesNotParse", DriverDoes::AnswersGarbage, ControlEnd::Failed},
        CallEndCase{"NoReplyWithinTheWait", DriverDoes::StaysSilent, ControlEnd::Failed}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// --- Waits, with the usual timeouts -------------------------------------------------

// A channel with the usual waits: 10 s for a reply, 1 s for the version
// query's. Each call runs on a thread of its own, which the test waits for
// at most 5 s: a call that is still running then has waited on where it
// should have given up.
class UnixChannelUsualWaits : public ::testing::Test {
  protected:
    template <class Call>
    auto endsWithinFiveSeconds(Call call) {
        auto running = std::async(std::launch::async, call);
        EXPECT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "still waiting after 5 s";
        return running.get();
    }

    kestrun::testing::TempDir dir;
    Peer peer{dir.path()};
    UnixDeviceChannel channel{dir.path()};
};

struct EarlyEndCase {
    const char* name;
    std::uint32_t code;
    std::size_t capacity;
    Bytes reply;  // sent whole, and then nothing more
};

void PrintTo(const EarlyEndCase& c, std::ostream* os) { *os << c.name; }

class UnixChannelEarlyEnd : public UnixChannelUsualWaits,
                            public ::testing::WithParamInterface<EarlyEndCase> {};

// A version query met by silence or by part of a reply is given up after
// about a second; a reply to any call whose length or count cannot be right
// fails as soon as that word arrives. Either way the connection is shut, so
// the next call fails at once too.
TEST_P(UnixChannelEarlyEnd, FailsWellBeforeTheUsualWait) {
    const EarlyEndCase& c = GetParam();
    const DeviceHandle handle = channel.open("\\\\.\\Halvorn", DeviceAccess::ReadWrite);
    ASSERT_NE(handle, kInvalidHandle);
    peer.setReply(c.reply);
    Bytes output(c.capacity);

    EXPECT_FALSE(
        endsWithinFiveSeconds([&] { return channel.control(handle, c.code, {}, output); }));
    peer.setReply(frame({0, 8}, Bytes(8, 1)));
    EXPECT_FALSE(
        endsWithinFiveSeconds([&] { return channel.control(handle, c.code, {}, output); }));
    channel.close(handle);
}

Bytes firstBytes(const Bytes& bytes, std::size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, UnixChannelEarlyEnd,
    ::testing::Values(
        EarlyEndCase{"SilenceToTheVersionQuery", 0x224008, 8, {}},
        EarlyEndCase{"HalfAVersionReply", 0x224008, 8, firstBytes(frame({0, 8}, Bytes(8, 1)), 6)},
        EarlyEndCase{"AVersionReplyCutShort", 0x224008, 8,
                     firstBytes(frame({0, 8}, Bytes(8, 1)), 14)},
        EarlyEndCase{"GarbageToTheVersionQuery", 0x224008, 8, Bytes{'g', 'a', 'r', 'b', 'a', 'g'}},
        EarlyEndCase{"ALengthTooShortForAnyReply", 0x228034, 0, Bytes{3, 0, 0, 0}},
        EarlyEndCase{"ALengthBeyondTheOutput", 0x228034, 0, Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
        EarlyEndCase{"ACountThatDisagreesWithTheLength", 0x228034, 16,
                     Bytes{12, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// An open answered with a length other than 4 fails then, without waiting for
// a status that will not come.
TEST_F(UnixChannelUsualWaits, AnOpenAnsweredWithTheWrongLengthFailsAtOnce) {
    peer.setOpenReply(Bytes{9, 0, 0, 0});
    EXPECT_EQ(endsWithinFiveSeconds(
                  [&] { return channel.open("\\\\.\\Halvorn", DeviceAccess::ReadWrite); }),
              kInvalidHandle);
}

// Only the version query is given up early: a driver may take longer than
// that over a program request or a read, and is waited for.
TEST_F(UnixChannelUsualWaits, OtherCallsWaitLongerThanTheVersionQuery) {
    const DeviceHandle handle = channel.open("\\\\.\\Halvorn", DeviceAccess::ReadWrite);
    ASSERT_NE(handle, kInvalidHandle);
    peer.setReplyDelay(std::chrono::milliseconds(1500));
    peer.setReply(frame({0, 0}));
    EXPECT_TRUE(channel.control(handle, 0x228034, Bytes{1}, {}));
    peer.setReply(frame({0, 2}, {0x52, 0x23}));
    Bytes buffer(24);
    EXPECT_EQ(channel.read(handle, buffer), std::optional<std::size_t>(2));
    channel.close(handle);
}

// A peer in a child process, as the given user (none: as we are), that
// answers one open with success. It ends by itself; its exit code says how
// far it got: 0 a connection came, 2 it could not become the user, 3 it could
// not listen, 4 no connection came.
pid_t servePeerAs(const std::filesystem::path& dir, std::optional<uid_t> user) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (user && (::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(2);
    const int listener = testing::listenAt(dir / "Halvorn", 1);
    if (listener < 0) ::_exit(3);
    pollfd wait{listener, POLLIN, 0};
    if (::poll(&wait, 1, 5000) != 1) ::_exit(4);
    const int peer = ::accept(listener, nullptr, nullptr);
    std::uint8_t request[64];
    pollfd readable{peer, POLLIN, 0};
    if (::poll(&readable, 1, 5000) == 1 && ::recv(peer, request, sizeof request, 0) > 0) {
        const Bytes reply = frame({0});
        ::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::_exit(0);
}

TEST(UnixChannelPeerTest, ADeviceServedByAnotherUserIsNoDevice) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
    for (const bool asOther : {false, true}) {
        SCOPED_TRACE(asOther ? "served by uid 65534" : "served by root");
        kestrun::testing::TempDir dir;
        std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
        const pid_t server =
            servePeerAs(dir.path(), asOther ? std::optional<uid_t>(65534) : std::nullopt);
        for (int i = 0; i < 500 && !std::filesystem::exists(dir / "Halvorn"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        UnixDeviceChannel channel(dir.path(), std::chrono::milliseconds(2000));
        const DeviceHandle handle = channel.open("\\\\.\\Halvorn", DeviceAccess::ReadWrite);
        EXPECT_EQ(handle == kInvalidHandle, asOther);
        channel.close(handle);
        int status = 0;
        ASSERT_EQ(::waitpid(server, &status, 0), server);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the peer did not serve (exit " << WEXITSTATUS(status) << ")";
    }
}

// --- Permissions that keep this user out ---------------------------------------------

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// What the device at dir comes to for a child process running as nobody with
// the given supplementary groups: "open", or the message for a device that
// did not open. The one open that gets through, if any, is answered here
// with success, on this thread, while the child waits for it.
std::string openAsNobody(const std::filesystem::path& dir, int listener,
                         const std::vector<gid_t>& groups) {
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(result[0]);
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(kNogroup) != 0 ||
            ::setuid(kNobody) != 0)
            ::_exit(2);
        UnixDeviceChannel channel(dir, std::chrono::seconds(10));
        DriverDevice device(channel);
        device.open();
        const std::string said =
            device.isOpen() ? "open" : deviceNotOpenMessage(device.openFailure()).text;
        const bool written =
            ::write(result[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(result[1]);
    std::string said;
    int served = -1;
    for (bool done = false; !done;) {
        pollfd waits[2] = {{result[0], POLLIN, 0}, {listener, POLLIN, 0}};
        if (::poll(waits, listener < 0 ? 1 : 2, 10000) <= 0) break;
        if (waits[1].revents != 0 && served < 0) {
            served = ::accept(listener, nullptr, nullptr);
            std::uint8_t request[64];
            if (served >= 0 && ::recv(served, request, sizeof request, 0) > 0) {
                const Bytes reply = frame({0});
                ::send(served, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        if (waits[0].revents != 0) {
            char bytes[512];
            const ssize_t n = ::read(result[0], bytes, sizeof bytes);
            if (n > 0) said.append(bytes, static_cast<std::size_t>(n));
            done = n <= 0;
        }
    }
    ::close(result[0]);
    if (served >= 0) ::close(served);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child failed (exit " + std::to_string(WEXITSTATUS(status)) + ")";
    return said;
}

std::string refusal(const std::string& user, const std::string& group) {
    return "Unable to open the device!\nhalvornd is running, but this user may not use it: join "
           "the group " +
           group + " (sudo adduser " + user + " " + group + ") and log in again.";
}

// A gid with no entry in the group database.
gid_t namelessGroup() {
    gid_t gid = 4242;
    while (::getgrgid(gid) != nullptr) ++gid;
    return gid;
}

// The socket and its folder as halvornd --group leaves them (0660 and 0750
// to the group), and variations on it: the message names the group of what
// refused, and a member gets through.
TEST(UnixChannelPermissionTest, AUserTheSocketKeepsOutIsToldWhichGroupToJoin) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to open the device as another user";
    const group* users = ::getgrnam("users");
    if (users == nullptr) GTEST_SKIP() << "needs the group users";
    const gid_t usersGid = users->gr_gid;
    const gid_t nameless = namelessGroup();
    const passwd* nobody = ::getpwuid(kNobody);
    const std::string user = nobody != nullptr ? nobody->pw_name : std::to_string(kNobody);

    enum class Socket { Listening, Stale, None };
    const struct {
        const char* name;
        mode_t folderMode;
        gid_t folderGroup;
        Socket socket;
        mode_t socketMode;
        gid_t socketGroup;
        std::vector<gid_t> groups;  // nobody's supplementary groups
        std::string said;
    } cases[] = {
        {"as halvornd --group leaves them",
         0750,
         usersGid,
         Socket::Listening,
         0660,
         usersGid,
         {},
         refusal(user, "users")},
        {"a folder open to all, the socket to its group",
         0755,
         0,
         Socket::Listening,
         0660,
         usersGid,
         {},
         refusal(user, "users")},
        {"the folder's group, as the socket cannot be seen",
         0750,
         usersGid,
         Socket::Listening,
         0660,
         nameless,
         {},
         refusal(user, "users")},
        {"a group without a name",
         0755,
         0,
         Socket::Listening,
         0660,
         nameless,
         {},
         refusal(user, std::to_string(nameless))},
        {"a member of the group",
         0750,
         usersGid,
         Socket::Listening,
         0660,
         usersGid,
         {usersGid},
         "open"},
        {"no socket", 0755, 0, Socket::None, 0, 0, {}, "Unable to open the device!"},
        {"a socket nothing listens on",
         0755,
         0,
         Socket::Stale,
         0666,
         0,
         {},
         "Unable to open the device!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kestrun::testing::TempDir temp;
        ::chmod(temp.path().c_str(), 0755);
        const std::filesystem::path dir = temp.path() / "device";
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        int listener = -1;
        if (c.socket != Socket::None) {
            listener = testing::listenAt(dir / "Halvorn", 4);
            ASSERT_GE(listener, 0);
            ASSERT_EQ(::chown((dir / "Halvorn").c_str(), 0, c.socketGroup), 0);
            ASSERT_EQ(::chmod((dir / "Halvorn").c_str(), c.socketMode), 0);
            if (c.socket == Socket::Stale) {
                ::close(listener);
                listener = -1;
            }
        }
        ASSERT_EQ(::chown(dir.c_str(), 0, c.folderGroup), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.folderMode), 0);
        EXPECT_EQ(openAsNobody(dir, listener, c.groups), c.said);
        if (listener >= 0) ::close(listener);
    }
}

}  // namespace
}  // namespace kestrun::driver
