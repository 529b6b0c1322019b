// Little-endian byte helpers.
//
// Everything that crosses a file or the device boundary is read and written
// through these, one byte at a time, so the layout never depends on the host's
// byte order or on how a compiler lays out a struct. The fixed-width forms take
// a pointer that the caller has already checked against its limit; the span
// forms check the limit themselves and report a short buffer by their result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kestrun::le {

inline void putU8(std::uint8_t* p, std::uint8_t v) { p[0] = v; }

inline void putU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void putU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline void putU64(std::uint8_t* p, std::uint64_t v) {
    putU32(p, static_cast<std::uint32_t>(v));
    putU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

inline void putI32(std::uint8_t* p, std::int32_t v) { putU32(p, static_cast<std::uint32_t>(v)); }

inline std::uint8_t getU8(const std::uint8_t* p) { return p[0]; }

inline std::uint16_t getU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t getU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t getU64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(getU32(p)) |
           (static_cast<std::uint64_t>(getU32(p + 4)) << 32);
}

inline std::int32_t getI32(const std::uint8_t* p) { return static_cast<std::int32_t>(getU32(p)); }

// Bounded readers: nothing when the span is too short for the value at offset.
inline std::optional<std::uint16_t> readU16(std::span<const std::uint8_t> bytes,
                                            std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 2) return std::nullopt;
    return getU16(bytes.data() + offset);
}

inline std::optional<std::uint32_t> readU32(std::span<const std::uint8_t> bytes,
                                            std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
    return getU32(bytes.data() + offset);
}

inline std::optional<std::uint64_t> readU64(std::span<const std::uint8_t> bytes,
                                            std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 8) return std::nullopt;
    return getU64(bytes.data() + offset);
}

}  // namespace kestrun::le
