// The target addresses a rule may and may not send its connections to, and the
// reason given for each refused one. The client's rules layer and halvornd's
// decoder classify addresses with code of their own; both are held to this
// one table. An address is written as targetAddressText writes it back.
#pragma once

namespace kestrun::testing {

struct TargetAddressCase {
    const char* text;
    const char* refusal;  // empty: a target
};

inline constexpr TargetAddressCase kTargetAddressCases[] = {
    // One computer each, some at the edge of a refused class.
    {"198.18.2.2", ""},
    {"192.168.1.5", ""},
    {"1.0.0.0", ""},
    {"126.255.255.255", ""},
    {"128.0.0.1", ""},
    {"169.253.255.255", ""},
    {"169.255.0.1", ""},
    {"223.255.255.255", ""},
    {"2001:db8::5", ""},
    {"2001:2::2", ""},
    {"::2", ""},
    {"fe7f::1", ""},
    {"fec0::1", ""},
    {"::fffe:c612:202", ""},
    // Unspecified.
    {"0.0.0.0", "0.0.0.0 is the unspecified address: it names no computer."},
    {"::", ":: is the unspecified address: it names no computer."},
    // Loopback.
    {"127.0.0.1",
     "127.0.0.1 is a loopback address: connections cannot be sent there from another computer."},
    {"127.1.2.3",
     "127.1.2.3 is a loopback address: connections cannot be sent there from another computer."},
    {"127.255.255.255",
     "127.255.255.255 is a loopback address: connections cannot be sent there from another "
     "computer."},
    {"::1", "::1 is a loopback address: connections cannot be sent there from another computer."},
    // Link-local.
    {"169.254.1.1", "169.254.1.1 is a link-local address: connections cannot be forwarded there."},
    {"169.254.0.0", "169.254.0.0 is a link-local address: connections cannot be forwarded there."},
    {"fe80::1", "fe80::1 is a link-local address: connections cannot be forwarded there."},
    {"febf:ffff::1",
     "febf:ffff::1 is a link-local address: connections cannot be forwarded there."},
    // Multicast.
    {"224.0.0.1", "224.0.0.1 is a multicast address: connections go to one computer."},
    {"239.255.255.250", "239.255.255.250 is a multicast address: connections go to one computer."},
    {"ff02::1", "ff02::1 is a multicast address: connections go to one computer."},
    {"ff0e::1", "ff0e::1 is a multicast address: connections go to one computer."},
    // Broadcast.
    {"255.255.255.255",
     "255.255.255.255 is the broadcast address: connections go to one computer."},
    // 0.0.0.0/8 but for 0.0.0.0.
    {"0.0.0.1", "0.0.0.1 is not an address of any computer (0.0.0.0/8)."},
    {"0.255.255.255", "0.255.255.255 is not an address of any computer (0.0.0.0/8)."},
    // Reserved.
    {"240.0.0.1", "240.0.0.1 is reserved (240.0.0.0/4): no computer has it."},
    {"255.255.255.254", "255.255.255.254 is reserved (240.0.0.0/4): no computer has it."},
    // IPv4-mapped IPv6, whatever the IPv4 address.
    {"::ffff:198.18.2.2",
     "::ffff:198.18.2.2 is an IPv4 address written as IPv6: write it as "
     "198.18.2.2."},
    {"::ffff:127.0.0.1",
     "::ffff:127.0.0.1 is an IPv4 address written as IPv6: write it as 127.0.0.1."},
};

}  // namespace kestrun::testing
