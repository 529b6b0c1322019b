// The in-force query (0x2240F0) over the wire: whether the programs the
// backend took are in force, and why not.

#include <gtest/gtest.h>

#include "halvorn_support.h"
#include "server_fixture.h"

namespace halvorn {
namespace {

using testing::Bytes;

// Takes programs until told that someone else keeps removing them.
class LosingBackend final : public Backend {
  public:
    explicit LosingBackend(std::shared_ptr<std::string> reason) : reason_(std::move(reason)) {}
    std::string_view name() const override { return "losing"; }
    bool simulates() const override { return true; }
    Status install(Table, const std::shared_ptr<const Program>&) override {
        return reason_->empty() ? Status::OK() : Status::Refused("the rules are not in force");
    }
    std::string notInForce() const override { return *reason_; }

  private:
    std::shared_ptr<std::string> reason_;
};

struct Answer {
    std::uint32_t notInForce;
    std::string reason;
};

Answer answerOf(const Bytes& data) {
    EXPECT_GE(data.size(), 8u);
    if (data.size() < 8) return {};
    const std::uint32_t length = testing::get32(data, 4);
    EXPECT_EQ(data.size(), 8u + length);
    return {testing::get32(data, 0), std::string(data.begin() + 8, data.end())};
}

class InForceQuery : public testing::ServerTest {};

TEST_F(InForceQuery, SaysWhetherTheProgramsAreInForceAndWhyNot) {
    auto reason = std::make_shared<std::string>();
    ASSERT_TRUE(startServer(config(), std::make_unique<LosingBackend>(reason)).ok());
    Client control = open();
    ASSERT_EQ(send(control, testing::vectorRequest("one-incoming-tcp", 1)), status::kSuccess);
    auto reply = control.control(code::kQueryInForce, 1024);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, status::kSuccess);
    EXPECT_EQ(answerOf(reply->data).notInForce, 0u);
    EXPECT_EQ(answerOf(reply->data).reason, "");

    *reason = "other programs changed halvornd's nft tables 11 times within 60 s";
    EXPECT_EQ(send(control, testing::vectorRequest("one-incoming-tcp", 1)), status::kDeviceFailure);
    reply = control.control(code::kQueryInForce, 1024);
    ASSERT_TRUE(reply);
    EXPECT_EQ(answerOf(reply->data).notInForce, 1u);
    EXPECT_EQ(answerOf(reply->data).reason, *reason);
    // A short buffer takes what fits of the reason.
    reply = control.control(code::kQueryInForce, 13);
    ASSERT_TRUE(reply);
    EXPECT_EQ(answerOf(reply->data).reason, "other");
}

TEST_F(InForceQuery, RefusesInputAShortBufferAndStreamHandles) {
    startServer();
    expectQueryRefusals(code::kQueryInForce, 8, true);
}

}  // namespace
}  // namespace halvorn
