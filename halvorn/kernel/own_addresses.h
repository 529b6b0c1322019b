// This computer's own addresses, and the rules that would send connections
// to one of them.
//
// A translate-to-address action (type 23) sends its connections to another
// computer. The decoder refuses the address classes that name none
// (target_refusal.h); what it cannot know is which addresses this computer
// holds. The nft backend asks here at each program request, under the
// device's program lock, just before the program is stored: an address that
// an interface of the daemon's network namespace holds at that moment is
// refused. Addresses that come later are not looked for: a program in force
// stays so when the computer takes one of its targets afterwards.
//
// Pure but for readOwnAddresses(), which asks the kernel (getifaddrs) in the
// calling thread's network namespace; any thread may call any of them.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "halvorn/program/program.h"
#include "halvorn/program/status.h"

namespace halvorn {

// Every IPv4 and IPv6 address of every interface, up or down, of the calling
// thread's network namespace, in the kernel's order. IoError when the kernel
// cannot be asked.
Result<std::vector<TargetAddress>> readOwnAddresses();

// The sentence that refuses the first translate-to-address action of the
// program whose target is one of `own` ("198.18.0.2 is an address of this
// computer: ..."); nothing when none is.
std::optional<std::string> ownTargetRefusal(const Program& program,
                                            std::span<const TargetAddress> own);

using OwnAddressReader = std::function<Result<std::vector<TargetAddress>>()>;

// Ok when no translate-to-address action of the program sends to an address
// that `read` gives; Refused with ownTargetRefusal's sentence when one does;
// IoError, with a sentence for the user, when `read` fails. `read` is called
// only for a program that has a translate-to-address action.
Status checkOwnTargets(const Program& program, const OwnAddressReader& read);

}  // namespace halvorn
