// The driver's device path and control codes.
//
// Every code is a device control code of device type 0x22 with buffered
// transfer: (0x22 << 16) | (access << 14) | (function << 2). Bits 14 and 15 are
// the access a handle needs for it: 1 read, 2 write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrun::driver {

inline constexpr std::string_view kDevicePath = "\\\\.\\Halvorn";

// Answers 8 bytes: the driver's interface version, u64. Read access.
inline constexpr std::uint32_t kQueryVersionCode = 0x224008;
// Takes a program request and puts that table's program in force. Write access.
inline constexpr std::uint32_t kSendProgramCode = 0x228034;
// On an event-stream handle, once after opening it, with the u32 below.
inline constexpr std::uint32_t kConfigureEventStreamCode = 0x22402C;
inline constexpr std::uint32_t kEventStreamConfigValue = 1000;
// On an event-stream handle: drop what is left of a record read only in part.
inline constexpr std::uint32_t kResetEventStreamCode = 0x2240E4;
// On an event-stream handle, no input: the driver answers a u64 of the
// connections this handle missed since the last such call (and clears it),
// then whole records, each after a u32 of its length, as many as the output
// holds. It waits as a read does, and answers as soon as anything is queued.
inline constexpr std::uint32_t kReadEventRecordsCode = 0x2240E8;
// On the control handle, no input: the driver answers a u64 of the features it
// understands, the bits below. A driver that does not know the code refuses
// it, which means none. Read access.
inline constexpr std::uint32_t kQueryFeaturesCode = 0x2240EC;
// Translate-to-address actions (type 23): rules that name another computer.
inline constexpr std::uint64_t kFeatureTargetAddresses = 1u << 0;
// The advice query below.
inline constexpr std::uint64_t kFeatureAdvice = 1u << 1;
// The count query below.
inline constexpr std::uint64_t kFeatureCounts = 1u << 2;
// The refusal query below.
inline constexpr std::uint64_t kFeatureRefusalReasons = 1u << 4;
// Source and interface matches (types 24 and 25) and the keep-address byte of
// type 23: rules that take connections only from some sources or on one
// interface, and rules that keep the client's address.
inline constexpr std::uint64_t kFeatureRuleOptions = 1u << 5;
// On the control handle, no input: the driver answers a u32, 1 when the
// programs it took are not in force (0 when they are), a u32 length and that
// many bytes of UTF-8 saying why. A driver that does not know the code
// refuses it, which says nothing either way. Read access.
inline constexpr std::uint32_t kQueryInForceCode = 0x2240F0;
// On the control handle, for a driver with kFeatureAdvice: the other
// firewalls' chains that may drop the connections of the rules in force
// (firewall_advice.h). Without input, those on the input and forward hooks
// for the incoming rules; with the u32 kAdviceAllHooks, every hook and
// direction (a driver that reads only the first two refuses the input). An
// output too small for the answer is refused (122). Others refuse the code.
// Read access.
inline constexpr std::uint32_t kQueryAdviceCode = 0x2240F4;
inline constexpr std::uint32_t kAdviceAllHooks = 1;
// On the control handle, no input, for a driver with kFeatureCounts: the
// connections its programs translated and how many were answered, by port
// (port_counts.h). An output too small for the answer is refused (122).
// Others refuse the code. Read access.
inline constexpr std::uint32_t kQueryCountsCode = 0x2240F8;
// On the control handle, no input, for a driver with kFeatureRefusalReasons:
// a u32 length and that many bytes of UTF-8 saying why the last program
// request on this handle was refused, in words for the user ("198.18.0.2 is
// an address of this computer: ..."); length 0 when the driver has no such
// words for it. Others refuse the code. Read access.
inline constexpr std::uint32_t kQueryRefusalCode = 0x224100;
// The digest query below.
inline constexpr std::uint64_t kFeatureProgramDigests = 1u << 3;
// On the control handle, no input, for a driver with kFeatureProgramDigests:
// which tables hold a program and the SHA-256 of each one's program request
// as the driver took it (program_digests.h), 72 bytes. Others refuse the
// code. Read access.
inline constexpr std::uint32_t kQueryDigestsCode = 0x2240FC;

constexpr std::uint32_t accessBitsOf(std::uint32_t code) { return (code >> 14) & 3; }

// The driver versions this client works with: 4.30.0.0 to 4.39.0.0, both
// included, read as four 16-bit parts from the most significant one.
inline constexpr std::uint64_t kOldestDriverVersion = 0x0004001E00000000;
inline constexpr std::uint64_t kNewestDriverVersion = 0x0004002700000000;

constexpr bool isCompatibleDriverVersion(std::uint64_t version) {
    return version >= kOldestDriverVersion && version <= kNewestDriverVersion;
}

// The device path, a backslash and the stream number in lower-case hexadecimal
// without leading zeros: 1010105 gives "\\.\Halvorn\f69b9".
std::string eventStreamPath(std::uint32_t streamId);

}  // namespace kestrun::driver
