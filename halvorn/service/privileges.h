// What the nft backend keeps of its privileges once it has started.
//
// keepOnlyNetAdmin() leaves the calling thread CAP_NET_ADMIN (permitted and
// effective) and nothing else: every other capability leaves the bounding,
// permitted, effective, inheritable and ambient sets, and no_new_privs is set,
// so no program it could start would regain any. Capabilities belong to a
// thread, so it must run before the daemon starts its threads; they inherit
// what it left. The bounding set can only be cut while CAP_SETPCAP is held
// (a root start); without it the other sets are cut all the same.
#pragma once

#include "halvorn/program/status.h"

namespace halvorn {

// Ok, else why: CAP_NET_ADMIN was not held (Refused), or a call failed
// (IoError).
Status keepOnlyNetAdmin();

// Whether the calling thread holds CAP_NET_ADMIN in its effective set.
bool holdsNetAdmin();

}  // namespace halvorn
