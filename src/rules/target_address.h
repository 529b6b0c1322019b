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

// The classes of address that name no computer a forwarded connection can
// reach from another one. Checked in this order; the first that holds is the
// address's class. docs/formats.md ("Target address") lists them.
enum class TargetClass {
    OneComputer,  // a target
    Unspecified,  // 0.0.0.0, ::
    Ipv4Mapped,   // ::ffff:0:0/96
    Loopback,     // 127.0.0.0/8, ::1
    LinkLocal,    // 169.254.0.0/16, fe80::/10
    Multicast,    // 224.0.0.0/4, ff00::/8
    Broadcast,    // 255.255.255.255
    ThisNetwork,  // 0.0.0.0/8
    Reserved,     // 240.0.0.0/4
};

TargetClass targetClassOf(const TargetAddress& address);

// Why the address cannot be a target, in one short sentence that names it
// ("127.0.0.1 is a loopback address: ..."); empty for one computer's address.
std::string targetRefusal(const TargetAddress& address);

// Any address text inet_pton takes, "192.168.1.5" or "2001:db8::5", whatever
// its class; nothing for anything else.
std::optional<TargetAddress> readTargetAddress(std::string_view text);

// An address text, as readTargetAddress, that names one computer: nothing for
// what the classes above refuse.
std::optional<TargetAddress> parseTargetAddress(std::string_view text);

// Whether the address names one computer, as a target must.
bool namesOneComputer(const TargetAddress& address);

// Dotted quad, or IPv6 in its RFC 5952 form ("2001:db8::5").
std::string targetAddressText(const TargetAddress& address);

}  // namespace kestrun::rules
