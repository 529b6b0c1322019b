// The frames of the device channel, as halvornd reads and writes them.
//
// Every message, both ways, is one frame: a u32 length counting the bytes
// after it (at most 1 MiB), then the fields, all little-endian.
//
//   open     u32 op 1, u32 access, u16 sub-path length, sub-path   -> u32 status
//   control  u32 op 2, u32 code, u32 output capacity, u32 input length, input
//                                          -> u32 status, u32 bytes returned, output
//   read     u32 op 3, u32 capacity        -> u32 status, u32 length, data
//
// A frame must be exactly the size of its fields. parseRequest is pure: it
// looks only inside the span it is given, and a span it cannot parse gives
// nothing, upon which the connection is closed. The parsed request's spans
// point into that span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace halvorn {

inline constexpr std::size_t kFrameLengthSize = 4;
inline constexpr std::uint32_t kMaxFrameLength = 1u << 20;  // bytes after the length

enum class Op : std::uint32_t { Open = 1, Control = 2, Read = 3 };

// Win32-style status numbers.
namespace status {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kNotFound = 2;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kDeviceFailure = 31;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kBufferTooSmall = 122;
}  // namespace status

// Access of an open, and the access bits (14 and 15) of a control code.
inline constexpr std::uint32_t kReadAccess = 1;
inline constexpr std::uint32_t kWriteAccess = 2;
constexpr std::uint32_t accessBitsOf(std::uint32_t code) { return (code >> 14) & 3; }

namespace code {
inline constexpr std::uint32_t kQueryVersion = 0x224008;     // control handle, read
inline constexpr std::uint32_t kSendProgram = 0x228034;      // control handle, write
inline constexpr std::uint32_t kSimulate = 0x22E000;         // control handle, read|write
inline constexpr std::uint32_t kConfigureStream = 0x22402C;  // stream handle, read
inline constexpr std::uint32_t kResetStream = 0x2240E4;      // stream handle, read
// Stream handle, read: u64 missed connections, then whole records, each after
// a u32 of its length (event_queue.h).
inline constexpr std::uint32_t kReadRecords = 0x2240E8;
// Control handle, read, no input: u64 feature bits (backend.h). A driver
// that does not know the code answers 1, which means none.
inline constexpr std::uint32_t kQueryFeatures = 0x2240EC;
// Control handle, read, no input: u32 1 when the programs the driver took are
// not in force (0 when they are), u32 the length of the reason, the reason
// (UTF-8, as much as the output holds). A driver that does not know the code
// answers 1, which says nothing either way.
inline constexpr std::uint32_t kQueryInForce = 0x2240F0;
// Control handle, read, for a backend with feature::kAdvice: the other
// firewalls' chains that may drop the rules' connections (encodeBlockers,
// blockers.h). Without input, those on the input and forward hooks for
// the incoming rules; with the u32 1, every hook and direction.
// Others answer 1.
inline constexpr std::uint32_t kQueryAdvice = 0x2240F4;
// Control handle, read, no input, for a backend with feature::kCounts: the
// connections translated and answered, by port (port_counts.h). Others
// answer 1.
inline constexpr std::uint32_t kQueryCounts = 0x2240F8;
// Control handle, read, no input, for a backend with feature::kProgramDigests:
// u32 the tables that hold a program (bit 0 rules-1, bit 1 rules-2), u32 0,
// then the SHA-256 of rules-1's program request as it was taken (32 bytes, all
// zero when the table holds none), then rules-2's. Others answer 1.
inline constexpr std::uint32_t kQueryDigests = 0x2240FC;
inline constexpr std::size_t kDigestsAnswerSize = 8 + 2 * 32;
// Control handle, read, no input, with feature::kRefusalReasons: u32 the
// length of the reason, the reason (UTF-8, as much as the output holds) why
// this handle's last program request was refused, in words for the user;
// length 0 when it was not refused, or for a refusal halvornd has no such
// words for (the log says why), or before any.
inline constexpr std::uint32_t kQueryRefusal = 0x224100;
}  // namespace code

struct OpenRequest {
    std::uint32_t access = 0;
    std::string_view subPath;
};

struct ControlRequest {
    std::uint32_t code = 0;
    std::uint32_t outputCapacity = 0;
    std::span<const std::uint8_t> input;
};

struct ReadRequest {
    std::uint32_t capacity = 0;
};

using Request = std::variant<OpenRequest, ControlRequest, ReadRequest>;

// The fields of one frame (the bytes after its length word).
std::optional<Request> parseRequest(std::span<const std::uint8_t> fields);

// Whole frames, length word included.
std::vector<std::uint8_t> statusFrame(std::uint32_t status);
std::vector<std::uint8_t> dataFrame(std::uint32_t status, std::span<const std::uint8_t> data);

std::vector<std::uint8_t> openFrame(std::uint32_t access, std::string_view subPath);
std::vector<std::uint8_t> controlFrame(std::uint32_t code, std::uint32_t outputCapacity,
                                       std::span<const std::uint8_t> input);
std::vector<std::uint8_t> readFrame(std::uint32_t capacity);

// A stream number from an open's sub-path: lower-case hex, no leading zeros,
// non-zero, at most 8 digits. Nothing for anything else.
std::optional<std::uint32_t> parseStreamNumber(std::string_view subPath);

}  // namespace halvorn
