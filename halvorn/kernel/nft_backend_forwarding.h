// What the parts of the nft backend (nft_backend.h) share of forwarding:
// which tables send connections to another computer, and the families'
// names in the log. Pure functions; any thread.
#pragma once

#include "halvorn/kernel/nft_rules.h"

namespace halvorn::forwarding {

// Whether a table sends incoming connections of a family elsewhere: those
// are the ones the host must route.
bool routes(const KernelTable& table, bool ipv6);

bool forwardsAny(const KernelTable& table);
// Whether some rule of the table that sends connections elsewhere keeps the
// client's address: the masquerade then passes its connections over.
bool keepsAny(const KernelTable& table);

// "IPv4" or "IPv6".
const char* familyName(bool ipv6);

}  // namespace halvorn::forwarding
