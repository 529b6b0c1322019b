// A program request is applied only while its client still waits for the
// answer: within the deadline after its frame began to arrive, and while the
// client keeps its connection. When it is not, nothing changes: the old
// program stays in force, or is put back in force when the backend had the
// new one already, and its state file stays as it was. The daemon's clock
// and backend are the test's, so a slow daemon is a clock that moves, never
// a wait.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "halvorn/wire/socket_io.h"
#include "server_fixture.h"
#include "support/socket_peer.h"
#include "support/unix_socket.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

// A steady clock that moves only when told; any thread may read it.
class TestClock {
  public:
    SteadyTime now() const { return start_ + std::chrono::milliseconds(ms_.load()); }
    void advance(std::chrono::milliseconds by) { ms_ += by.count(); }
    std::function<SteadyTime()> source() const {
        return [this] { return now(); };
    }

  private:
    const SteadyTime start_ = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> ms_{0};
};

// What a ScriptedBackend was given, and what it does while it installs.
struct Script {
    std::mutex mutex;
    std::vector<std::pair<Table, std::size_t>> installs;  // table, nodes
    std::function<void()> duringInstall;                  // a slow transaction, say
};

// Takes every program and simulates.
class ScriptedBackend final : public Backend {
  public:
    explicit ScriptedBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    std::string_view name() const override { return "test"; }
    bool simulates() const override { return true; }
    Status install(Table table, const std::shared_ptr<const Program>& program) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(script_->mutex);
            script_->installs.emplace_back(table, program->nodes.size());
            hook = std::exchange(script_->duringInstall, nullptr);
        }
        if (hook) hook();
        return Status::OK();
    }

  private:
    std::shared_ptr<Script> script_;
};

const Bytes& oldTcp() {
    static const Bytes bytes = testing::vectorRequest("outgoing-range-reflection", 1);  // 7 nodes
    return bytes;
}
const Bytes& newTcp() {
    static const Bytes bytes = testing::vectorRequest("one-incoming-tcp", 1);  // 4 nodes
    return bytes;
}

TEST(ProgramDeadline, ARequestPastItsDeadlineOrWhoseClientHungUpIsNotApplied) {
    struct Case {
        const char* name;
        std::chrono::milliseconds waited;
        bool hungUp;
        const char* refusal;  // nothing: applied
    };
    const std::vector<Case> cases = {
        {"just in time", 5000ms, false, nullptr},
        {"just too late", 5001ms, false,
         "refused rules-1: it came 5.0 s ago, past its deadline of 5 s; nothing was applied"},
        {"six times slower than a second", 6000ms, false,
         "refused rules-1: it came 6.0 s ago, past its deadline of 5 s; nothing was applied"},
        {"the client hung up", 0ms, true,
         "refused rules-1: the client has closed its connection; nothing was applied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        auto script = std::make_shared<Script>();
        testing::CapturedLog log;
        DeviceConfig config;
        config.clock = clock.source();
        Device device(config, std::make_unique<ScriptedBackend>(script), log.sink());
        ASSERT_EQ(device.sendProgram(oldTcp(), {clock.now(), [] { return false; }}),
                  status::kSuccess);
        const SteadyTime arrived = clock.now();
        clock.advance(c.waited);
        const std::uint32_t status =
            device.sendProgram(newTcp(), {arrived, [&] { return c.hungUp; }});
        ASSERT_TRUE(device.program(Table::Tcp));
        if (c.refusal == nullptr) {
            EXPECT_EQ(status, status::kSuccess);
            EXPECT_EQ(device.program(Table::Tcp)->nodes.size(), 4u);
            continue;
        }
        EXPECT_EQ(status, status::kDeviceFailure);
        EXPECT_TRUE(log.contains(c.refusal)) << log.all();
        EXPECT_EQ(device.program(Table::Tcp)->nodes.size(), 7u);
        // The backend never saw it.
        EXPECT_EQ(script->installs, (std::vector<std::pair<Table, std::size_t>>{{Table::Tcp, 7}}));
    }
}

TEST(ProgramDeadline, ARequestWithoutADeadlineIsApplied) {
    // As a request made inside the daemon's own process is.
    auto script = std::make_shared<Script>();
    Device device({}, std::make_unique<ScriptedBackend>(script), [](std::string_view) {});
    EXPECT_EQ(device.sendProgram(newTcp()), status::kSuccess);
    EXPECT_EQ(device.program(Table::Tcp)->nodes.size(), 4u);
}

TEST(ProgramDeadline, AHungUpPeerIsSeenWithoutReading) {
    struct Case {
        const char* name;
        std::function<void(int peer)> act;
        bool hungUp;
    };
    const std::vector<Case> cases = {
        {"open and quiet", [](int) {}, false},
        {"a frame waiting to be read", [](int peer) { ::send(peer, "abcd", 4, MSG_NOSIGNAL); },
         false},
        {"shut for sending", [](int peer) { ::shutdown(peer, SHUT_WR); }, true},
        {"shut both ways", [](int peer) { ::shutdown(peer, SHUT_RDWR); }, true},
        {"closed after sending",
         [](int peer) {
             ::send(peer, "abcd", 4, MSG_NOSIGNAL);
             ::shutdown(peer, SHUT_RDWR);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        c.act(pair[1]);
        EXPECT_EQ(peerHasHungUp(pair[0]), c.hungUp);
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

class ServedDeadline : public testing::ServerTest {
  protected:
    ServerConfig deadlineConfig() const {
        ServerConfig c = config();
        c.device.stateDir = stateDir();
        c.device.clock = clock_.source();
        return c;
    }
    void startWith(const std::shared_ptr<Script>& script) {
        ASSERT_TRUE(startServer(deadlineConfig(), std::make_unique<ScriptedBackend>(script)).ok());
    }
    std::vector<std::pair<Table, std::size_t>> installsSince(Script& script, std::size_t from) {
        std::lock_guard lock(script.mutex);
        return {script.installs.begin() + static_cast<std::ptrdiff_t>(from), script.installs.end()};
    }
    std::size_t installCount(Script& script) {
        std::lock_guard lock(script.mutex);
        return script.installs.size();
    }
    // The old program is in force, and is what a restart brings back.
    void expectTheOldProgram() {
        const auto check = [this] {
            Client control = open();
            SimulateAnswer a =
                simulate(control, {Protocol::Tcp, Direction::Outgoing, 5003, 0xC6120001});
            EXPECT_EQ(a.destinationPort, 6003);
            a = simulate(control, {Protocol::Tcp, Direction::Incoming, 8080, 0xC6120001});
            EXPECT_EQ(a.flags, 0u);  // no rule: the new program is not in force
        };
        check();
        EXPECT_EQ(kestrun::testing::readBytes(stateDir() / "request-1.bin"), oldTcp());
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(stateDir()))
            ++files;
        EXPECT_EQ(files, 1u) << "a temporary file was left behind";
        stopServer();
        startWith(std::make_shared<Script>());
        check();
    }

    TestClock clock_;
};

TEST_F(ServedDeadline, ADeadlinePassedWhileTheBackendWorkedPutsTheOldProgramBack) {
    auto script = std::make_shared<Script>();
    startWith(script);
    Client control = open();
    ASSERT_EQ(send(control, oldTcp()), status::kSuccess);
    const std::size_t before = installCount(*script);
    // A transaction of one second, six times slower.
    {
        std::lock_guard lock(script->mutex);
        script->duringInstall = [this] { clock_.advance(6000ms); };
    }
    EXPECT_EQ(send(control, newTcp()), status::kDeviceFailure);
    EXPECT_EQ(installsSince(*script, before),
              (std::vector<std::pair<Table, std::size_t>>{{Table::Tcp, 4}, {Table::Tcp, 7}}));
    EXPECT_TRUE(
        log().contains("refused rules-1: it came 6.0 s ago, past its deadline of 5 s, "
                       "once the test backend had it; the old program is back in force"))
        << log().all();
    expectTheOldProgram();
}

TEST_F(ServedDeadline, AClientThatHangsUpWhileTheBackendWorksGetsNothingApplied) {
    auto script = std::make_shared<Script>();
    startWith(script);
    {
        Client control = open();
        ASSERT_EQ(send(control, oldTcp()), status::kSuccess);
    }
    const int fd = kestrun::testing::connectTo(deviceDir() / kSocketName);
    ASSERT_GE(fd, 0);
    namespace peer = kestrun::testing::peer;
    ASSERT_TRUE(peer::sendBytes(fd, openFrame(3, "")));
    ASSERT_EQ(peer::receiveFrame(fd), statusFrame(status::kSuccess));
    const std::size_t before = installCount(*script);
    {
        std::lock_guard lock(script->mutex);
        script->duringInstall = [fd] { ::shutdown(fd, SHUT_RDWR); };  // the client gives up
    }
    ASSERT_TRUE(peer::sendBytes(fd, controlFrame(code::kSendProgram, 0, newTcp())));
    EXPECT_FALSE(peer::receiveFrame(fd));
    ::close(fd);
    // The connection's thread logs before it answers into the closed socket.
    for (int i = 0; i < 500 && !log().contains("back in force"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(
        log().contains("refused rules-1: the client has closed its connection, once the "
                       "test backend had it; the old program is back in force"))
        << log().all();
    EXPECT_EQ(installsSince(*script, before),
              (std::vector<std::pair<Table, std::size_t>>{{Table::Tcp, 4}, {Table::Tcp, 7}}));
    expectTheOldProgram();
}

}  // namespace
}  // namespace halvorn
