// The simulate request (control code 0x22E000) and its answer, both 16 bytes.
//
// Input:   0  u32 protocol (6 TCP, 17 UDP)
//          4  u32 direction (0 outgoing, 1 incoming)
//          8  u32 peer IPv4, most significant byte = first dotted part
//         12  u16 destination port
//         14  u16 0
// or the same 16 bytes (the word at 8 is 0 for an IPv6 peer) and 40 more:
//         16  u8  peer family: 4 (the word at 8) or 6 (the bytes at 24)
//         17  u8  interface name length, 0 (none) to 15
//         18  6 bytes 0
//         24  16 bytes the IPv6 peer, network order; 0 for an IPv4 one
//         40  16 bytes the interface name, the bytes past its length 0
// Output:  0  u32 flags: bit 0 matched, bit 1 translated, bit 2 reflected,
//             bit 3 sent to another computer keeping the client's address
//          4  u32 new destination IPv4
//          8  u16 new destination port
//         10  u16 0
//         12  u32 event records produced
// and, to a caller whose output capacity holds 36 bytes, the connection's
// other computer:
//         16  u8  target family: 0 none, 4 IPv4, 6 IPv6
//         17  3 bytes 0
//         20  16 bytes the target address, network order (IPv4 in the first 4)
//
// Pure encoders and decoders, shared by the daemon and `halvornd simulate`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "halvorn/program/interpreter.h"

namespace halvorn {

inline constexpr std::size_t kSimulateInputSize = 16;
inline constexpr std::size_t kSimulateLongInputSize = 56;
inline constexpr std::size_t kSimulateOutputSize = 16;
inline constexpr std::size_t kSimulateTargetOutputSize = 36;
inline constexpr std::uint32_t kProtocolTcp = 6;
inline constexpr std::uint32_t kProtocolUdp = 17;

namespace simulate_flag {
inline constexpr std::uint32_t kMatched = 1u << 0;
inline constexpr std::uint32_t kTranslated = 1u << 1;
inline constexpr std::uint32_t kReflected = 1u << 2;
inline constexpr std::uint32_t kKeepsClientAddress = 1u << 3;
}  // namespace simulate_flag

struct SimulateAnswer {
    std::uint32_t flags = 0;
    std::uint32_t destination = 0;
    std::uint16_t destinationPort = 0;
    std::uint32_t recordCount = 0;
};

std::array<std::uint8_t, kSimulateInputSize> encodeSimulateInput(const Connection& connection);
// The 56-byte form, which carries an IPv6 peer and the interface.
std::array<std::uint8_t, kSimulateLongInputSize> encodeSimulateLongInput(
    const Connection& connection);
// Either form; nothing when the length or any field's value is not one of
// the above, or the interface name is not one an interface can have.
std::optional<Connection> decodeSimulateInput(std::span<const std::uint8_t> input);

SimulateAnswer answerOf(const Outcome& outcome);
std::array<std::uint8_t, kSimulateOutputSize> encodeSimulateAnswer(const SimulateAnswer& answer);
// The 16 bytes followed by the target's 20 (family 0 and zeros for none).
std::array<std::uint8_t, kSimulateTargetOutputSize> encodeSimulateAnswerWithTarget(
    const SimulateAnswer& answer, const std::optional<TargetAddress>& target);
// Takes either length; nothing when a 36-byte answer's target part is not
// one of the above.
std::optional<SimulateAnswer> decodeSimulateAnswer(std::span<const std::uint8_t> output);
// The target of a 36-byte answer that decodes; nothing for a 16-byte one.
std::optional<TargetAddress> decodeSimulateTarget(std::span<const std::uint8_t> output);

// An IPv6 address as inet_pton reads it; nothing for any other text.
std::optional<Ipv6Address> parseIpv6(const std::string& text);
// "198.18.0.7" <-> 0xC6120007. Only four dotted decimal parts of 0 to 255.
std::optional<std::uint32_t> parseIpv4(const std::string& text);
std::string formatIpv4(std::uint32_t address);
// Dotted quad, or IPv6 text as inet_ntop writes it.
std::string formatTarget(const TargetAddress& address);

// The line `halvornd simulate` prints, without its newline:
// "tcp outgoing 5003 from 198.18.0.1: translated to 6003, reflected to
// 127.0.0.1, 4 event records"; with a target, ", sent to 198.18.2.2" follows
// the translation (and ", keeping the client's address" when bit 3 is set).
// An IPv6 peer is written as inet_ntop writes it; a connection on a named
// interface has " on eth1" after its peer.
std::string describeSimulation(const Connection& connection, const SimulateAnswer& answer,
                               const std::optional<TargetAddress>& target = std::nullopt);

}  // namespace halvorn
