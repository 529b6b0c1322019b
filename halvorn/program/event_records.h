// Event-stream records as halvornd writes them.
//
//   0  u32  magic 0x72612352 (bytes 52 23 61 72, "R#ar")
//   4  8 bytes 0
//  12  u32  kind: the pool-2 index of the report action that made the record
//  16  u32  payload length
//  20  4 bytes 0
//  24  payload
//
// Address record (long report), 40-byte payload: byte 0 = 1, bytes 8 to 11
// the peer's IPv4 address as a u32 whose most significant byte is the first
// dotted part, the rest 0. An IPv6 peer's record has byte 1 = 6 and the 16
// bytes of the address, in network order, at 16 to 31; bytes 8 to 11 stay 0,
// so a reader that knows only IPv4 records sees 0.0.0.0, as it always has.
// Port record (short report), 6-byte payload: bytes 4 and 5 the connection's
// original destination port, the rest 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvorn {

namespace record_layout {
inline constexpr std::uint32_t kMagic = 0x72612352;
inline constexpr std::size_t kMagicAt = 0;
inline constexpr std::size_t kKind = 12;
inline constexpr std::size_t kPayloadLength = 16;
inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kAddressPayloadSize = 40;
inline constexpr std::size_t kAddressPresent = 0;  // u8, 1
inline constexpr std::size_t kFamily = 1;          // u8: 0 IPv4, kFamilyIpv6
inline constexpr std::uint8_t kFamilyIpv6 = 6;
inline constexpr std::size_t kAddress = 8;    // u32
inline constexpr std::size_t kAddress6 = 16;  // 16 bytes, network order
inline constexpr std::size_t kPortPayloadSize = 6;
inline constexpr std::size_t kPort = 4;  // u16
}  // namespace record_layout

using RecordBytes = std::vector<std::uint8_t>;
using Ipv6Address = std::array<std::uint8_t, 16>;  // network order

RecordBytes addressRecord(std::uint32_t kind, std::uint32_t ipv4);
RecordBytes ipv6AddressRecord(std::uint32_t kind, const Ipv6Address& ipv6);
RecordBytes portRecord(std::uint32_t kind, std::uint16_t port);

}  // namespace halvorn
