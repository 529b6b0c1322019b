// The address a rule may send its connections to: another computer, IPv4 or
// IPv6. A rule without one keeps what rules always did (this computer for
// incoming and reflected traffic, the original destination for outgoing).
// It lives beside the rule in the RuleSet, never in the 16-byte rule.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::rules {

struct TargetAddress {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in the first 4, the rest 0

    friend bool operator==(const TargetAddress&, const TargetAddress&) = default;
};

// "192.168.1.5" or "2001:db8::5" (any form inet_pton takes: dotted quad, or
// IPv6 text); nothing for anything else, and nothing for what names no one
// computer: the unspecified address (0.0.0.0, ::), multicast (224.0.0.0/4,
// ff00::/8) and IPv4's broadcast 255.255.255.255.
std::optional<TargetAddress> parseTargetAddress(std::string_view text);

// Whether the address names one computer, as a target must.
bool namesOneComputer(const TargetAddress& address);

// Dotted quad, or IPv6 in its RFC 5952 form ("2001:db8::5").
std::string targetAddressText(const TargetAddress& address);

}  // namespace kestrun::rules
