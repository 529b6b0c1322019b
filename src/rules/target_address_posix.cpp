#include <arpa/inet.h>

#include <cstring>

#include "rules/target_address.h"

namespace kestrun::rules {

std::optional<TargetAddress> parseTargetAddress(std::string_view text) {
    // Longer than any address text: "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255" is 45.
    if (text.empty() || text.size() > 45) return std::nullopt;
    const std::string copy(text);
    TargetAddress address;
    if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
    address.ipv6 = true;
    if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) return address;
    return std::nullopt;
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
