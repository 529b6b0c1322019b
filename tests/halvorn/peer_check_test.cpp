// Who may use the device, by the peer's credentials.

#include "halvorn/wire/peer_check.h"

#include <gtest/gtest.h>

namespace halvorn {
namespace {

// In `peer` the uid comes second, the primary group third and the supplementary groups last;
// `group` is the group whose members are let in, or nullopt for none.
struct PeerCase {
    const char* name;
    PeerCredentials peer;
    std::optional<gid_t> group;
    bool allowed;
};

class PeerAllowed : public ::testing::TestWithParam<PeerCase> {};

constexpr uid_t kSelf = 1000;
constexpr gid_t kDeviceGroup = 977;

TEST_P(PeerAllowed, FollowsUidAndGroups) {
    EXPECT_EQ(peerAllowed(GetParam().peer, kSelf, GetParam().group), GetParam().allowed);
}

// Uid 1001 is neither kSelf nor root, so its rows turn on the group alone, and without a
// configured group membership counts for nothing. In the last row 977 is the uid, not a group, so
// it gives no access.
INSTANTIATE_TEST_SUITE_P(
    Peers, PeerAllowed,
    ::testing::Values(
        PeerCase{"SameUid", {1, kSelf, 5, {}}, std::nullopt, true},
        PeerCase{"Root", {1, 0, 0, {}}, std::nullopt, true},
        PeerCase{
            "OtherUidWithoutAGroup", {1, 1001, kDeviceGroup, {kDeviceGroup}}, std::nullopt, false},
        PeerCase{"PrimaryGroup", {1, 1001, kDeviceGroup, {}}, kDeviceGroup, true},
        PeerCase{"SupplementaryGroup", {1, 1001, 100, {27, kDeviceGroup}}, kDeviceGroup, true},
        PeerCase{"NotAMember", {1, 1001, 100, {27, 978}}, kDeviceGroup, false},
        PeerCase{
            "GroupNumberAsUidIsNotMembership", {1, kDeviceGroup, 100, {}}, kDeviceGroup, false}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace halvorn
