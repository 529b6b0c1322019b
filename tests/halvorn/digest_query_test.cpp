// The digest query (0x2240FC) over the wire: the SHA-256 of each table's
// program request in force, kept across a restart, refused by a driver
// without the feature.

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "halvorn_support.h"
#include "server_fixture.h"

namespace halvorn {
namespace {

using testing::Bytes;

// SHA-256 of tests/data/vectors/one-incoming-tcp/request-1.bin and of
// udp-range-reflection/request-2.bin, as sha256sum prints them.
constexpr const char* kOneIncomingTcpDigest =
    "ab5f96f0ea4791f05ee4cc3093e02aeb6782bf1dc3cfc81db0bf897bb32327b9";
constexpr const char* kUdpRangeReflectionDigest =
    "5f5dcce5000ec0621a489dff377a87df7721fdee01994969780fa04d6259ed06";

std::string hexOf(const Bytes& bytes, std::size_t at, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t k = at; k < at + size; ++k) {
        text += kDigits[bytes[k] >> 4];
        text += kDigits[bytes[k] & 15];
    }
    return text;
}

const std::string kNone(64, '0');

// Which tables hold a program, and the two digests in hexadecimal.
struct Digests {
    std::uint32_t held;
    std::string rules1;
    std::string rules2;
    bool operator==(const Digests&) const = default;
};

void PrintTo(const Digests& d, std::ostream* os) {
    *os << "held " << d.held << ", " << d.rules1 << ", " << d.rules2;
}

class DigestQuery : public testing::ServerTest {
  protected:
    Digests ask(Client& control) {
        const auto reply = control.control(code::kQueryDigests, 72);
        EXPECT_TRUE(reply);
        if (!reply) return {};
        EXPECT_EQ(reply->status, status::kSuccess);
        EXPECT_EQ(reply->data.size(), 72u);
        if (reply->data.size() != 72) return {};
        EXPECT_EQ(testing::get32(reply->data, 4), 0u);
        return {testing::get32(reply->data, 0), hexOf(reply->data, 8, 32),
                hexOf(reply->data, 40, 32)};
    }
};

TEST_F(DigestQuery, AnswersTheDigestOfEachRequestInForce) {
    startServer();
    Client control = open(1);
    Client writer = open();
    EXPECT_EQ(ask(control), (Digests{0, kNone, kNone})) << "no table holds a program yet";

    ASSERT_EQ(send(writer, testing::vectorRequest("one-incoming-tcp", 1)), status::kSuccess);
    EXPECT_EQ(ask(control), (Digests{1, kOneIncomingTcpDigest, kNone}));
    ASSERT_EQ(send(writer, testing::vectorRequest("udp-range-reflection", 2)), status::kSuccess);
    EXPECT_EQ(ask(control), (Digests{3, kOneIncomingTcpDigest, kUdpRangeReflectionDigest}));

    // A refused request changes nothing.
    Bytes broken = testing::vectorRequest("outgoing-range-reflection", 1);
    broken[16] = 0;
    EXPECT_EQ(send(writer, broken), status::kInvalidParameter);
    EXPECT_EQ(ask(control), (Digests{3, kOneIncomingTcpDigest, kUdpRangeReflectionDigest}));

    const Bytes next = testing::vectorRequest("outgoing-range-reflection", 1);
    ASSERT_EQ(send(writer, next), status::kSuccess);
    const std::string nextDigest = hexOf(
        [&] {
            const kestrun::Sha256Digest d = kestrun::Sha256::of(next);
            return Bytes(d.begin(), d.end());
        }(),
        0, 32);
    EXPECT_EQ(ask(control), (Digests{3, nextDigest, kUdpRangeReflectionDigest}));
}

// The stored requests come back with their digests.
TEST_F(DigestQuery, ARestartAnswersTheDigestsOfTheStoredRequests) {
    ServerConfig c = config();
    c.device.stateDir = stateDir();
    ASSERT_TRUE(startServer(c).ok());
    {
        Client control = open();
        ASSERT_EQ(send(control, testing::vectorRequest("one-incoming-tcp", 1)), status::kSuccess);
    }
    stopServer();
    ASSERT_TRUE(startServer(c).ok());
    Client control = open(1);
    EXPECT_EQ(ask(control), (Digests{1, kOneIncomingTcpDigest, kNone}));
}

// Takes every program and says it keeps no digests.
class PlainBackend final : public Backend {
  public:
    std::string_view name() const override { return "plain"; }
    bool simulates() const override { return true; }
    std::uint64_t features() const override {
        return feature::kTargetAddresses | feature::kAdvice | feature::kCounts;
    }
    Status install(Table, const std::shared_ptr<const Program>&) override { return Status::OK(); }
};

TEST_F(DigestQuery, RefusesInputAShortBufferStreamHandlesAndDriversWithoutTheFeature) {
    startServer();
    Client control = open();
    struct Case {
        std::uint32_t capacity;
        Bytes input;
        std::uint32_t status;
    };
    for (const Case& c : {Case{72, {}, status::kSuccess}, Case{71, {}, status::kBufferTooSmall},
                          Case{72, Bytes{0}, status::kInvalidParameter}}) {
        const auto reply = control.control(code::kQueryDigests, c.capacity, c.input);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << c.capacity;
    }
    Client stream = open(1, "f69b9");
    auto reply = stream.control(code::kQueryDigests, 72);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::kInvalidFunction);
    Client writeOnly = open(2);
    reply = writeOnly.control(code::kQueryDigests, 72);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::kAccessDenied);

    stopServer();
    ASSERT_TRUE(startServer(config(), std::make_unique<PlainBackend>()).ok());
    Client plain = open();
    reply = plain.control(code::kQueryDigests, 72);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::kInvalidFunction);
    reply = plain.control(code::kQueryFeatures, 8);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace halvorn
