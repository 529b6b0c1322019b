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

// Writes each byte high nibble first, so 0xA5 becomes "a5". Nothing here checks the range: at +
// size must not pass the end of bytes, which is why ask() checks the reply's size before calling
// it.
std::string hexOf(const Bytes& bytes, std::size_t at, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t k = at; k < at + size; ++k) {
        text += kDigits[bytes[k] >> 4];
        text += kDigits[bytes[k] & 15];
    }
    return text;
}

// The text of 32 zero bytes, two digits each: what the reply holds in the place of a table without
// a program.
const std::string kNone(64, '0');

std::string hexOf(const kestrun::Sha256Digest& digest) {
    return hexOf(Bytes(digest.begin(), digest.end()), 0, digest.size());
}

// The request with its ids, and the references to them, moved by `shift`:
// what the same rules compiled after other compiles look like.
Bytes shiftedIds(Bytes request, std::uint32_t shift) {
    // Record positions come from the map and the two record counts from the blocks, none of which
    // the shift touches: only ids and references to ids are rewritten.
    const testing::RequestMap map(request);
    const std::uint32_t nodes = testing::get32(request, map.block(1) + 4);
    const std::uint32_t actions = testing::get32(request, map.block(2) + 4);
    const auto add = [&](std::size_t at) {
        testing::put32(request, at, testing::get32(request, at) + shift);
    };
    add(16 + 4);
    for (std::uint32_t i = 0; i < nodes; ++i) {
        add(map.node(i) + 0x14);
        // The word at 0x20 refers to an action only when the one at 0x24 is nonzero. Shifting it
        // regardless would change a node that refers to nothing, and the digests would rightly
        // differ.
        if (testing::get32(request, map.node(i) + 0x24) != 0) add(map.node(i) + 0x20);
    }
    for (std::uint32_t i = 0; i < actions; ++i) {
        add(map.action(i) + 0x04);
        // Only an action of type 3 names a node at 0x10; other types keep other data there, which
        // must stay as it is.
        if (testing::get32(request, map.action(i) + 0x08) == 3) add(map.action(i) + 0x10);
    }
    return request;
}

// The canonical form of docs/driver.md, from its words: ids are the
// records' places plus 1, references name those places, idSnapshot is 0.
kestrun::Sha256Digest canonicalDigest(Bytes request) {
    const testing::RequestMap map(request);
    const std::uint32_t nodes = testing::get32(request, map.block(1) + 4);
    const std::uint32_t actions = testing::get32(request, map.block(2) + 4);
    // Finds a record by its id and gives its place counted from 1: among ids 7, 9 and 12, id 9
    // gives 2. The member pointer lets one search serve both nodes and actions.
    const auto placeOf = [&](std::size_t (testing::RequestMap::*record)(std::size_t) const,
                             std::uint32_t count, std::size_t idAt, std::uint32_t id) {
        for (std::uint32_t k = 0; k < count; ++k)
            if (testing::get32(request, (map.*record)(k) + idAt) == id) return k + 1;
        // A dangling reference fails the test but does not stop it; the 0 returned is no record's
        // place.
        ADD_FAILURE() << "no record has id " << id;
        return 0u;
    };
    // Lookups read the untouched request while the results go into this copy. In one buffer, node
    // ids 2, 1 would already read 1, 2 when the actions are handled, and a reference to node 1
    // would resolve to place 1 instead of 2.
    Bytes canonical = request;
    testing::put32(canonical, 16 + 4, 0);
    for (std::uint32_t i = 0; i < nodes; ++i) {
        testing::put32(canonical, map.node(i) + 0x14, i + 1);
        if (testing::get32(request, map.node(i) + 0x24) != 0) {
            testing::put32(canonical, map.node(i) + 0x20,
                           placeOf(&testing::RequestMap::action, actions, 0x04,
                                   testing::get32(request, map.node(i) + 0x20)));
        }
    }
    for (std::uint32_t i = 0; i < actions; ++i) {
        testing::put32(canonical, map.action(i) + 0x04, i + 1);
        if (testing::get32(request, map.action(i) + 0x08) == 3) {
            testing::put32(canonical, map.action(i) + 0x10,
                           placeOf(&testing::RequestMap::node, nodes, 0x14,
                                   testing::get32(request, map.action(i) + 0x10)));
        }
    }
    // The whole buffer is hashed, so a difference in any byte other than the rewritten ids still
    // changes the digest.
    return kestrun::Sha256::of(canonical);
}

// Which tables hold a program, and the two digests in hexadecimal.
struct Digests {
    // A bit mask: bit 0 for the first table, bit 1 for the second, so 3 means both hold a program.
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
    // Splits the 72-byte reply: the mask at 0, a zero word at 4, then digests at 8 and 40. It
    // returns a value, so it cannot use ASSERT; a bad reply records a failure and gives empty
    // strings, which never equal kNone.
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
    // Programs go in through one handle and the digests are asked on another, so the answer cannot
    // depend on who sent them.
    Client control = open(1);
    Client writer = open();
    EXPECT_EQ(ask(control), (Digests{0, kNone, kNone})) << "no table holds a program yet";

    const Bytes tcp = testing::vectorRequest("one-incoming-tcp", 1);
    const Bytes udp = testing::vectorRequest("udp-range-reflection", 2);
    const std::string tcpDigest = hexOf(canonicalDigest(tcp));
    const std::string udpDigest = hexOf(canonicalDigest(udp));
    ASSERT_EQ(send(writer, tcp), status::kSuccess);
    EXPECT_EQ(ask(control), (Digests{1, tcpDigest, kNone}));
    ASSERT_EQ(send(writer, udp), status::kSuccess);
    EXPECT_EQ(ask(control), (Digests{3, tcpDigest, udpDigest}));

    // A refused request changes nothing.
    Bytes broken = testing::vectorRequest("outgoing-range-reflection", 1);
    // The damaged request is for table 1, which already holds a program: had any of it been kept,
    // rules1 would change.
    broken[16] = 0;
    EXPECT_EQ(send(writer, broken), status::kInvalidParameter);
    EXPECT_EQ(ask(control), (Digests{3, tcpDigest, udpDigest}));

    const Bytes next = testing::vectorRequest("outgoing-range-reflection", 1);
    ASSERT_EQ(send(writer, next), status::kSuccess);
    EXPECT_EQ(ask(control), (Digests{3, hexOf(canonicalDigest(next)), udpDigest}));
    // Shows that the checks above can tell the two apart: a device hashing the bytes as sent would
    // have failed them.
    EXPECT_NE(hexOf(canonicalDigest(next)), hexOf(kestrun::Sha256::of(next)));
}

// The same rules compiled with other ids (the window's later Applies) give
// the same digest; another port does not.
TEST_F(DigestQuery, TheDigestIsOfTheRulesNotOfTheirIds) {
    startServer();
    Client control = open();
    for (const char* vector :
         {"outgoing-range-reflection", "mixed-40", "one-incoming-tcp-alerts"}) {
        SCOPED_TRACE(vector);
        const Bytes request = testing::vectorRequest(vector, 1);
        ASSERT_EQ(send(control, request), status::kSuccess);
        const Digests first = ask(control);
        const Bytes shifted = shiftedIds(request, 1000);
        // Without a real difference in the bytes, the equal digests below would prove nothing.
        ASSERT_NE(shifted, request);
        ASSERT_EQ(send(control, shifted), status::kSuccess);
        EXPECT_EQ(ask(control), first);

        Bytes otherPort = request;
        const testing::RequestMap map(otherPort);
        // Starts again from the unshifted request and flips one bit, so the ids are those of the
        // first send and only the rule differs.
        otherPort[map.node(0) + 0x32] ^= 1;
        ASSERT_EQ(send(control, otherPort), status::kSuccess);
        EXPECT_NE(ask(control).rules1, first.rules1);
    }
}

// The stored requests come back with their digests.
TEST_F(DigestQuery, ARestartAnswersTheDigestsOfTheStoredRequests) {
    ServerConfig c = config();
    // Both starts use this same configuration, so the second finds the state directory the first
    // one wrote to.
    c.device.stateDir = stateDir();
    ASSERT_TRUE(startServer(c).ok());
    {
        Client control = open();
        ASSERT_EQ(send(control, testing::vectorRequest("one-incoming-tcp", 1)), status::kSuccess);
    }
    stopServer();
    ASSERT_TRUE(startServer(c).ok());
    // Nothing is sent after the restart; the digest can only come from the stored request.
    Client control = open(1);
    EXPECT_EQ(
        ask(control),
        (Digests{1, hexOf(canonicalDigest(testing::vectorRequest("one-incoming-tcp", 1))), kNone}));
}

// Takes every program and says it keeps no digests.
class PlainBackend final : public Backend {
  public:
    std::string_view name() const override { return "plain"; }
    bool simulates() const override { return true; }
    // The digest feature is left out, which is what makes the device refuse the query below.
    std::uint64_t features() const override {
        return feature::kTargetAddresses | feature::kAdvice | feature::kCounts;
    }
    Status install(Table, const std::shared_ptr<const Program>&) override { return Status::OK(); }
};

TEST_F(DigestQuery, RefusesInputAShortBufferStreamHandlesAndDriversWithoutTheFeature) {
    startServer();
    expectQueryRefusals(code::kQueryDigests, 72, true);

    stopServer();
    ASSERT_TRUE(startServer(config(), std::make_unique<PlainBackend>()).ok());
    Client plain = open();
    auto reply = plain.control(code::kQueryDigests, 72);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::kInvalidFunction);
    // The expected 0x17 is binary 10111: bits 0, 1, 2 and 4. Bit 3, the digests, is clear, in
    // agreement with the refusal just seen.
    reply = plain.control(code::kQueryFeatures, 8);
    ASSERT_TRUE(reply);
    // Its own bits 0 to 2, and the refusal reasons every device serves.
    EXPECT_EQ(reply->data, (Bytes{0x17, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace halvorn
