// RuleOptions: the optional fields a rule may carry beside its 16-byte record,
// each empty by default. A rule whose options are all empty behaves exactly as
// a rule without them: the fields narrow what a rule takes, they never widen it.
//
//   sources            the addresses and networks the rule takes connections
//                      from, at most kMaxSources; none: from anywhere
//   interfaceName      incoming rules take connections arriving on it only,
//                      outgoing ones those leaving by it; empty: any
//   name               free text naming the rule for the user; empty: none
//   keepClientAddress  connections sent to another computer keep the client's
//                      address as their source
//
// A source is a network in CIDR form: an IPv4 or IPv6 address and a prefix
// length. It is held in its canonical form only: every bit past the prefix is
// 0, and IPv4 is never written as IPv6 (::ffff:0:0/96). Parsing refuses other
// texts with the reason rather than changing them, so what the user typed is
// exactly what is kept.
//
// The checks here return their reason as one sentence, or an empty string when
// the value is good. docs/formats.md ("Rule options") gives how they are stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrun::rules {

struct SourceNetwork {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in the first 4, the rest 0
    std::uint8_t prefixLength = 32;        // 0 to 32 for IPv4, 0 to 128 for IPv6

    friend bool operator==(const SourceNetwork&, const SourceNetwork&) = default;
};

inline constexpr std::size_t kMaxSources = 64;
inline constexpr std::size_t kMaxInterfaceNameBytes = 15;
inline constexpr std::size_t kMaxNameCharacters = 64;
// The longest name in bytes: 64 characters of 4 bytes each.
inline constexpr std::size_t kMaxNameBytes = 4 * kMaxNameCharacters;

struct RuleOptions {
    std::vector<SourceNetwork> sources;
    std::string interfaceName;
    std::string name;
    bool keepClientAddress = false;

    // Whether every field is empty, as in a rule without options.
    bool empty() const {
        return sources.empty() && interfaceName.empty() && name.empty() && !keepClientAddress;
    }

    friend bool operator==(const RuleOptions&, const RuleOptions&) = default;
};

// Reads "198.18.0.0/15", "2001:db8::/32", or a bare address, which is a network
// of that one address (/32, /128). No spaces; the prefix is decimal without
// leading zeros. Gives the network, or the reason it is refused:
// "'198.18.0.0/33' is not an address or network: the prefix of an IPv4
// network is 0 to 32."
std::variant<SourceNetwork, std::string> parseSourceNetwork(std::string_view text);

// "198.18.0.2/32", "2001:db8::/32": the address in its short form (RFC 5952
// for IPv6) and always the prefix.
std::string sourceNetworkText(const SourceNetwork& source);

// Why the network is not canonical (a prefix out of range, bits set past it,
// an IPv4 network written as IPv6, IPv4 bytes past the fourth); empty when it
// is.
std::string sourceNetworkRefusal(const SourceNetwork& source);

// Why name cannot be an interface name; empty for an interface name and for
// the empty text, which names none. An interface name is 1 to 15 bytes with no
// '/', no white space and no zero byte, and is not "." or "..".
std::string interfaceNameRefusal(std::string_view name);

// Why text cannot be a rule's name; empty for a name and for the empty text. A
// name is valid UTF-8 of at most 64 characters (code points), none of them a
// control character (U+0000 to U+001F, U+007F to U+009F).
std::string ruleNameRefusal(std::string_view text);

// The first reason any field of options is refused, more than kMaxSources
// sources included; empty when a rule may carry them.
std::string ruleOptionsRefusal(const RuleOptions& options);

// The same for the options of a rule in its direction: an outgoing rule's
// connections come from this computer itself, so sources are for incoming
// rules only.
std::string ruleOptionsRefusal(const RuleOptions& options, bool outgoing);

// Why an outgoing rule may not carry sources.
inline constexpr const char* kOutgoingSourcesReason =
    "An outgoing rule's connections come from this computer: sources are for incoming rules.";

}  // namespace kestrun::rules
