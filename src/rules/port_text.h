// Ports as people write them: "80", and a range of them, "1000-2000".
//
// A port is decimal digits only, 0 to 65535: no sign, no spaces, no other
// base. Leading zeros are digits like any other, so "080" is 80, but a text
// of more than maxDigits digits is refused whatever its value; the rule
// editor allows five (kPortDigits), kestrunctl ten, as for every number it
// reads. What fails says why, as a value, so each front end can word it its
// own way.
//
// A range is a port, the separator and a port, split at the first separator;
// a text without the separator is one port (single). The last port may be
// below the first: reading keeps the order written, and the rule check
// refuses such a range (reversed() tells it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrun::rules {

inline constexpr std::size_t kPortDigits = 5;  // "65535"

enum class PortTextError : std::uint8_t {
    None,
    Empty,
    NotADigit,      // a sign, a space, a letter...
    TooManyDigits,  // more than maxDigits
    TooLarge,       // above 65535
};

struct PortReading {
    std::uint16_t port = 0;
    PortTextError error = PortTextError::None;
    bool ok() const { return error == PortTextError::None; }
};

struct PortRangeReading {
    std::uint16_t first = 0;
    std::uint16_t last = 0;  // first, for a single port
    bool single = true;      // written as one port, without the separator
    PortTextError error = PortTextError::None;
    bool inLast = false;  // the error is in the port after the separator
    bool ok() const { return error == PortTextError::None; }
    bool reversed() const { return last < first; }
};

PortReading readPort(std::string_view text, std::size_t maxDigits = kPortDigits);

PortRangeReading readPortRange(std::string_view text, char separator = '-',
                               std::size_t maxDigits = kPortDigits);

}  // namespace kestrun::rules
