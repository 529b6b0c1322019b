// The frame protocol and the control codes, over a real socket.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "halvorn/device/device.h"
#include "server_fixture.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using Clock = std::chrono::steady_clock;

// GoogleTest builds a new fixture for every test and runs SetUp before the body, so a test can
// connect at once and none here relies on what an earlier one sent.
class DeviceChannel : public testing::ServerTest {
  protected:
    void SetUp() override { startServer(); }
};

// A connection's first frame is an open that carries an access value and a sub-path. The server
// answers with a status whether it accepts the open or not, so a client learns why it was refused
// before the connection goes down.
TEST_F(DeviceChannel, OpensAreAnsweredAndARefusedOneEndsTheConnection) {
    struct Case {
        std::uint32_t access;
        std::string subPath;
        std::uint32_t status;
    };
    // Access 1, 2 and 3 are taken; 0, 4 and all ones are not. A sub-path is either empty, for the
    // control handle, or a stream number in lower-case hex: f69b9 is 1010105. Each number has one
    // spelling, so a leading zero or capitals are not found, nor is zero itself. 100000000 is
    // 2^32, one more than 32 bits can hold.
    const std::vector<Case> cases = {
        {3, "", status::kSuccess},
        {1, "", status::kSuccess},
        {1, "f69b9", status::kSuccess},
        {2, "1", status::kSuccess},
        {0, "", status::kInvalidParameter},
        {4, "", status::kInvalidParameter},
        {0xFFFFFFFF, "f69b9", status::kInvalidParameter},
        {1, "0", status::kNotFound},
        {1, "0f69b9", status::kNotFound},
        {1, "F69B9", status::kNotFound},
        {1, "100000000", status::kNotFound},
        {1, "event", status::kNotFound},
        {1, "f69b9\\x", status::kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.access) + " '" + c.subPath + "'");
        // Each case needs its own connection, since a refused open ends the one it came on and an
        // accepted one cannot be followed by a second open.
        Client client = connect();
        EXPECT_EQ(client.open(c.access, c.subPath), c.status);
        if (c.status != status::kSuccess) {
            EXPECT_TRUE(client.closedByPeer());
        }
    }
}

// The open has to come first and come once. Breaking either rule gets no status reply that the
// test waits for: the connection is simply closed.
TEST_F(DeviceChannel, TheFirstFrameMustBeTheOnlyOpen) {
    // Both frames are well formed and would be answered on an opened connection, so it is their
    // place in the order that ends this one.
    const Bytes notOpen[] = {controlFrame(code::kQueryVersion, 8, {}), readFrame(16)};
    for (const Bytes& frame : notOpen) {
        // connect() only makes the connection; open() also sends the open frame. The early frames
        // need the former, and the second open below needs the latter.
        Client client = connect();
        ASSERT_TRUE(client.send(frame));
        EXPECT_TRUE(client.closedByPeer());
    }
    Client twice = open();
    ASSERT_TRUE(twice.send(openFrame(3, "")));
    EXPECT_TRUE(twice.closedByPeer());
}

// Unlike a bad open or a bad frame, a refused control call gets a reply with a status. Which codes
// a connection may use depends on its sub-path, and what it may do with them on the access it
// asked for at open.
TEST_F(DeviceChannel, CodesNeedTheirHandleAndAccess) {
    const Bytes four = {0xE8, 0x03, 0, 0};  // 1000
    // The encoded input is copied into a Bytes so that the table can hold it next to the other
    // inputs and cut one byte off it for the 15-byte case.
    const auto simulateInput = encodeSimulateInput({});
    const Bytes sim(simulateInput.begin(), simulateInput.end());
    struct Case {
        const char* name;
        std::uint32_t access;
        const char* subPath;
        std::uint32_t code;
        std::uint32_t capacity;
        Bytes input;
        std::uint32_t status;
    };
    // The rows also pin the order of the checks. A program request on a read-only handle has empty
    // input too, yet the answer is kAccessDenied; the same empty request with access 3 gives
    // kInvalidParameter. Access is therefore judged before the input. Sizes are tested on their
    // edges: 7 bytes of room where 8 are needed, 15 where 16 are, and 3 or 5 input bytes where 4
    // are.
    const std::vector<Case> cases = {
        {"version, read-only handle", 1, "", code::kQueryVersion, 8, {}, status::kSuccess},
        {"version, write-only handle", 2, "", code::kQueryVersion, 8, {}, status::kAccessDenied},
        {"program, read-only handle", 1, "", code::kSendProgram, 0, {}, status::kAccessDenied},
        {"simulate, read-only handle", 1, "", code::kSimulate, 16, sim, status::kAccessDenied},
        {"simulate, write-only handle", 2, "", code::kSimulate, 16, sim, status::kAccessDenied},
        {"unknown code", 3, "", 0x220000, 0, {}, status::kInvalidFunction},
        {"another device type", 3, "", 0x124008, 8, {}, status::kInvalidFunction},
        {"stream code on the control handle", 3, "", code::kConfigureStream, 0, four,
         status::kInvalidFunction},
        {"version on a stream handle",
         1,
         "f69b9",
         code::kQueryVersion,
         8,
         {},
         status::kInvalidFunction},
        {"simulate on a stream handle", 3, "f69b9", code::kSimulate, 16, sim,
         status::kInvalidFunction},
        {"version with input", 3, "", code::kQueryVersion, 8, {0}, status::kInvalidParameter},
        {"version into 7 bytes", 3, "", code::kQueryVersion, 7, {}, status::kBufferTooSmall},
        {"simulate into 15 bytes", 3, "", code::kSimulate, 15, sim, status::kBufferTooSmall},
        {"simulate with 15 input bytes", 3, "", code::kSimulate, 16,
         Bytes(sim.begin(), sim.end() - 1), status::kInvalidParameter},
        {"empty program request", 3, "", code::kSendProgram, 0, {}, status::kInvalidParameter},
        {"configure", 1, "f69b9", code::kConfigureStream, 0, four, status::kSuccess},
        {"configure, write-only stream", 2, "f69b9", code::kConfigureStream, 0, four,
         status::kAccessDenied},
        {"configure with 3 bytes",
         1,
         "f69b9",
         code::kConfigureStream,
         0,
         {1, 2, 3},
         status::kInvalidParameter},
        {"configure with 5 bytes",
         1,
         "f69b9",
         code::kConfigureStream,
         0,
         {1, 2, 3, 4, 5},
         status::kInvalidParameter},
        {"reset", 1, "f69b9", code::kResetStream, 0, {}, status::kSuccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Access and sub-path are fixed when a connection opens, so every row opens its own.
        Client client = open(c.access, c.subPath);
        const auto reply = client.control(c.code, c.capacity, c.input);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // A refusal must not carry part of an answer, not even when the buffer was merely too
        // small.
        if (c.status != status::kSuccess) {
            EXPECT_TRUE(reply->data.empty());
        }
        // A refused call leaves the connection usable.
        EXPECT_TRUE(client.control(0x220000, 0));
    }
}

// The two refusals have different causes. The control handle has full access but nothing to read,
// so the function is invalid there; the second handle is on a stream but was opened with access 2,
// which does not include reading.
TEST_F(DeviceChannel, ReadsNeedAReadableStreamHandle) {
    Client control = open(3, "");
    auto reply = control.read(64);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::kInvalidFunction);
    Client writeOnly = open(2, "f69b9");
    reply = writeOnly.read(64);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::kAccessDenied);
}

// The capacity of 64 is an upper limit only: the reply holds the 8 bytes of the version and is not
// padded. Its last four bytes, read as one little-endian number, are 0x00040027.
TEST_F(DeviceChannel, TheVersionIsEightLittleEndianBytes) {
    Client client = open();
    const auto reply = client.control(code::kQueryVersion, 64);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::kSuccess);
    EXPECT_EQ(reply->data, (Bytes{0, 0, 0, 0, 0x27, 0, 0x04, 0}));
}

// A program replaces the one in force for its table only after it has been accepted. The test asks
// the same question, where incoming 8080 goes, after each request to show that neither a refused
// program nor one for the other table changes the answer.
TEST_F(DeviceChannel, ARefusedProgramLeavesTheAcceptedOneInForce) {
    Client control = open();
    // The address is in host order: 0xC6120001 is 198.18.0.1.
    const Connection in8080{halvorn::Protocol::Tcp, Direction::Incoming, 8080, 0xC6120001};
    EXPECT_EQ(simulate(control, in8080).flags, 0u);  // nothing in force yet

    ASSERT_EQ(send(control, testing::vectorRequest("one-incoming-tcp", 1)), status::kSuccess);
    SimulateAnswer answer = simulate(control, in8080);
    EXPECT_EQ(answer.flags, simulate_flag::kMatched | simulate_flag::kTranslated);
    EXPECT_EQ(answer.destinationPort, 80);
    EXPECT_EQ(answer.destination, kLocalHost);
    EXPECT_TRUE(log().contains("accepted rules-1: 4 nodes, 12 actions"));

    // The same table with a dangling link: refused, and 8080 still goes to 80.
    Bytes broken = testing::vectorRequest("outgoing-range-reflection", 1);
    // Only the link field of action 5 is overwritten, so the rest of the request still decodes and
    // the log can name the exact action and node id.
    testing::put32(broken, testing::RequestMap(broken).action(5) + 0x10, 12345);
    EXPECT_EQ(send(control, broken), status::kInvalidParameter);
    EXPECT_TRUE(log().contains("refused rules-1: action 5 links to unknown node id 12345"));
    answer = simulate(control, in8080);
    EXPECT_EQ(answer.destinationPort, 80);

    // A good table-2 request does not touch table 1.
    ASSERT_EQ(send(control, testing::vectorRequest("udp-range-reflection", 2)), status::kSuccess);
    EXPECT_EQ(simulate(control, in8080).destinationPort, 80);
    // The protocol picks the table: the Tcp connection above is answered from table 1, this Udp
    // one from table 2.
    answer = simulate(control, {halvorn::Protocol::Udp, Direction::Outgoing, 5001, 0xC6120001});
    EXPECT_EQ(answer.destinationPort, 6001);
    EXPECT_EQ(answer.flags,
              simulate_flag::kMatched | simulate_flag::kTranslated | simulate_flag::kReflected);
}

// After a bad frame the server can't tell where the next one begins, so it closes the connection.
// The steady client, opened before the others, is asked again after each case to show that the
// server and its other connections carry on.
TEST_F(DeviceChannel, ABadFrameEndsOnlyItsOwnConnection) {
    Client steady = open();
    const std::vector<std::pair<const char*, std::function<Bytes()>>> frames = {
        {"length over 1 MiB",
         [] {
             // The length is little-endian 0x00100001, or 1,048,577: one byte over the limit. No
             // body follows, so the server has to refuse on the length alone and must not wait for
             // the rest.
             return Bytes{0x01, 0x00, 0x10, 0x00};
         }},
        {"length of all ones",
         [] {
             // Adding the 4 prefix bytes to this length in 32 bits would wrap round to 3, so a
             // limit checked after such a sum would let it through.
             return Bytes{0xFF, 0xFF, 0xFF, 0xFF};
         }},
        {"length shorter than an op", [] { return Bytes{0x02, 0, 0, 0, 2, 0}; }},
        {"control with a wrong input length",
         [] {
             Bytes frame = controlFrame(code::kQueryVersion, 8, Bytes{1, 2});
             // The 4 skips the frame's own length and the 12 leads to the input length inside the
             // body. The frame's length stays right; only the inner count, 3 for 2 bytes present,
             // disagrees with it.
             testing::put32(frame, 4 + 12, 3);
             return frame;
         }},
        {"unknown op", [] { return Bytes{4, 0, 0, 0, 9, 0, 0, 0}; }},
    };
    for (const auto& [name, make] : frames) {
        SCOPED_TRACE(name);
        // The victim is opened first, so that it is the frame's content that ends the connection
        // and not the rule that an open comes first.
        Client victim = open();
        ASSERT_TRUE(victim.send(make()));
        EXPECT_TRUE(victim.closedByPeer());
        const auto reply = steady.control(code::kQueryVersion, 8);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, status::kSuccess);
    }
    // The same as a first frame.
    Client early = connect();
    ASSERT_TRUE(early.send(Bytes{0x01, 0x00, 0x10, 0x00}));
    EXPECT_TRUE(early.closedByPeer());
}

// A reflected connection makes two lines, the reflection's and the
// translation's: a handle whose queue is full gets both or counts one missed
// connection, so the lines it read and the count add up to the connections.
TEST_F(DeviceChannel, AFullQueueCountsAConnectionOfTwoLinesOnce) {
    Client control = open();
    ASSERT_EQ(send(control, testing::vectorRequest("outgoing-range-reflection", 1)),
              status::kSuccess);
    Client stream = open(1, "f69b9");
    // 204 bytes of the 1 MiB queue each: room for about 5140.
    constexpr std::uint64_t kConnections = 6000;
    const Connection out5003{halvorn::Protocol::Tcp, Direction::Outgoing, 5003, 0xC6120001};
    for (std::uint64_t i = 0; i < kConnections; ++i)
        ASSERT_EQ(simulate(control, out5003).recordCount, 4u);
    std::uint64_t missed = 0;
    std::uint64_t records = 0;
    for (;;) {
        const auto reply = stream.control(code::kReadRecords, 1u << 19);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, status::kSuccess);
        ASSERT_GE(reply->data.size(), 8u);
        missed += kestrun::le::getU64(reply->data.data());
        std::uint64_t here = 0;
        for (std::size_t at = 8; at + 4 <= reply->data.size(); ++here)
            at += 4 + testing::get32(reply->data, at);
        records += here;
        if (here == 0) break;
    }
    EXPECT_GT(missed, 0u);
    EXPECT_EQ(records % 4, 0u);
    EXPECT_EQ(records / 4 + missed, kConnections);
}

class Events : public testing::ServerTest {
  protected:
    void SetUp() override {
        startServer();
        control_.emplace(open());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test waits for
        // records from a program that was never accepted.
        ASSERT_EQ(send(*control_, testing::vectorRequest("one-incoming-tcp-alerts", 1)),
                  status::kSuccess);
    }
    // Incoming 8080 from 192.168.0.10: an address record (kind 6) and a port
    // record (kind 7) on stream 1010105.
    void connectionArrives() {
        const SimulateAnswer answer =
            simulate(*control_, {halvorn::Protocol::Tcp, Direction::Incoming, 8080, 0xC0A8000A});
        // simulate() does more than answer: the records it counts here are queued on the stream,
        // which is what the tests below read.
        EXPECT_EQ(answer.recordCount, 2u);
    }
    // Optional because the connection can be made only once SetUp has started the server, after
    // the fixture is constructed.
    std::optional<Client> control_;
};

TEST_F(Events, RecordsArriveOnTheirStreamOnly) {
    Client stream = open(1, "f69b9");
    Client other = open(1, "f69b8");
    const Bytes thousand = {0xE8, 0x03, 0, 0};
    EXPECT_EQ(stream.control(code::kConfigureStream, 0, thousand)->status, status::kSuccess);
    connectionArrives();
    const auto reply = stream.read(4096);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::kSuccess);
    // Each record is a 24-byte header and its payload: 24 + 40 for the address record and 24 + 6
    // for the port record. The kind is at offset 12 of the header, so the second record's is at 64
    // + 12, and its port is 4 bytes into the payload.
    ASSERT_EQ(reply->data.size(), 64u + 30u);
    EXPECT_EQ(testing::get32(reply->data, 0), 0x72612352u);
    EXPECT_EQ(testing::get32(reply->data, 12), 6u);
    EXPECT_EQ(testing::get32(reply->data, 24 + 8), 0xC0A8000Au);
    EXPECT_EQ(testing::get32(reply->data, 64 + 12), 7u);
    EXPECT_EQ(kestrun::le::getU16(reply->data.data() + 64 + 24 + 4), 8080);
    // The neighbouring stream, 1010104, was opened before the connection arrived as well, so its
    // empty read means that nothing was sent to it, not that it came too late.
    const auto nothing = other.read(4096);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->data.empty());
}

TEST_F(Events, AReadWithNothingQueuedReturnsNoBytesSoon) {
    Client stream = open(1, "f69b9");
    const auto start = Clock::now();
    const auto reply = stream.read(4096);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::kSuccess);
    EXPECT_TRUE(reply->data.empty());
    EXPECT_LT(Clock::now() - start, 2s);
    connectionArrives();
    // Two records are waiting now, so this reply is empty because no bytes were asked for, not
    // because the queue is.
    const auto zero = stream.read(0);
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->data.empty());
}

TEST_F(Events, AResetAfterAPartialReadStartsTheNextReadAtAWholeRecord) {
    Client stream = open(1, "f69b9");
    connectionArrives();
    connectionArrives();
    const auto part = stream.read(24);  // the first address record's header only
    ASSERT_TRUE(part);
    ASSERT_EQ(part->data.size(), 24u);
    // The reset gives up the 40 bytes left of the half-read record and keeps the whole records
    // behind it. Of 188 queued bytes, 24 were read and 40 dropped, which leaves the 124 checked
    // below. Without it the next read would go on in the middle of a record.
    EXPECT_EQ(stream.control(code::kResetStream, 0)->status, status::kSuccess);
    const auto rest = stream.read(4096);
    ASSERT_TRUE(rest);
    // The first port record, then the second pair.
    ASSERT_EQ(rest->data.size(), 30u + 64u + 30u);
    EXPECT_EQ(testing::get32(rest->data, 0), 0x72612352u);
    EXPECT_EQ(testing::get32(rest->data, 12), 7u);
    EXPECT_EQ(testing::get32(rest->data, 30 + 12), 6u);
}

}  // namespace
}  // namespace halvorn
