/*
 * Converts simulated connections and their results between structures and fixed-layout byte
 * messages, and writes them as text. A request travels from a Connection through an encoder to
 * decodeSimulateInput; the Outcome comes back through answerOf, an answer encoder and
 * decodeSimulateAnswer to describeSimulation. Requests and answers each have a short form and a
 * longer one that begins with the same fields, and the size alone tells them apart. Decoders
 * return an empty optional for a wrong size or a set reserved byte. The functions share no state.
 */
#include "halvorn/program/simulate_request.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/le_bytes.h"

namespace halvorn {
namespace {

namespace le = kestrun::le;

// Byte offsets in a request. Those up to kInReserved belong to both forms, those from
// kInPeerFamily on only to the long one.
inline constexpr std::size_t kInProtocol = 0;
inline constexpr std::size_t kInDirection = 4;
inline constexpr std::size_t kInPeer = 8;
inline constexpr std::size_t kInPort = 12;
inline constexpr std::size_t kInReserved = 14;
inline constexpr std::size_t kInPeerFamily = 16;
inline constexpr std::size_t kInInterfaceLength = 17;
inline constexpr std::size_t kInSpare = 18;
inline constexpr std::size_t kInPeer6 = 24;
inline constexpr std::size_t kInInterface = 40;
inline constexpr std::size_t kInterfaceSize = 16;
// One less than the 16 bytes of the name field, so even the longest name is followed by a 0. Linux
// has the same limit, where IFNAMSIZ of 16 counts the terminator.
inline constexpr std::size_t kMaxInterfaceName = 15;

// Byte offsets in an answer. Those from kOutFamily on are used only in the form that carries a
// target.
inline constexpr std::size_t kOutFlags = 0;
inline constexpr std::size_t kOutDestination = 4;
inline constexpr std::size_t kOutPort = 8;
inline constexpr std::size_t kOutReserved = 10;
inline constexpr std::size_t kOutRecords = 12;
inline constexpr std::size_t kOutFamily = 16;
inline constexpr std::size_t kOutFamilyReserved = 17;
inline constexpr std::size_t kOutTarget = 20;
inline constexpr std::size_t kTargetSize = 16;
inline constexpr std::uint8_t kFamilyNone = 0;
inline constexpr std::uint8_t kFamilyIpv4 = 4;
inline constexpr std::uint8_t kFamilyIpv6 = 6;

// The two optionals say different things: the outer one is empty when the bytes are malformed, the
// inner one when they are well formed but name no target. Family 0 gives the second, family 5 the
// first. The caller must have checked the size.
std::optional<std::optional<TargetAddress>> decodeTarget(std::span<const std::uint8_t> output) {
    for (std::size_t at = kOutFamilyReserved; at < kOutTarget; ++at) {
        if (output[at] != 0) return std::nullopt;
    }
    const std::uint8_t family = output[kOutFamily];
    // Spelled out as an inner optional because returning std::nullopt here would empty the outer
    // one and report a malformed answer.
    if (family == kFamilyNone) return std::optional<TargetAddress>{};
    if (family != kFamilyIpv4 && family != kFamilyIpv6) return std::nullopt;
    TargetAddress target;
    target.ipv6 = family == kFamilyIpv6;
    std::copy_n(output.data() + kOutTarget, kTargetSize, target.bytes.begin());
    return std::optional<TargetAddress>{target};
}

// Refuses the same characters as interfaceFault in program_matches.cpp. The two have to stay
// alike, or a name that a program may match on could not be simulated.
bool interfaceCharacter(char c) {
    return c != '/' && c != ':' && c != 0 && c != ' ' && c != '\t' && c != '\n' && c != '\v' &&
           c != '\f' && c != '\r';
}

// The 40 bytes past the first 16, into connection; false when a field is
// out of range.
bool decodeLongPart(std::span<const std::uint8_t> input, Connection& connection) {
    for (std::size_t at = kInSpare; at < kInPeer6; ++at) {
        if (input[at] != 0) return false;
    }
    const std::uint8_t family = input[kInPeerFamily];
    const auto zeros = [&](std::size_t from, std::size_t to) {
        return std::all_of(input.begin() + static_cast<std::ptrdiff_t>(from),
                           input.begin() + static_cast<std::ptrdiff_t>(to),
                           [](std::uint8_t b) { return b == 0; });
    };
    // An IPv4 peer stands in the short part, so the IPv6 field has to be empty, and the other way
    // round below. A request thus never carries two peers.
    if (family == kFamilyIpv4) {
        if (!zeros(kInPeer6, kInInterface)) return false;
    } else if (family == kFamilyIpv6) {
        // Reads what decodeSimulateInput stored before the call, so the short part must be decoded
        // first.
        if (connection.peer != 0) return false;
        Ipv6Address peer6{};
        std::copy_n(input.data() + kInPeer6, peer6.size(), peer6.begin());
        connection.peer6 = peer6;
    } else {
        return false;
    }
    const std::size_t length = input[kInInterfaceLength];
    // The length is tested first so that zeros() never gets a start beyond the end: a length of
    // 200 would ask for a range from 240 back to 56.
    if (length > kMaxInterfaceName || !zeros(kInInterface + length, kSimulateLongInputSize))
        return false;
    const std::string name(reinterpret_cast<const char*>(input.data() + kInInterface), length);
    // A length of 0 passes, as all_of holds for an empty name, and means that no interface was
    // given. An interface match in a program, in contrast, needs at least one character.
    if (name == "." || name == ".." || !std::all_of(name.begin(), name.end(), interfaceCharacter))
        return false;
    connection.interfaceName = name;
    return true;
}

}  // namespace

std::array<std::uint8_t, kSimulateLongInputSize> encodeSimulateLongInput(
    const Connection& connection) {
    std::array<std::uint8_t, kSimulateLongInputSize> bytes{};
    const auto plain = encodeSimulateInput(connection);
    std::copy(plain.begin(), plain.end(), bytes.begin());
    if (connection.peer6) {
        // The short encoder wrote connection.peer here. It is cleared because decodeLongPart
        // refuses an IPv6 request whose IPv4 peer is not 0.
        le::putU32(bytes.data() + kInPeer, 0);
        bytes[kInPeerFamily] = kFamilyIpv6;
        std::copy(connection.peer6->begin(), connection.peer6->end(), bytes.begin() + kInPeer6);
    } else {
        bytes[kInPeerFamily] = kFamilyIpv4;
    }
    // A longer name is cut to its first 15 bytes without any notice to the caller.
    const std::size_t length = std::min(connection.interfaceName.size(), kMaxInterfaceName);
    bytes[kInInterfaceLength] = static_cast<std::uint8_t>(length);
    std::copy_n(connection.interfaceName.begin(), length, bytes.begin() + kInInterface);
    return bytes;
}

// The array starts zeroed, which fills the reserved bytes the decoder insists on. An IPv6 peer and
// an interface name have no place in this form and are left out.
std::array<std::uint8_t, kSimulateInputSize> encodeSimulateInput(const Connection& connection) {
    std::array<std::uint8_t, kSimulateInputSize> bytes{};
    le::putU32(bytes.data() + kInProtocol,
               connection.protocol == Protocol::Tcp ? kProtocolTcp : kProtocolUdp);
    le::putU32(bytes.data() + kInDirection, connection.direction == Direction::Incoming ? 1 : 0);
    le::putU32(bytes.data() + kInPeer, connection.peer);
    le::putU16(bytes.data() + kInPort, connection.port);
    return bytes;
}

std::optional<Connection> decodeSimulateInput(std::span<const std::uint8_t> input) {
    // Every read below uses a fixed offset without a check of its own, so the size has to be
    // settled first.
    if (input.size() != kSimulateInputSize && input.size() != kSimulateLongInputSize)
        return std::nullopt;
    Connection connection;
    const std::uint32_t protocol = le::getU32(input.data() + kInProtocol);
    const std::uint32_t direction = le::getU32(input.data() + kInDirection);
    if (protocol == kProtocolTcp) {
        connection.protocol = Protocol::Tcp;
    } else if (protocol == kProtocolUdp) {
        connection.protocol = Protocol::Udp;
    } else {
        return std::nullopt;
    }
    if (direction > 1) return std::nullopt;
    if (le::getU16(input.data() + kInReserved) != 0) return std::nullopt;
    connection.direction = direction == 1 ? Direction::Incoming : Direction::Outgoing;
    connection.peer = le::getU32(input.data() + kInPeer);
    connection.port = le::getU16(input.data() + kInPort);
    // On failure the connection may be partly filled in, but it is local and is dropped here.
    if (input.size() == kSimulateLongInputSize && !decodeLongPart(input, connection))
        return std::nullopt;
    return connection;
}

// The answer has no field for a translated target address; that goes separately to
// encodeSimulateAnswerWithTarget.
SimulateAnswer answerOf(const Outcome& outcome) {
    SimulateAnswer answer;
    if (outcome.matched) answer.flags |= simulate_flag::kMatched;
    if (outcome.translatedPort) answer.flags |= simulate_flag::kTranslated;
    if (outcome.reflected) answer.flags |= simulate_flag::kReflected;
    if (outcome.keepsClientAddress) answer.flags |= simulate_flag::kKeepsClientAddress;
    answer.destination = outcome.destination;
    answer.destinationPort = outcome.destinationPort;
    answer.recordCount = outcome.recordCount;
    return answer;
}

// The two bytes at kOutReserved are not written and stay 0, as decodeSimulateAnswer requires.
std::array<std::uint8_t, kSimulateOutputSize> encodeSimulateAnswer(const SimulateAnswer& answer) {
    std::array<std::uint8_t, kSimulateOutputSize> bytes{};
    le::putU32(bytes.data() + kOutFlags, answer.flags);
    le::putU32(bytes.data() + kOutDestination, answer.destination);
    le::putU16(bytes.data() + kOutPort, answer.destinationPort);
    le::putU32(bytes.data() + kOutRecords, answer.recordCount);
    return bytes;
}

std::array<std::uint8_t, kSimulateTargetOutputSize> encodeSimulateAnswerWithTarget(
    const SimulateAnswer& answer, const std::optional<TargetAddress>& target) {
    std::array<std::uint8_t, kSimulateTargetOutputSize> bytes{};
    const auto plain = encodeSimulateAnswer(answer);
    std::copy(plain.begin(), plain.end(), bytes.begin());
    // Without a target the family byte stays 0, which is kFamilyNone, so the zeroed array already
    // says that there is none.
    if (target) {
        bytes[kOutFamily] = target->ipv6 ? kFamilyIpv6 : kFamilyIpv4;
        std::copy(target->bytes.begin(), target->bytes.end(), bytes.begin() + kOutTarget);
    }
    return bytes;
}

std::optional<SimulateAnswer> decodeSimulateAnswer(std::span<const std::uint8_t> output) {
    if (output.size() != kSimulateOutputSize && output.size() != kSimulateTargetOutputSize)
        return std::nullopt;
    if (le::getU16(output.data() + kOutReserved) != 0) return std::nullopt;
    SimulateAnswer answer;
    answer.flags = le::getU32(output.data() + kOutFlags);
    answer.destination = le::getU32(output.data() + kOutDestination);
    answer.destinationPort = le::getU16(output.data() + kOutPort);
    answer.recordCount = le::getU32(output.data() + kOutRecords);
    // Only the outer optional is tested: a malformed target part refuses the whole answer, while a
    // well-formed one without a target passes. The address itself is fetched with
    // decodeSimulateTarget.
    if (output.size() == kSimulateTargetOutputSize && !decodeTarget(output)) return std::nullopt;
    return answer;
}

std::optional<TargetAddress> decodeSimulateTarget(std::span<const std::uint8_t> output) {
    if (output.size() != kSimulateTargetOutputSize) return std::nullopt;
    // Folds both kinds of empty into one, so a malformed target looks like no target here. A
    // caller that needs the difference has to call decodeSimulateAnswer on the same bytes.
    return decodeTarget(output).value_or(std::nullopt);
}

std::optional<std::uint32_t> parseIpv4(const std::string& text) {
    // inet_pton's AF_INET form is exactly four dotted decimal parts.
    std::uint8_t bytes[4];
    if (::inet_pton(AF_INET, text.c_str(), bytes) != 1) return std::nullopt;
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// The result keeps inet_pton's network order, first byte first, unlike the single number parseIpv4
// returns.
std::optional<Ipv6Address> parseIpv6(const std::string& text) {
    Ipv6Address bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

std::string formatIpv4(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string formatTarget(const TargetAddress& address) {
    // INET6_ADDRSTRLEN has room for the longest text of either family with its terminator. The
    // zeroed buffer makes the result an empty string should inet_ntop fail. For IPv4 only the
    // first four address bytes are read.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
    return text;
}

std::string describeSimulation(const Connection& connection, const SimulateAnswer& answer,
                               const std::optional<TargetAddress>& target) {
    std::string line = connection.protocol == Protocol::Tcp ? "tcp" : "udp";
    line += connection.direction == Direction::Incoming ? " incoming " : " outgoing ";
    line += std::to_string(connection.port) + " from ";
    if (connection.peer6) {
        line += formatTarget(TargetAddress{true, *connection.peer6});
    } else {
        line += formatIpv4(connection.peer);
    }
    if (!connection.interfaceName.empty()) line += " on " + connection.interfaceName;
    line += ": ";
    // The matched flag is tested first, so without it the line says "no rule" whatever the
    // translated flag holds.
    if ((answer.flags & simulate_flag::kMatched) == 0) {
        line += "no rule";
    } else if ((answer.flags & simulate_flag::kTranslated) == 0) {
        line += "no translation";
    } else {
        line += "translated to " + std::to_string(answer.destinationPort);
    }
    if (target) line += ", sent to " + formatTarget(*target);
    // The flag is put into words only beside a target; without one it leaves no trace in the line.
    if (target && (answer.flags & simulate_flag::kKeepsClientAddress) != 0)
        line += ", keeping the client's address";
    if ((answer.flags & simulate_flag::kReflected) != 0) {
        line += ", reflected to " + formatIpv4(answer.destination);
    }
    line += ", " + std::to_string(answer.recordCount) + " event records";
    return line;
}

}  // namespace halvorn
