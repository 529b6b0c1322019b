// The nft backend's look at this computer's own addresses: a rule that sends
// its connections to one of them is refused, naming it; every other address,
// one beside it in the same subnet as well, is a target.

#include "halvorn/kernel/own_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvorn {
namespace {

TargetAddress address(const char* text) {
    TargetAddress parsed;
    parsed.ipv6 = std::string(text).find(':') != std::string::npos;
    EXPECT_EQ(inet_pton(parsed.ipv6 ? AF_INET6 : AF_INET, text, parsed.bytes.data()), 1) << text;
    return parsed;
}

Action sendingTo(const TargetAddress& target, std::uint32_t index) {
    Action action;
    action.index = index;
    action.id = index + 1;
    action.type = ActionType::TranslateAddress;
    action.target = target;
    return action;
}

Program programSendingTo(const std::vector<TargetAddress>& targets) {
    Program program;
    for (const TargetAddress& target : targets)
        program.actions.push_back(
            sendingTo(target, static_cast<std::uint32_t>(program.actions.size())));
    return program;
}

// This computer, as a namespace test's host has it: 198.18.0.2/24 and
// 2001:2::2/64 on its link, and its loopback. 198.18.0.1 and 2001:2::1 are
// the other end of the link, in another namespace.
std::vector<TargetAddress> ownAddresses() {
    return {address("127.0.0.1"), address("198.18.0.2"), address("::1"), address("2001:2::2")};
}

struct OwnCase {
    const char* name;
    std::vector<const char*> targets;  // the program's type-23 actions, in order
    const char* refusal;               // empty: taken
};

void PrintTo(const OwnCase& c, std::ostream* os) { *os << c.name; }

class OwnTargets : public ::testing::TestWithParam<OwnCase> {};

TEST_P(OwnTargets, AnAddressOfThisComputerIsRefusedAndNamed) {
    const OwnCase& c = GetParam();
    std::vector<TargetAddress> targets;
    for (const char* text : c.targets) targets.push_back(address(text));
    int reads = 0;
    const Status checked = checkOwnTargets(programSendingTo(targets), [&reads]() {
        ++reads;
        return Result<std::vector<TargetAddress>>(ownAddresses());
    });
    EXPECT_EQ(reads, 1);
    if (*c.refusal == '\0') {
        EXPECT_TRUE(checked.ok()) << checked.message();
    } else {
        EXPECT_EQ(checked.code(), Status::Code::Refused);
        EXPECT_EQ(checked.message(), c.refusal);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, OwnTargets,
    ::testing::Values(
        OwnCase{"OwnIpv4",
                {"198.18.0.2"},
                "198.18.0.2 is an address of this computer: a rule that sends connections to it "
                "should leave the address out, which keeps them here."},
        OwnCase{"OwnIpv6",
                {"2001:2::2"},
                "2001:2::2 is an address of this computer: a rule that sends connections to it "
                "should leave the address out, which keeps them here."},
        OwnCase{"AnotherAddressOfTheSameSubnet", {"198.18.0.3"}, ""},
        OwnCase{"AnotherAddressOfTheSameIpv6Subnet", {"2001:2::3"}, ""},
        OwnCase{"TheAddressOfAnotherNamespace", {"198.18.0.1"}, ""},
        OwnCase{"TheIpv6AddressOfAnotherNamespace", {"2001:2::1"}, ""},
        // The bytes of 198.18.0.2 at the front of an IPv6 address are
        // another address.
        OwnCase{"AnIpv6AddressThatBeginsWithAnOwnIpv4One", {"c612:2::"}, ""},
        OwnCase{"TheFirstOwnTargetOfManyIsNamed",
                {"198.18.0.1", "2001:2::2", "198.18.0.2"},
                "2001:2::2 is an address of this computer: a rule that sends connections to it "
                "should leave the address out, which keeps them here."}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Rules that keep their connections here never have the addresses read.
TEST(OwnTargetsCheck, AProgramWithoutTargetsReadsNoAddresses) {
    Program program;
    Action translate;
    translate.type = ActionType::Translate;
    program.actions.push_back(translate);
    int reads = 0;
    EXPECT_TRUE(checkOwnTargets(program, [&reads]() {
                    ++reads;
                    return Result<std::vector<TargetAddress>>(ownAddresses());
                }).ok());
    EXPECT_EQ(reads, 0);
}

// Addresses that cannot be read are no permission: the request is refused,
// and the user is told why.
TEST(OwnTargetsCheck, AddressesThatCannotBeReadRefuseTheProgramSayingWhy) {
    const Status checked = checkOwnTargets(programSendingTo({address("198.18.0.1")}), []() {
        return Result<std::vector<TargetAddress>>(
            Status::IoError("getifaddrs: Address family not supported by protocol"));
    });
    EXPECT_EQ(checked.code(), Status::Code::IoError);
    EXPECT_EQ(checked.message(),
              "halvornd cannot read this computer's addresses, so it cannot tell whether a rule "
              "sends connections back to it (getifaddrs: Address family not supported by "
              "protocol).");
}

// Whatever namespace the tests run in, its loopback holds 127.0.0.1.
TEST(OwnTargetsCheck, TheKernelNamesTheLoopbackAddress) {
    const Result<std::vector<TargetAddress>> own = readOwnAddresses();
    ASSERT_TRUE(own.ok()) << own.status().message();
    const std::vector<TargetAddress>& list = own.value();
    EXPECT_NE(std::find(list.begin(), list.end(), address("127.0.0.1")), list.end());
}

}  // namespace
}  // namespace halvorn
