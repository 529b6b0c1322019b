// Who may use the device: the credentials of a connected peer and the test
// applied to them.
//
// The daemon's own uid and root are always served. With a device group
// configured, so is any peer whose primary group or one of whose
// supplementary groups is that group. The supplementary groups are the
// peer's own at connect time (SO_PEERGROUPS); where the kernel cannot say,
// they are looked up for the peer's uid in the group database (getgrouplist).
// peerAllowed is pure; readPeer may be called from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace halvorn {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

// Nothing when the credentials cannot be read.
std::optional<PeerCredentials> readPeer(int fd);

bool peerAllowed(const PeerCredentials& peer, uid_t self, std::optional<gid_t> group);

}  // namespace halvorn
