/*
 * Checks, by direct calls, the code that turns outside bytes and text into typed values: request
 * frames, stream numbers, simulate inputs, IPv4 addresses and command lines. Frames are built by
 * helpers, cut down by fieldsOf and handed to parseRequest, whose result must hold the matching
 * request type. The byte and text parsers refuse by returning nothing, while parseCommandLine
 * returns a Result whose status carries a usage message. Refusals get as much attention as
 * accepted input, mostly by changing one thing in a good value. The tests share helpers but no
 * state, so they can run in any order.
 */
#include "halvorn/device/wire.h"

#include <gtest/gtest.h>

#include <optional>

#include "halvorn/program/simulate_request.h"
#include "halvorn/service/options.h"
#include "halvorn_support.h"

namespace halvorn {
namespace {

using testing::Bytes;

// parseRequest takes what follows a frame's first four bytes, so those are cut off here. The frame
// must hold at least four bytes, or the iterator range is invalid.
Bytes fieldsOf(const Bytes& frame) { return Bytes(frame.begin() + 4, frame.end()); }

TEST(Wire, FramesParseOnlyAtTheirExactSize) {
    const Bytes input = {1, 2, 3};
    const Bytes open = fieldsOf(openFrame(3, "f69b9"));
    const Bytes control = fieldsOf(controlFrame(0x224008, 8, input));
    const Bytes read = fieldsOf(readFrame(4096));

    const auto o = parseRequest(open);
    // ASSERT rather than EXPECT: the lines below dereference the optional and call std::get, which
    // need a value of exactly this alternative.
    ASSERT_TRUE(o && std::holds_alternative<OpenRequest>(*o));
    EXPECT_EQ(std::get<OpenRequest>(*o).access, 3u);
    EXPECT_EQ(std::get<OpenRequest>(*o).subPath, "f69b9");
    const auto c = parseRequest(control);
    ASSERT_TRUE(c && std::holds_alternative<ControlRequest>(*c));
    EXPECT_EQ(std::get<ControlRequest>(*c).code, 0x224008u);
    EXPECT_EQ(std::get<ControlRequest>(*c).outputCapacity, 8u);
    EXPECT_EQ(
        Bytes(std::get<ControlRequest>(*c).input.begin(), std::get<ControlRequest>(*c).input.end()),
        input);
    const auto r = parseRequest(read);
    ASSERT_TRUE(r && std::holds_alternative<ReadRequest>(*r));
    EXPECT_EQ(std::get<ReadRequest>(*r).capacity, 4096u);

    // Each good request must fail with one byte added and at every shorter length, down to no
    // bytes at all. For the control request some of these cuts fall inside its three input bytes,
    // so the stated length no longer matches what is there.
    for (const Bytes& good : {open, control, read}) {
        Bytes longer = good;
        longer.push_back(0);
        EXPECT_FALSE(parseRequest(longer));
        for (std::size_t size = 0; size < good.size(); ++size) {
            EXPECT_FALSE(
                parseRequest(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size))))
                << size;
        }
    }
    // Only the first byte differs from a read request that parsed above, so the refusal can come
    // only from the operation number.
    Bytes unknownOp = read;
    unknownOp[0] = 4;
    EXPECT_FALSE(parseRequest(unknownOp));
    // An input length beyond the frame must not be believed.
    Bytes lying = control;
    // The input length sits at offset 12 and ends at 16. The value is chosen near the top of the
    // range: 16 + 0xFFFFFFF0 wraps to 0 in 32 bits, so a size check done in that width would see a
    // small number.
    testing::put32(lying, 12, 0xFFFFFFF0);
    EXPECT_FALSE(parseRequest(lying));
}

TEST(Wire, StreamNumbersAreLowerCaseHexWithoutLeadingZeros) {
    // An empty optional marks text that must be refused. "ffffffff" is the largest value accepted,
    // nine digits are too many, and zero is no stream number even when written as a single digit.
    // Signs, spaces and upper case are refused too, so a number has just one spelling.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"f69b9", 1010105}, {"1", 1},      {"ffffffff", 0xFFFFFFFF}, {"a0", 0xA0}, {"0", {}},
        {"0f69b9", {}},     {"F69B9", {}}, {"123456789", {}},        {"", {}},     {"f69b9 ", {}},
        {"x1", {}},         {"-1", {}},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parseStreamNumber(text), value) << text;
}

TEST(SimulateRequest, InputRoundTripsAndBadFieldsAreRefused) {
    const Connection c{Protocol::Udp, Direction::Incoming, 5003, 0xC6120007};
    const auto bytes = encodeSimulateInput(c);
    // Little-endian fields: protocol 17 (UDP) and direction 1 (incoming) in four bytes each, then
    // the peer, then port 5003 = 0x138B as 8B 13, then two reserved bytes that must be zero.
    // Sixteen bytes in all.
    const Bytes expected = {17, 0, 0, 0, 1, 0, 0, 0, 0x07, 0x00, 0x12, 0xC6, 0x8B, 0x13, 0, 0};
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
    const auto back = decodeSimulateInput(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->protocol, Protocol::Udp);
    EXPECT_EQ(back->direction, Direction::Incoming);
    EXPECT_EQ(back->port, 5003);
    EXPECT_EQ(back->peer, 0xC6120007u);

    // Copies the good input and changes one byte, so each refusal below has a single cause.
    const auto broken = [&](std::size_t at, std::uint8_t value) {
        Bytes b = expected;
        b[at] = value;
        return b;
    };
    EXPECT_FALSE(decodeSimulateInput(broken(0, 7)));   // protocol
    EXPECT_FALSE(decodeSimulateInput(broken(4, 2)));   // direction
    EXPECT_FALSE(decodeSimulateInput(broken(14, 1)));  // reserved
    // One byte short: the input is accepted only when whole, even though the missing byte is a
    // reserved one.
    EXPECT_FALSE(decodeSimulateInput(Bytes(expected.begin(), expected.end() - 1)));
}

TEST(SimulateRequest, TheLineSaysWhatTheProgramsDid) {
    const Connection out{Protocol::Tcp, Direction::Outgoing, 5003, 0xC6120001};
    const Connection in{Protocol::Udp, Direction::Incoming, 8080, 0xC6120007};
    using namespace simulate_flag;
    // The braces hold the flags, the address and port the connection ends at, and the record
    // count. The address is printed as a reflection target only when kReflected is set; the next
    // case passes the same address without the flag and the line leaves it out.
    EXPECT_EQ(describeSimulation(out, {kMatched | kTranslated | kReflected, kLocalHost, 6003, 4}),
              "tcp outgoing 5003 from 198.18.0.1: translated to 6003, reflected to 127.0.0.1, "
              "4 event records");
    EXPECT_EQ(describeSimulation(in, {kMatched | kTranslated, kLocalHost, 80, 2}),
              "udp incoming 8080 from 198.18.0.7: translated to 80, 2 event records");
    // A rule that matched without translating reads differently from no rule at all, which is the
    // next case with no flags set.
    EXPECT_EQ(describeSimulation(in, {kMatched, kLocalHost, 8080, 0}),
              "udp incoming 8080 from 198.18.0.7: no translation, 0 event records");
    EXPECT_EQ(describeSimulation(out, {0, 0xC6120001, 5003, 0}),
              "tcp outgoing 5003 from 198.18.0.1: no rule, 0 event records");
}

TEST(SimulateRequest, DottedAddresses) {
    EXPECT_EQ(parseIpv4("198.18.0.7"), 0xC6120007u);
    // The all-ones address is a valid result, so failure has to be an empty optional and not a
    // special number.
    EXPECT_EQ(parseIpv4("255.255.255.255"), 0xFFFFFFFFu);
    for (const char* bad :
         {"198.18.0", "198.18.0.256", "1.2.3.4.5", "localhost", "", "01.2.3.4x"}) {
        EXPECT_FALSE(parseIpv4(bad)) << bad;
    }
    EXPECT_EQ(formatIpv4(0x7F000001), "127.0.0.1");
}

struct CommandCase {
    std::vector<std::string> args;
    std::optional<CommandLine::Kind> kind;  // nothing: a usage error
    // Text the usage message must contain, not the whole message. It is looked at only when kind
    // is empty.
    std::string errorHas;
};

// A command line that must parse.
CommandLine parsed(const std::vector<std::string>& args) {
    // EXPECT, because ASSERT can't be used in a function that returns a value. After a failure the
    // caller gets a default CommandLine and its own checks go on.
    Result<CommandLine> line = parseCommandLine(args);
    EXPECT_TRUE(line.ok()) << line.status().message();
    return line.ok() ? line.take() : CommandLine{};
}

TEST(Options, CommandLines) {
    using K = CommandLine::Kind;
    const std::optional<K> usageError;
    // Several rows sit just past a limit: 65536 for a port or log group, 17 hex digits for a
    // 64-bit version, and 16 characters for an interface name, where Linux allows 15. Log group 0
    // is valid. A command word must come first, so take-down after --backend is an unexpected
    // argument, while simulate takes its options between its own arguments.
    const std::vector<CommandCase> cases = {
        {{}, K::Serve, ""},
        {{"--backend", "sim", "--device-dir", "/d", "--state-dir=/s"}, K::Serve, ""},
        {{"--help"}, K::Help, ""},
        {{"simulate", "--help"}, K::Help, ""},
        {{"--backend", "nft", "--group", "halvorn", "--flush-on-exit"}, K::Serve, ""},
        {{"--flush-on-exit"}, usageError, "--flush-on-exit needs --backend nft"},
        {{"--backend", "nft", "--log-group=0"}, K::Serve, ""},
        {{"--log-group", "7"}, usageError, "--log-group needs --backend nft"},
        {{"--backend", "nft", "--log-group", "65536"}, usageError, "log group 65536"},
        {{"--backend", "nft", "--log-group"}, usageError, "needs a value"},
        {{"--backend", "nft", "--flush-on-exit=yes"}, usageError, "takes no value"},
        {{"--group="}, usageError, "needs a value"},
        {{"--backend=other"}, usageError, "unknown backend"},
        {{"--device-dir"}, usageError, "needs a value"},
        {{"--device-dir="}, usageError, "needs a value"},
        {{"--interface-version", "0x10000000000000000"}, usageError, "interface version"},
        {{"--interface-version", "12g"}, usageError, "interface version"},
        {{"--verbose"}, usageError, "unknown option --verbose"},
        {{"serve"}, usageError, "unexpected argument serve"},
        {{"--help=yes"}, usageError, "takes no value"},
        {{"simulate", "tcp", "outgoing"}, usageError, "simulate needs"},
        {{"simulate", "tcp", "outgoing", "80", "1.2.3.4", "extra"}, usageError, "simulate needs"},
        {{"simulate", "sctp", "outgoing", "80"}, usageError, "protocol sctp"},
        {{"simulate", "tcp", "inbound", "80"}, usageError, "direction inbound"},
        {{"simulate", "tcp", "outgoing", "65536"}, usageError, "port 65536"},
        {{"simulate", "tcp", "outgoing", "8o"}, usageError, "port 8o"},
        {{"simulate", "tcp", "outgoing", "80", "1.2.3"}, usageError, "peer 1.2.3"},
        {{"simulate", "--state-dir", "x", "tcp", "outgoing", "80"}, usageError, "unknown option"},
        {{"simulate", "--on", "eth1", "tcp", "incoming", "80", "2001:2::7"}, K::Simulate, ""},
        {{"simulate", "--on", "a/b", "tcp", "incoming", "80"}, usageError, "interface a/b"},
        {{"simulate", "--on=eth0:1", "tcp", "incoming", "80"}, usageError, "interface eth0:1"},
        {{"simulate", "--on", "0123456789abcdef", "tcp", "incoming", "80"},
         usageError,
         "interface 0123456789abcdef"},
        {{"simulate", "--on", "..", "tcp", "incoming", "80"}, usageError, "interface .."},
        {{"simulate", "tcp", "incoming", "80", "2001:2::zz"}, usageError, "peer 2001:2::zz"},
        {{"take-down"}, K::TakeDown, ""},
        {{"take-down", "--state-dir=/s"}, K::TakeDown, ""},
        {{"take-down", "--help"}, K::Help, ""},
        {{"take-down", "--state-dir"}, usageError, "needs a value"},
        {{"take-down", "--device-dir", "/d"}, usageError, "unknown option --device-dir"},
        {{"take-down", "now"}, usageError, "take-down takes no argument now"},
        {{"--backend", "nft", "take-down"}, usageError, "unexpected argument take-down"},
    };
    for (const CommandCase& c : cases) {
        std::string joined;
        for (const std::string& arg : c.args) joined += arg + " ";
        SCOPED_TRACE(joined);
        const Result<CommandLine> line = parseCommandLine(c.args);
        EXPECT_EQ(line.ok(), c.kind.has_value()) << line.status().message();
        // The mismatch is already reported; going on would read a value or an error that this
        // result doesn't have.
        if (line.ok() != c.kind.has_value()) continue;
        if (c.kind) {
            EXPECT_EQ(line.value().kind, *c.kind);
        } else {
            EXPECT_EQ(line.status().code(), Status::Code::Usage);
            const std::string& error = line.status().message();
            EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
        }
    }
}

TEST(Options, ValuesTakeEitherFormAndDefaultsApply) {
    // The version is read as hexadecimal with or without a prefix: 4001e00000000 becomes
    // 0x0004001E00000000. The two options also cover both forms, with an equals sign and with a
    // separate argument.
    const CommandLine serve =
        parsed({"--interface-version=4001e00000000", "--device-dir", "/tmp/d"});
    ASSERT_EQ(serve.kind, CommandLine::Kind::Serve);
    EXPECT_EQ(serve.serve.interfaceVersion, 0x0004001E00000000u);
    EXPECT_EQ(serve.serve.deviceDir, std::filesystem::path("/tmp/d"));
    // Without the nft backend the state folder stays unset unless given, in contrast to the nft
    // default checked below.
    EXPECT_FALSE(serve.serve.stateDir);
    EXPECT_EQ(parsed({}).serve.interfaceVersion, 0x0004002700000000u);
    EXPECT_EQ(parsed({"--interface-version", "0X1"}).serve.interfaceVersion, 1u);
    EXPECT_EQ(serve.serve.backend, BackendKind::Sim);
    EXPECT_FALSE(serve.serve.flushOnExit);

    // The nft backend keeps its state unless told where.
    const CommandLine nft = parsed({"--backend=nft", "--flush-on-exit"});
    ASSERT_EQ(nft.kind, CommandLine::Kind::Serve);
    EXPECT_EQ(nft.serve.backend, BackendKind::Nft);
    EXPECT_TRUE(nft.serve.flushOnExit);
    EXPECT_EQ(nft.serve.stateDir, std::filesystem::path("/var/lib/halvorn"));
    EXPECT_EQ(parsed({"--backend", "nft", "--state-dir", "/s"}).serve.stateDir,
              std::filesystem::path("/s"));
    EXPECT_EQ(parsed({"--group", "wheel"}).serve.group, "wheel");
    // An option that wasn't given stays empty, so it can be told apart from any number the user
    // chose, 0 included.
    EXPECT_EQ(parsed({"--backend", "nft"}).serve.logGroup, std::nullopt);  // kDefaultLogGroup
    EXPECT_EQ(parsed({"--backend", "nft", "--log-group", "4097"}).serve.logGroup, 4097);

    // The option stands between the direction and the port, and must not be counted as one of the
    // positional arguments.
    const CommandLine sim = parsed({"simulate", "udp", "incoming", "--device-dir=/x", "53"});
    ASSERT_EQ(sim.kind, CommandLine::Kind::Simulate);
    EXPECT_EQ(sim.simulate.deviceDir, std::filesystem::path("/x"));
    EXPECT_EQ(sim.simulate.connection.protocol, Protocol::Udp);
    EXPECT_EQ(sim.simulate.connection.direction, Direction::Incoming);
    EXPECT_EQ(sim.simulate.connection.port, 53);
    // The peer may be left out, and this address is then used.
    EXPECT_EQ(sim.simulate.connection.peer, 0xC6120001u);  // 198.18.0.1
    EXPECT_TRUE(sim.simulate.connection.interfaceName.empty());
    const CommandLine on = parsed({"simulate", "--on=eth1", "tcp", "incoming", "80", "2001:2::7"});
    EXPECT_EQ(on.simulate.connection.interfaceName, "eth1");
    // An IPv6 peer fills peer6 and leaves the IPv4 field at 0. In 2001:2::7 the double colon
    // stands for five zero groups, which gives the sixteen bytes below.
    EXPECT_EQ(on.simulate.connection.peer, 0u);
    EXPECT_EQ(on.simulate.connection.peer6,
              (Ipv6Address{0x20, 0x01, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}));

    // take-down reads the nft backend's state folder, the daemon's default.
    EXPECT_EQ(parsed({"take-down"}).takeDown.stateDir, std::filesystem::path("/var/lib/halvorn"));
    EXPECT_EQ(parsed({"take-down", "--state-dir", "/s"}).takeDown.stateDir,
              std::filesystem::path("/s"));

    // The option wins over the environment value, which wins over the built-in folder. An empty
    // environment value counts the same as an unset one, passed as a null pointer.
    EXPECT_EQ(resolveDeviceDir(std::filesystem::path("/opt"), "/env"), "/opt");
    EXPECT_EQ(resolveDeviceDir(std::nullopt, "/env"), "/env");
    EXPECT_EQ(resolveDeviceDir(std::nullopt, ""), "/run/halvorn");
    EXPECT_EQ(resolveDeviceDir(std::nullopt, nullptr), "/run/halvorn");
}

}  // namespace
}  // namespace halvorn
