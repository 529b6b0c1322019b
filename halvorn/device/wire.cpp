#include "halvorn/device/wire.h"

#include <algorithm>

#include "common/le_bytes.h"

namespace halvorn {
namespace {

namespace le = kestrun::le;

// Field offsets within a frame's fields (after the length word).
inline constexpr std::size_t kOpAt = 0;
inline constexpr std::size_t kOpenAccess = 4;
inline constexpr std::size_t kOpenPathLength = 8;  // u16
inline constexpr std::size_t kOpenPath = 10;
inline constexpr std::size_t kControlCode = 4;
inline constexpr std::size_t kControlCapacity = 8;
inline constexpr std::size_t kControlInputLength = 12;
inline constexpr std::size_t kControlInput = 16;
inline constexpr std::size_t kReadCapacity = 4;
inline constexpr std::size_t kReadSize = 8;

std::vector<std::uint8_t> frame(std::size_t fieldsSize) {
    std::vector<std::uint8_t> bytes(kFrameLengthSize + fieldsSize, 0);
    le::putU32(bytes.data(), static_cast<std::uint32_t>(fieldsSize));
    return bytes;
}

}  // namespace

std::optional<Request> parseRequest(std::span<const std::uint8_t> fields) {
    const auto op = le::readU32(fields, kOpAt);
    if (!op) return std::nullopt;
    switch (static_cast<Op>(*op)) {
        case Op::Open: {
            const auto access = le::readU32(fields, kOpenAccess);
            const auto length = le::readU16(fields, kOpenPathLength);
            if (!access || !length || fields.size() != kOpenPath + *length) return std::nullopt;
            OpenRequest open;
            open.access = *access;
            open.subPath =
                std::string_view(reinterpret_cast<const char*>(fields.data() + kOpenPath), *length);
            return open;
        }
        case Op::Control: {
            const auto code = le::readU32(fields, kControlCode);
            const auto capacity = le::readU32(fields, kControlCapacity);
            const auto length = le::readU32(fields, kControlInputLength);
            if (!code || !capacity || !length) return std::nullopt;
            if (fields.size() - kControlInput != *length) return std::nullopt;
            return ControlRequest{*code, *capacity, fields.subspan(kControlInput, *length)};
        }
        case Op::Read: {
            const auto capacity = le::readU32(fields, kReadCapacity);
            if (!capacity || fields.size() != kReadSize) return std::nullopt;
            return ReadRequest{*capacity};
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> statusFrame(std::uint32_t status) {
    std::vector<std::uint8_t> bytes = frame(4);
    le::putU32(bytes.data() + 4, status);
    return bytes;
}

std::vector<std::uint8_t> dataFrame(std::uint32_t status, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> bytes = frame(8 + data.size());
    le::putU32(bytes.data() + 4, status);
    le::putU32(bytes.data() + 8, static_cast<std::uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), bytes.begin() + 12);
    return bytes;
}

std::vector<std::uint8_t> openFrame(std::uint32_t access, std::string_view subPath) {
    std::vector<std::uint8_t> bytes = frame(kOpenPath + subPath.size());
    std::uint8_t* f = bytes.data() + kFrameLengthSize;
    le::putU32(f + kOpAt, static_cast<std::uint32_t>(Op::Open));
    le::putU32(f + kOpenAccess, access);
    le::putU16(f + kOpenPathLength, static_cast<std::uint16_t>(subPath.size()));
    std::copy(subPath.begin(), subPath.end(), f + kOpenPath);
    return bytes;
}

std::vector<std::uint8_t> controlFrame(std::uint32_t code, std::uint32_t outputCapacity,
                                       std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> bytes = frame(kControlInput + input.size());
    std::uint8_t* f = bytes.data() + kFrameLengthSize;
    le::putU32(f + kOpAt, static_cast<std::uint32_t>(Op::Control));
    le::putU32(f + kControlCode, code);
    le::putU32(f + kControlCapacity, outputCapacity);
    le::putU32(f + kControlInputLength, static_cast<std::uint32_t>(input.size()));
    std::copy(input.begin(), input.end(), f + kControlInput);
    return bytes;
}

std::vector<std::uint8_t> readFrame(std::uint32_t capacity) {
    std::vector<std::uint8_t> bytes = frame(kReadSize);
    std::uint8_t* f = bytes.data() + kFrameLengthSize;
    le::putU32(f + kOpAt, static_cast<std::uint32_t>(Op::Read));
    le::putU32(f + kReadCapacity, capacity);
    return bytes;
}

std::optional<std::uint32_t> parseStreamNumber(std::string_view subPath) {
    if (subPath.empty() || subPath.size() > 8 || subPath.front() == '0') return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : subPath) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = value << 4 | digit;
    }
    return value;
}

}  // namespace halvorn
