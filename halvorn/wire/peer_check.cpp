/*
 * Finds out who is at the other end of a local socket and decides whether to serve that peer.
 * readPeer takes the credentials from the kernel, falling back to databaseGroups for the group
 * list. peerAllowed then judges only what was collected, without a system call.
 */
#include "halvorn/wire/peer_check.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace halvorn {
namespace {

constexpr int kMaxGroups = 65536;  // NGROUPS_MAX on Linux

// The groups the group database gives the uid, when it has an entry.
std::vector<gid_t> databaseGroups(uid_t uid, gid_t gid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    while (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
        // Too small an array makes getgrouplist store the count it needs; a count that has not
        // grown would repeat the same call forever.
        if (count <= static_cast<int>(groups.size()) || count > kMaxGroups) return {};
        groups.resize(static_cast<std::size_t>(count));
    }
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

}  // namespace

std::optional<PeerCredentials> readPeer(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    // A short answer could leave uid at its zeroed value, which peerAllowed takes for root.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
        return std::nullopt;
    PeerCredentials peer;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    std::vector<gid_t> groups(64);
    while (true) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            peer.groups = std::move(groups);
            return peer;
        }
        // ERANGE comes with the size needed: for 100 groups the 256-byte first try yields 400, so
        // the next has 100 entries.
        if (errno != ERANGE || bytes / sizeof(gid_t) <= groups.size() ||
            bytes / sizeof(gid_t) > kMaxGroups)
            break;
        groups.resize(bytes / sizeof(gid_t));
    }
    peer.groups = databaseGroups(peer.uid, peer.gid);
    return peer;
}

bool peerAllowed(const PeerCredentials& peer, uid_t self, std::optional<gid_t> group) {
    if (peer.uid == self || peer.uid == 0) return true;
    if (!group) return false;
    return peer.gid == *group ||
           std::find(peer.groups.begin(), peer.groups.end(), *group) != peer.groups.end();
}

}  // namespace halvorn
