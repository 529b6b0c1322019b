#include "halvorn/program/target_refusal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>

namespace halvorn {
namespace {

bool zeroUpTo(const TargetAddress& address, std::size_t end) {
    return std::all_of(address.bytes.begin(),
                       address.bytes.begin() + static_cast<std::ptrdiff_t>(end),
                       [](std::uint8_t b) { return b == 0; });
}

std::optional<std::string> ipv6Reason(const TargetAddress& address) {
    const auto& b = address.bytes;
    if (zeroUpTo(address, 10) && b[10] == 0xFF && b[11] == 0xFF) {
        TargetAddress v4;
        std::copy_n(b.begin() + 12, 4, v4.bytes.begin());
        return "is an IPv4 address written as IPv6: write it as " + targetText(v4) + ".";
    }
    if (zeroUpTo(address, 15) && b[15] == 1) {
        return "is a loopback address: connections cannot be sent there from another computer.";
    }
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) {
        return "is a link-local address: connections cannot be forwarded there.";
    }
    if (b[0] == 0xFF) return "is a multicast address: connections go to one computer.";
    return std::nullopt;
}

std::optional<std::string> ipv4Reason(const TargetAddress& address) {
    const auto& b = address.bytes;
    if (b[0] == 127) {
        return "is a loopback address: connections cannot be sent there from another computer.";
    }
    if (b[0] == 169 && b[1] == 254) {
        return "is a link-local address: connections cannot be forwarded there.";
    }
    if ((b[0] & 0xF0) == 0xE0) return "is a multicast address: connections go to one computer.";
    if (b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF) {
        return "is the broadcast address: connections go to one computer.";
    }
    if (b[0] == 0) return "is not an address of any computer (0.0.0.0/8).";
    if ((b[0] & 0xF0) == 0xF0) return "is reserved (240.0.0.0/4): no computer has it.";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> targetRefusal(const TargetAddress& address) {
    std::optional<std::string> reason;
    if (zeroUpTo(address, address.ipv6 ? 16 : 4)) {
        reason = "is the unspecified address: it names no computer.";
    } else {
        reason = address.ipv6 ? ipv6Reason(address) : ipv4Reason(address);
    }
    if (!reason) return std::nullopt;
    return targetText(address) + " " + *reason;
}

std::string targetText(const TargetAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text) ==
        nullptr) {
        return {};
    }
    return text;
}

}  // namespace halvorn
