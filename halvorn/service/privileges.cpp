/*
 * Cuts the calling thread's capability sets through raw capget, capset and prctl calls, and
 * reports whether CAP_NET_ADMIN is still effective. The bounding set goes first, because the later
 * capset gives up the CAP_SETPCAP that cutting it needs. A failing step returns at once and leaves
 * the earlier cuts in place.
 */
#include "halvorn/service/privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/errno_text.h"

namespace halvorn {
namespace {

// Version 3 splits each set over two 32-bit words, and pid 0 means the calling thread. The words
// start at zero, so a fresh CapSets grants nothing.
struct CapSets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

// `set` picks the permitted, effective or inheritable word. Capability 39, for example, is bit 7
// of data[1].
bool has(const __user_cap_data_struct* data, int cap, std::uint32_t __user_cap_data_struct::*set) {
    return (data[cap / 32].*set & (1u << (cap % 32))) != 0;
}

Status failure(const std::string& what) { return Status::IoError(kestrun::withErrno(what, errno)); }

}  // namespace

Status keepOnlyNetAdmin() {
    CapSets sets;
    if (::syscall(SYS_capget, &sets.header, sets.data) != 0)
        return failure("cannot read the capabilities");
    if (!has(sets.data, CAP_NET_ADMIN, &__user_cap_data_struct::permitted))
        return Status::Refused("CAP_NET_ADMIN is not held");

    if (has(sets.data, CAP_SETPCAP, &__user_cap_data_struct::effective)) {
        for (int cap = 0; cap < 64; ++cap) {
            if (cap == CAP_NET_ADMIN) continue;
            const int held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
            if (held < 0) break;  // past the last capability this kernel knows
            if (held == 1 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
                return failure("cannot drop capability " + std::to_string(cap) +
                               " from the bounding set");
        }
    }
    // EINVAL comes from a kernel without ambient capabilities, where nothing is left to clear.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return failure("cannot clear the ambient capabilities");

    // Inheritable stays zero here, so capset empties that set too.
    CapSets kept;
    kept.data[CAP_NET_ADMIN / 32].permitted = 1u << (CAP_NET_ADMIN % 32);
    kept.data[CAP_NET_ADMIN / 32].effective = 1u << (CAP_NET_ADMIN % 32);
    if (::syscall(SYS_capset, &kept.header, kept.data) != 0)
        return failure("cannot drop the capabilities");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failure("cannot set no_new_privs");
    return Status::OK();
}

bool holdsNetAdmin() {
    CapSets sets;
    return ::syscall(SYS_capget, &sets.header, sets.data) == 0 &&
           has(sets.data, CAP_NET_ADMIN, &__user_cap_data_struct::effective);
}

}  // namespace halvorn
