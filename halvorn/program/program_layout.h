// Byte layout of a program request as halvornd reads it.
//
// These are the daemon's own constants, written from docs/formats.md
// ("Rule program", "Rule program records", "Blob pool", "Program request"),
// not shared with the client's compiler: a wrong offset on one side must show
// up as a refusal on the other. Offsets are from the start of the structure
// named by the namespace; every number is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvorn::layout {

// The 16-byte prefix in front of the program.
namespace request {
inline constexpr std::size_t kTableId = 0x00;      // u32
inline constexpr std::size_t kMarker = 0x04;       // u32, always kMarkerValue
inline constexpr std::size_t kProgramSize = 0x08;  // u32, bytes after the prefix
inline constexpr std::size_t kReserved = 0x0C;     // u32, 0
inline constexpr std::size_t kPrefixSize = 16;
inline constexpr std::uint32_t kMarkerValue = 0xFFFFFFFF;
}  // namespace request

// The 32-byte program header; the unit area follows it.
namespace header {
inline constexpr std::size_t kPortable = 0x00;       // u8, 1 in a request
inline constexpr std::size_t kIdSnapshot = 0x04;     // u32, not checked
inline constexpr std::size_t kPoolStart = 0x08;      // 3 x u32: blob, node, action pool
inline constexpr std::size_t kCapacityUnits = 0x14;  // u32
inline constexpr std::size_t kUsedUnits = 0x18;      // u32
inline constexpr std::size_t kSize = 32;
}  // namespace header

inline constexpr std::size_t kUnitSize = 8;
inline constexpr std::uint32_t kMaxUnits = 12496;  // 99968 bytes of unit area
inline constexpr std::size_t kPoolCount = 3;
inline constexpr std::size_t kBlobPool = 0;
inline constexpr std::size_t kNodePool = 1;
inline constexpr std::size_t kActionPool = 2;

// The 8-byte header at the start of every pool block; the contents follow.
namespace block {
inline constexpr std::size_t kCapacity = 0x00;  // u32: bytes (pool 0) or records
inline constexpr std::size_t kCount = 0x04;     // u32: same unit as capacity
inline constexpr std::size_t kHeaderSize = 8;
}  // namespace block

// A node record in pool 1. Bytes 0 to 7 are list anchors that mean nothing here.
namespace node {
inline constexpr std::size_t kSize = 88;
inline constexpr std::size_t kId = 0x14;           // u32
inline constexpr std::size_t kType = 0x18;         // u32
inline constexpr std::size_t kEntryNode = 0x1E;    // u8, non-zero: stands on its own
inline constexpr std::size_t kFirstAction = 0x20;  // u32, an action id
inline constexpr std::size_t kActionCount = 0x24;  // u32
inline constexpr std::size_t kIncoming = 0x30;     // u8, non-zero: incoming
inline constexpr std::size_t kFirstPort = 0x32;    // u16
inline constexpr std::size_t kLastPort = 0x34;     // u16, inclusive
}  // namespace node

// An action record in pool 2; the payload starts at 0x10.
namespace action {
inline constexpr std::size_t kSize = 56;
inline constexpr std::size_t kId = 0x04;               // u32
inline constexpr std::size_t kType = 0x08;             // u32
inline constexpr std::size_t kTargetNode = 0x10;       // u32 node id (link)
inline constexpr std::size_t kLinkFlag = 0x14;         // u8 (link)
inline constexpr std::size_t kBlobDataRef = 0x10;      // u32 blob id or 0 (blob data)
inline constexpr std::size_t kBlobArgumentRef = 0x14;  // u32 blob id or 0 (blob argument)
inline constexpr std::size_t kStreamId = 0x10;         // u32 (long and short report)
inline constexpr std::size_t kTranslatePort = 0x10;    // u16 (translate)
inline constexpr std::size_t kTranslateActive = 0x12;  // u8 (translate)
inline constexpr std::size_t kSinglePort = 0x13;       // u8 (translate)
inline constexpr std::size_t kReflect = 0x10;          // u8 (reflect, both tables)
// Translate to address (type 23): the translate fields above, then
inline constexpr std::size_t kTargetFamily = 0x14;   // u8, 4 or 6
inline constexpr std::size_t kTargetAddress = 0x18;  // 16 bytes, network order
inline constexpr std::size_t kTargetAddressSize = 16;
// ... and 0x16, u8: 1 keeps the client's address as the connection's source
inline constexpr std::size_t kKeepClientAddress = 0x16;
// Source match (type 24): one network.
inline constexpr std::size_t kSourceFamily = 0x10;   // u8, 4 or 6
inline constexpr std::size_t kSourcePrefix = 0x11;   // u8, 0 to 32 or 0 to 128
inline constexpr std::size_t kSourceAddress = 0x18;  // 16 bytes, network order
// Interface match (type 25): a name of 1 to 15 bytes, the rest 0.
inline constexpr std::size_t kInterfaceLength = 0x10;  // u8
inline constexpr std::size_t kInterfaceName = 0x11;    // 15 bytes
inline constexpr std::size_t kInterfaceNameSize = 15;
inline constexpr std::size_t kMaxSourceRun = 64;  // source matches in a row
// Taken check (type 26): 1 by a translation, 2 by a reflection.
inline constexpr std::size_t kTakenBy = 0x10;  // u8
inline constexpr std::uint8_t kFamilyIpv4 = 4;
inline constexpr std::uint8_t kFamilyIpv6 = 6;
}  // namespace action

// A blob in pool 0: a 9-byte unaligned header, then its data.
namespace blob {
inline constexpr std::size_t kLive = 0;    // u8
inline constexpr std::size_t kId = 1;      // u32
inline constexpr std::size_t kLength = 5;  // u32
inline constexpr std::size_t kHeaderSize = 9;
}  // namespace blob

}  // namespace halvorn::layout
