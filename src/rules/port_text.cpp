#include "rules/port_text.h"

#include <cstdint>

namespace kestrun::rules {

PortReading readPort(std::string_view text, std::size_t maxDigits) {
    if (text.empty()) return {0, PortTextError::Empty};
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return {0, PortTextError::NotADigit};
        // Held just above 65535 once past it, however many digits follow.
        if (value <= 0xFFFF) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (text.size() > maxDigits) return {0, PortTextError::TooManyDigits};
    if (value > 0xFFFF) return {0, PortTextError::TooLarge};
    return {static_cast<std::uint16_t>(value), PortTextError::None};
}

PortRangeReading readPortRange(std::string_view text, char separator, std::size_t maxDigits) {
    PortRangeReading range;
    const std::size_t at = text.find(separator);
    const PortReading first = readPort(text.substr(0, at), maxDigits);
    if (!first.ok()) {
        range.error = first.error;
        return range;
    }
    range.first = first.port;
    range.last = first.port;
    if (at == std::string_view::npos) return range;
    range.single = false;
    const PortReading last = readPort(text.substr(at + 1), maxDigits);
    if (!last.ok()) {
        range.error = last.error;
        range.inLast = true;
        return range;
    }
    range.last = last.port;
    return range;
}

}  // namespace kestrun::rules
