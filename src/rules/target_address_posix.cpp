#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>

#include "rules/target_address.h"

namespace kestrun::rules {

std::optional<TargetAddress> readTargetAddress(std::string_view text) {
    // Longer than any address text: "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255" is 45.
    if (text.empty() || text.size() > 45) return std::nullopt;
    const std::string copy(text);
    TargetAddress address;
    if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) != 1) {
        address.ipv6 = true;
        if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
    }
    return address;
}

std::optional<TargetAddress> parseTargetAddress(std::string_view text) {
    std::optional<TargetAddress> address = readTargetAddress(text);
    if (address && !namesOneComputer(*address)) return std::nullopt;
    return address;
}

TargetClass targetClassOf(const TargetAddress& address) {
    const auto& b = address.bytes;
    const std::size_t length = address.ipv6 ? 16 : 4;
    const auto zeroUpTo = [&b](std::size_t end) {
        return std::all_of(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(end),
                           [](std::uint8_t byte) { return byte == 0; });
    };
    if (zeroUpTo(length)) return TargetClass::Unspecified;
    if (address.ipv6) {
        if (zeroUpTo(10) && b[10] == 0xFF && b[11] == 0xFF) return TargetClass::Ipv4Mapped;
        if (zeroUpTo(15) && b[15] == 1) return TargetClass::Loopback;
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return TargetClass::LinkLocal;
        if (b[0] == 0xFF) return TargetClass::Multicast;
        return TargetClass::OneComputer;
    }
    if (b[0] == 127) return TargetClass::Loopback;
    if (b[0] == 169 && b[1] == 254) return TargetClass::LinkLocal;
    if ((b[0] & 0xF0) == 0xE0) return TargetClass::Multicast;
    if (b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF) return TargetClass::Broadcast;
    if (b[0] == 0) return TargetClass::ThisNetwork;
    if ((b[0] & 0xF0) == 0xF0) return TargetClass::Reserved;
    return TargetClass::OneComputer;
}

std::string targetRefusal(const TargetAddress& address) {
    const std::string text = targetAddressText(address);
    switch (targetClassOf(address)) {
        case TargetClass::OneComputer:
            break;
        case TargetClass::Unspecified:
            return text + " is the unspecified address: it names no computer.";
        case TargetClass::Ipv4Mapped: {
            TargetAddress v4;
            std::copy_n(address.bytes.begin() + 12, 4, v4.bytes.begin());
            return text + " is an IPv4 address written as IPv6: write it as " +
                   targetAddressText(v4) + ".";
        }
        case TargetClass::Loopback:
            return text +
                   " is a loopback address: connections cannot be sent there from "
                   "another computer.";
        case TargetClass::LinkLocal:
            return text + " is a link-local address: connections cannot be forwarded there.";
        case TargetClass::Multicast:
            return text + " is a multicast address: connections go to one computer.";
        case TargetClass::Broadcast:
            return text + " is the broadcast address: connections go to one computer.";
        case TargetClass::ThisNetwork:
            return text + " is not an address of any computer (0.0.0.0/8).";
        case TargetClass::Reserved:
            return text + " is reserved (240.0.0.0/4): no computer has it.";
    }
    return {};
}

bool namesOneComputer(const TargetAddress& address) {
    return targetClassOf(address) == TargetClass::OneComputer;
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
