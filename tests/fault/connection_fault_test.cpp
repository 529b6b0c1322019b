// halvornd's side of misbehaving clients: a client that sends half a frame
// and stalls, one that floods frames without reading the answers, and 500
// connections at once. The daemon must go on serving everyone else, hold no
// more for a stalled frame than what arrived, and still stop cleanly.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "support/allocation_probe.h"
#include "support/socket_peer.h"
#include "support/unix_socket.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;
namespace peer = kestrun::testing::peer;
using testing::Bytes;

// A connection that the test drives byte by byte; closed with the object.
class RawConnection {
  public:
    explicit RawConnection(const std::filesystem::path& socket) {
        fd_ = kestrun::testing::connectTo(socket);
        connected_ = fd_ >= 0;
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool connected() const { return connected_; }
    bool send(const Bytes& bytes) { return peer::sendBytes(fd_, bytes); }
    std::optional<Bytes> receiveFrame() { return peer::receiveFrame(fd_); }
    // Opens the control handle, for reading and writing.
    bool openControl() {
        if (!send(openFrame(3, ""))) return false;
        const std::optional<Bytes> reply = receiveFrame();
        return reply && *reply == statusFrame(status::kSuccess);
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

Bytes versionQuery() { return controlFrame(code::kQueryVersion, 8, {}); }

class MisbehavingClients : public testing::ServerTest {
  protected:
    void SetUp() override {
        // Every client here runs as this test's own uid: the bound on one
        // user's share is lifted, so that these cases load the daemon itself
        // (that bound has tests of its own).
        ServerConfig c = config();
        c.maxConnectionsPerUser = c.maxConnections;
        ASSERT_TRUE(startServer(c).ok());
        steady_.emplace(open());
        ASSERT_EQ(send(*steady_, testing::vectorRequest("one-incoming-tcp", 1)), status::kSuccess);
    }
    std::filesystem::path socket() const { return deviceDir() / kSocketName; }

    // The daemon still answers: a version query and a simulated connection
    // through the program in force come back right.
    static void expectServing(Client& client) {
        const auto version = client.control(code::kQueryVersion, 8);
        ASSERT_TRUE(version);
        EXPECT_EQ(version->status, status::kSuccess);
        const SimulateAnswer answer =
            simulate(client, {Protocol::Tcp, Direction::Incoming, 8080, 0xC0A8000A});
        EXPECT_EQ(answer.destinationPort, 80);
    }

    std::optional<Client> steady_;
};

TEST_F(MisbehavingClients, HalfAFrameHoldsOnlyWhatArrivedAndStopsNobody) {
    // Stalled in the length word, and stalled 1000 bytes into frames that
    // announce 1 MiB.
    const Bytes announced = [] {
        Bytes frame = controlFrame(code::kSendProgram, 0, Bytes(kMaxFrameLength - 16, 0));
        frame.resize(4 + 16 + 1000);
        return frame;
    }();
    std::vector<std::unique_ptr<RawConnection>> stalled;
    stalled.reserve(20);
    kestrun::testing::AllocationProbe probe;
    RawConnection inLength(socket());
    ASSERT_TRUE(inLength.openControl());
    ASSERT_TRUE(inLength.send({0x10, 0x00}));
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(socket()));
        ASSERT_TRUE(stalled.back()->openControl());
        ASSERT_TRUE(stalled.back()->send(announced));
    }
    std::this_thread::sleep_for(300ms);  // time for the daemon to read what came

    expectServing(*steady_);
    // Nothing near the announced 1 MiB was reserved for any of them.
    EXPECT_LT(probe.largest(), std::size_t{64 * 1024});

    // A frame that arrives in two parts, with a pause between, is answered
    // as a whole.
    RawConnection slow(socket());
    ASSERT_TRUE(slow.openControl());
    const Bytes frame = controlFrame(code::kSendProgram, 0, testing::vectorRequest("mixed-40", 1));
    const std::size_t half = frame.size() / 2;
    ASSERT_TRUE(slow.send(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(half))));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(slow.send(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(half), frame.end())));
    EXPECT_EQ(slow.receiveFrame(), dataFrame(status::kSuccess, {}));
    EXPECT_TRUE(log().contains("accepted rules-1"));
    // Stopping does not wait for the stalled frames (TearDown stops).
}

TEST_F(MisbehavingClients, AFloodThatReadsNoAnswersStopsNobody) {
    RawConnection flood(socket());
    ASSERT_TRUE(flood.openControl());
    // More frames than the socket buffers hold: the daemon's answers back up
    // until its writes block, and the flood's own writes block after them.
    constexpr int kFrames = 50000;
    std::thread sender([&] {
        Bytes all;
        for (int i = 0; i < kFrames; ++i) {
            const Bytes one = versionQuery();
            all.insert(all.end(), one.begin(), one.end());
        }
        EXPECT_TRUE(flood.send(all));
    });
    std::this_thread::sleep_for(200ms);
    expectServing(*steady_);

    // Every answer is there, in order, once the flood reads them.
    Bytes version(8);
    kestrun::le::putU64(version.data(), kDefaultInterfaceVersion);
    const Bytes expected = dataFrame(status::kSuccess, version);
    int answered = 0;
    while (answered < kFrames) {
        const std::optional<Bytes> reply = flood.receiveFrame();
        if (!reply || *reply != expected) break;
        ++answered;
    }
    sender.join();
    EXPECT_EQ(answered, kFrames);
    expectServing(*steady_);
}

TEST_F(MisbehavingClients, FiveHundredConnectionsAtOnceAreAllServed) {
    constexpr int kConnections = 500;
    // Each connection takes a descriptor here and one in the daemon.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * kConnections + 64) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kConnections + 64);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 2 * kConnections + 64) {
        GTEST_SKIP() << "only " << files.rlim_cur << " open files are allowed";
    }

    // Half hold the control handle, half a handle on the alert stream.
    std::vector<Client> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(i % 2 == 0 ? open() : open(1, "f69b9"));
    }
    // Every one of them is served while all are open.
    for (int i = 0; i < kConnections; i += 2) {
        const auto reply = clients[i].control(code::kQueryVersion, 8);
        ASSERT_TRUE(reply) << "connection " << i;
        EXPECT_EQ(reply->status, status::kSuccess);
    }
    ASSERT_EQ(send(clients[0], testing::vectorRequest("one-incoming-tcp-alerts", 1)),
              status::kSuccess);
    const SimulateAnswer answer =
        simulate(clients[0], {Protocol::Tcp, Direction::Incoming, 8080, 0xC0A8000A});
    EXPECT_EQ(answer.recordCount, 2u);
    // The pair went to each of the 250 stream handles.
    for (int i = 1; i < kConnections; i += 2) {
        const auto reply = clients[i].read(1000);
        ASSERT_TRUE(reply) << "connection " << i;
        EXPECT_EQ(reply->data.size(), std::size_t{64 + 30}) << "connection " << i;
    }
    Client fresh = open();
    expectServing(fresh);
    clients.clear();
    expectServing(*steady_);
}

}  // namespace
}  // namespace halvorn
