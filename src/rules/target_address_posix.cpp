/*
 * Converts target addresses between text and network-order bytes with the socket library's
 * inet_pton and inet_ntop. Parsing ends with namesOneComputer, so an address that reads correctly
 * but can't be a target is refused like malformed text.
 */
#include <arpa/inet.h>

#include <cstddef>

#include "rules/target_address.h"

namespace kestrun::rules {

std::optional<TargetAddress> parseTargetAddress(std::string_view text) {
    // Longer than any address text: "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255" is 45.
    if (text.empty() || text.size() > 45) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view doesn't promise.
    const std::string copy(text);
    TargetAddress address;
    if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) != 1) {
        address.ipv6 = true;
        if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
    }
    if (!namesOneComputer(address)) return std::nullopt;
    return address;
}

bool namesOneComputer(const TargetAddress& address) {
    const auto& b = address.bytes;
    const std::size_t length = address.ipv6 ? 16 : 4;
    bool unspecified = true;
    // Only the bytes of the address's own family count: 4 for IPv4, 16 for IPv6.
    for (std::size_t i = 0; i < length; ++i) unspecified = unspecified && b[i] == 0;
    if (unspecified) return false;
    if (address.ipv6) return b[0] != 0xFF;
    // The top four bits 1110 cover first bytes 224 to 239: 239 is 0xEF, and masked it gives 0xE0.
    const bool multicast = (b[0] & 0xF0) == 0xE0;
    const bool broadcast = b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF;
    return !multicast && !broadcast;
}

std::string targetAddressText(const TargetAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text) ==
        nullptr) {
        return {};
    }
    return text;
}

}  // namespace kestrun::rules
