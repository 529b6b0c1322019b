// The target addresses halvornd refuses to send connections to, and why.
//
// halvornd's own reading of docs/formats.md ("Target address"), not shared
// with the client, which refuses the same classes before it sends: a program
// that reaches the daemon with one of them was not made by the client's
// checks, and is refused here all the same.
#pragma once

#include <optional>
#include <string>

#include "halvorn/program/program.h"

namespace halvorn {

// Why a translate-to-address action cannot send to address, in one short
// sentence that names it ("127.0.0.1 is a loopback address: ..."); nothing
// for the address of one computer. The classes, in the order checked: the
// unspecified address, IPv4-mapped IPv6 (::ffff:0:0/96), loopback
// (127.0.0.0/8, ::1), link-local (169.254.0.0/16, fe80::/10), multicast
// (224.0.0.0/4, ff00::/8), broadcast (255.255.255.255), 0.0.0.0/8 and
// 240.0.0.0/4.
std::optional<std::string> targetRefusal(const TargetAddress& address);

// Dotted quad, or IPv6 in its RFC 5952 form.
std::string targetText(const TargetAddress& address);

}  // namespace halvorn
