// The target addresses the rules layer takes, and why it refuses the others:
// the table halvornd's decoder is held to as well.

#include "rules/target_address.h"

#include <gtest/gtest.h>

#include "support/target_address_cases.h"

namespace kestrun::rules {
namespace {

using kestrun::testing::kTargetAddressCases;
using kestrun::testing::TargetAddressCase;

TEST(TargetAddressClass, EveryAddressIsTakenOrRefusedWithItsReason) {
    for (const TargetAddressCase& c : kTargetAddressCases) {
        SCOPED_TRACE(c.text);
        const std::optional<TargetAddress> read = readTargetAddress(c.text);
        ASSERT_TRUE(read);
        EXPECT_EQ(targetAddressText(*read), c.text);
        EXPECT_EQ(targetRefusal(*read), c.refusal);
        const bool taken = std::string_view(c.refusal).empty();
        EXPECT_EQ(namesOneComputer(*read), taken);
        EXPECT_EQ(targetClassOf(*read) == TargetClass::OneComputer, taken);
        EXPECT_EQ(parseTargetAddress(c.text), taken ? read : std::nullopt);
    }
}

TEST(TargetAddressClass, WhatIsNoAddressIsNotReadAtAll) {
    for (const char* text : {"", "192.168.1", "127.0.0.256", "example.org", "::1::", "fe80::1%lo",
                             " 127.0.0.1", "127.0.0.1/8"}) {
        EXPECT_EQ(readTargetAddress(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace kestrun::rules
