// Source and interface matches (types 24 and 25) and the keep-address byte
// of type 23 on halvornd's side: what check 17 takes and refuses, and how the
// simulate request carries an IPv6 peer and an interface.

#include <gtest/gtest.h>

#include <functional>

#include "halvorn/program/program_decoder.h"
#include "halvorn/program/simulate_request.h"
#include "halvorn_support.h"

namespace halvorn {
namespace {

using testing::Bytes;
using testing::put32;
using testing::RequestMap;

// one-incoming-tcp, table 1: action 9 translates incoming 8080 to 80. Made
// into a source match of 198.18.0.0/15, or of 2001:2::/32 with family 6.
Bytes sourceRequest(std::uint8_t family) {
    Bytes request = testing::vectorRequest("one-incoming-tcp", 1);
    const std::size_t at = RequestMap(request).action(9);
    // Clears the translation's 40 payload bytes, 0x10 to 0x37, before the match is written. Bytes
    // left over from the old action would be refused, as the cases for 0x12 and 0x37 below show.
    std::fill_n(request.begin() + static_cast<std::ptrdiff_t>(at + 0x10), 40, 0);
    put32(request, at + 0x08, 24);
    request[at + 0x10] = family;
    if (family == 6) {
        request[at + 0x11] = 32;
        request[at + 0x18] = 0x20;
        request[at + 0x19] = 0x01;
        // Byte 0x1A stays zero from the fill, so the four prefix bytes read 20 01 00 02, which is
        // 2001:2::/32.
        request[at + 0x1B] = 0x02;
    } else {
        request[at + 0x11] = 15;
        request[at + 0x18] = 198;
        // 18 is 00010010 in binary. A /15 covers the first seven bits of this byte and the eighth
        // is 0, so no host bit is set.
        request[at + 0x19] = 18;
    }
    return request;
}

// The same action as an interface match of "eth1".
Bytes interfaceRequest() {
    Bytes request = testing::vectorRequest("one-incoming-tcp", 1);
    const std::size_t at = RequestMap(request).action(9);
    std::fill_n(request.begin() + static_cast<std::ptrdiff_t>(at + 0x10), 40, 0);
    put32(request, at + 0x08, 25);
    request[at + 0x10] = 4;
    // The name starts right after its length byte and is copied without a terminator. The zeros
    // from the fill follow it.
    std::copy_n("eth1", 4, request.begin() + static_cast<std::ptrdiff_t>(at + 0x11));
    return request;
}

// The same action sending 8080 to 198.18.2.2:80, keeping the client's
// address (byte 0x16 = keep).
Bytes keepingRequest(std::uint8_t keep) {
    Bytes request = testing::vectorRequest("one-incoming-tcp", 1);
    const std::size_t at = RequestMap(request).action(9);
    // The payload is not cleared here, unlike in the two builders above: port 80 comes from the
    // original translation and has to survive.
    put32(request, at + 0x08, 23);
    request[at + 0x14] = 4;
    const std::uint8_t address[4] = {198, 18, 2, 2};
    std::copy_n(address, 4, request.begin() + static_cast<std::ptrdiff_t>(at + 0x18));
    // Written unchecked, so that a test can also pass a value the decoder must refuse, such as 2.
    request[at + 0x16] = keep;
    return request;
}

TEST(MatchAction, TheDecoderReadsWhatEachMatchNames) {
    for (const std::uint8_t family : {4, 6}) {
        SCOPED_TRACE(family);
        const Result<Program> program = decodeProgramRequest(sourceRequest(family));
        ASSERT_TRUE(program.ok()) << program.status().message();
        const Action& action = program.value().actions[9];
        EXPECT_EQ(action.type, ActionType::SourceMatch);
        EXPECT_EQ(action.source.ipv6, family == 6);
        EXPECT_EQ(action.source.prefixLength, family == 6 ? 32 : 15);
        // The first address byte tells the two requests apart and shows that the address is read
        // from offset 0x18.
        EXPECT_EQ(action.source.bytes[0], family == 6 ? 0x20 : 198);
    }
    const Result<Program> named = decodeProgramRequest(interfaceRequest());
    ASSERT_TRUE(named.ok()) << named.status().message();
    // The view has to end after four characters, so the zeros that pad the name field must not be
    // part of it.
    EXPECT_EQ(named.value().actions[9].interfaceName.view(), "eth1");
    for (const std::uint8_t keep : {0, 1}) {
        const Result<Program> sent = decodeProgramRequest(keepingRequest(keep));
        ASSERT_TRUE(sent.ok()) << sent.status().message();
        EXPECT_EQ(sent.value().actions[9].keepClientAddress, keep == 1);
    }
}

// One refusal: a builder makes a request that is valid but for the fault under test, mutate
// changes it given the offset of action 9, and reasonHas is a piece of the expected message.
struct BadMatch {
    const char* name;
    std::function<Bytes()> request;
    std::function<void(Bytes&, std::size_t action)> mutate;
    const char* reasonHas;
};

TEST(MatchAction, CheckSeventeenRefusesWhatNamesNoNetworkOrInterface) {
    const auto v4 = [] { return sourceRequest(4); };
    const auto v6 = [] { return sourceRequest(6); };
    const auto named = [] { return interfaceRequest(); };
    const auto setName = [](const char* name, std::size_t length) {
        // Captures by value, because setName's parameters are gone by the time the case runs. The
        // pointer stays good since the names passed are string literals.
        return [name, length](Bytes& r, std::size_t a) {
            // Wipes the whole 15-byte name field, 0x11 to 0x1F, so that no letter of "eth1"
            // remains past a shorter name and causes a refusal for a different reason.
            std::fill_n(r.begin() + static_cast<std::ptrdiff_t>(a + 0x11), 15, 0);
            // Copies by the given length and not up to a terminator, which lets "a\0b" with length
            // 3 carry its zero byte into the request.
            std::copy_n(name, length, r.begin() + static_cast<std::ptrdiff_t>(a + 0x11));
            r[a + 0x10] = static_cast<std::uint8_t>(length);
        };
    };
    // The offsets sit on the edges of the fields. With a /15, turning 18 into 19 sets the lowest
    // bit of the second address byte, the first bit past the prefix. An IPv4 address ends at 0x1B,
    // so 0x1C must be zero; an IPv6 one fills 0x18 to 0x27, so 0x28 must be. "eth1" fills 0x11 to
    // 0x14, which makes 0x15 the first byte past the name. The last case changes nothing in
    // mutate, as its builder has already written the bad keep byte.
    const std::vector<BadMatch> cases = {
        {"source family 0", v4, [](Bytes& r, std::size_t a) { r[a + 0x10] = 0; }, "family 0"},
        {"source family 5", v4, [](Bytes& r, std::size_t a) { r[a + 0x10] = 5; }, "family 5"},
        {"IPv4 prefix 33", v4, [](Bytes& r, std::size_t a) { r[a + 0x11] = 33; }, "prefix 33"},
        {"IPv6 prefix 129", v6, [](Bytes& r, std::size_t a) { r[a + 0x11] = 129; }, "prefix 129"},
        {"IPv4 host bit", v4, [](Bytes& r, std::size_t a) { r[a + 0x1A] = 1; }, "past its prefix"},
        {"IPv6 host bit", v6, [](Bytes& r, std::size_t a) { r[a + 0x27] = 1; }, "past its prefix"},
        {"bit just past an odd prefix", v4, [](Bytes& r, std::size_t a) { r[a + 0x19] = 19; },
         "past its prefix"},
        {"byte after the prefix", v4, [](Bytes& r, std::size_t a) { r[a + 0x12] = 1; }, "0x12"},
        {"IPv4 fifth address byte", v4, [](Bytes& r, std::size_t a) { r[a + 0x1C] = 1; }, "0x1C"},
        {"after the address", v6, [](Bytes& r, std::size_t a) { r[a + 0x28] = 1; }, "0x28"},
        {"interface length 0", named, setName("", 0), "length 0"},
        {"interface length 16", named, [](Bytes& r, std::size_t a) { r[a + 0x10] = 16; },
         "length 16"},
        {"byte past the name", named, [](Bytes& r, std::size_t a) { r[a + 0x15] = 'x'; }, "0x15"},
        {"last payload byte", named, [](Bytes& r, std::size_t a) { r[a + 0x37] = 1; }, "0x37"},
        {"slash", named, setName("a/b", 3), "names no interface"},
        {"colon", named, setName("eth0:1", 6), "names no interface"},
        {"space", named, setName("a b", 3), "names no interface"},
        {"zero byte", named, setName("a\0b", 3), "names no interface"},
        {"dot dot", named, setName("..", 2), "names no interface"},
        {"keep byte 2", [] { return keepingRequest(2); }, [](Bytes&, std::size_t) {}, "0x16"},
    };
    for (const BadMatch& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes request = c.request();
        // The offset is looked up in the freshly built request, so each case starts from its own
        // bytes and no change carries over to the next.
        c.mutate(request, RequestMap(request).action(9));
        const Result<Program> program = decodeProgramRequest(request);
        // An accepted request ends the whole test here, since the checks below need an error
        // message to search.
        ASSERT_FALSE(program.ok());
        // The space after the 9 keeps a message about action 90 or 91 from matching.
        EXPECT_NE(program.status().message().find("action 9 "), std::string::npos)
            << program.status().message();
        EXPECT_NE(program.status().message().find(c.reasonHas), std::string::npos)
            << program.status().message();
    }
}

// The 16-byte form stays as it was; the 56-byte one adds an IPv6 peer and an
// interface, and refuses what the short one cannot say wrongly either.
TEST(MatchAction, TheLongSimulateInputCarriesAnIpv6PeerAndAnInterface) {
    // The IPv4 peer is 0 because this connection gets an IPv6 peer, and the decoder refuses an
    // input that has both.
    Connection connection{Protocol::Udp, Direction::Incoming, 53, 0};
    connection.peer6 = Ipv6Address{0x20, 0x01, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    connection.interfaceName = "eth1";
    const auto bytes = encodeSimulateLongInput(connection);
    const std::optional<Connection> back = decodeSimulateInput(bytes);
    // Has to stop the test on failure, as the lines below dereference the optional.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->peer6, connection.peer6);
    EXPECT_EQ(back->interfaceName, "eth1");
    EXPECT_EQ(back->port, 53);
    EXPECT_EQ(describeSimulation(*back, SimulateAnswer{}),
              "udp incoming 53 from 2001:2::7 on eth1: no rule, 0 event records");

    // 0xC6120007 is 198.18.0.7. With neither an IPv6 peer nor an interface set, the long form must
    // give both back as absent, not as an all-zero address.
    const Connection v4{Protocol::Tcp, Direction::Outgoing, 80, 0xC6120007};
    const auto longV4 = encodeSimulateLongInput(v4);
    const std::optional<Connection> fromLong = decodeSimulateInput(longV4);
    ASSERT_TRUE(fromLong);
    EXPECT_EQ(fromLong->peer, 0xC6120007u);
    EXPECT_FALSE(fromLong->peer6);
    EXPECT_TRUE(fromLong->interfaceName.empty());

    struct Bad {
        const char* name;
        std::size_t at;
        std::uint8_t value;
    };
    // Each entry changes one byte of an input that was just decoded successfully, so the refusal
    // is due to that byte. The connection has no interface, so its name length is 0 and a nonzero
    // byte anywhere in the name field lies past the name.
    for (const Bad& c : {Bad{"peer family 5", 16, 5}, Bad{"interface length 16", 17, 16},
                         Bad{"spare byte", 18, 1}, Bad{"IPv6 bytes with an IPv4 peer", 30, 1},
                         Bad{"byte past the interface name", 50, 'x'}}) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that the faults don't add up.
        auto bad = longV4;
        bad[c.at] = c.value;
        EXPECT_FALSE(decodeSimulateInput(bad));
    }
    auto slash = encodeSimulateLongInput(connection);
    // Byte 41 falls inside the four letters of "eth1", so the length still fits and the character
    // alone is at fault.
    slash[41] = '/';
    EXPECT_FALSE(decodeSimulateInput(slash)) << "no interface has '/' in its name";
    auto both = encodeSimulateLongInput(connection);
    // Byte 8 belongs to the IPv4 peer word, which was encoded as 0 here. Setting it gives the
    // input two peers.
    both[8] = 1;
    EXPECT_FALSE(decodeSimulateInput(both)) << "an IPv6 peer leaves the IPv4 word 0";
}

}  // namespace
}  // namespace halvorn
