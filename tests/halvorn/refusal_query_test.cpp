// The refusal query (0x224100) over the wire: why the last program request
// on a handle was refused, in words for the user, as a backend's target
// check gives them (a target that is one of this computer's addresses).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "halvorn/kernel/own_addresses.h"
#include "halvorn_support.h"
#include "server_fixture.h"

namespace halvorn {
namespace {

using testing::Bytes;
using testing::put32;
using testing::RequestMap;

// This computer holds 198.18.2.2, or cannot tell what it holds once
// `unreadable` is set.
class OwnAddressBackend final : public Backend {
  public:
    explicit OwnAddressBackend(std::shared_ptr<bool> unreadable)
        : unreadable_(std::move(unreadable)) {}
    std::string_view name() const override { return "own"; }
    bool simulates() const override { return true; }
    std::uint64_t features() const override { return feature::kTargetAddresses; }
    Status install(Table, const std::shared_ptr<const Program>&) override { return Status::OK(); }
    Status checkTargets(const Program& program) override {
        return checkOwnTargets(program, [this]() -> Result<std::vector<TargetAddress>> {
            if (*unreadable_) return Status::IoError("getifaddrs: Operation not permitted");
            TargetAddress own;
            own.bytes = {198, 18, 2, 2};
            return std::vector<TargetAddress>{own};
        });
    }

  private:
    std::shared_ptr<bool> unreadable_;
};

// The reason an answer carries, checking its length word.
std::string reasonOf(const std::optional<ClientReply>& reply) {
    EXPECT_TRUE(reply);
    if (!reply) return "(no answer)";
    EXPECT_EQ(reply->status, status::kSuccess);
    EXPECT_GE(reply->data.size(), 4u);
    if (reply->data.size() < 4) return "(short answer)";
    EXPECT_EQ(reply->data.size(), 4u + testing::get32(reply->data, 0));
    return std::string(reply->data.begin() + 4, reply->data.end());
}

Bytes contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr const char* kOwn =
    "198.18.2.2 is an address of this computer: a rule that sends connections to it should "
    "leave the address out, which keeps them here.";

class RefusalQuery : public testing::ServerTest {
  protected:
    void start() {
        ServerConfig c = config();
        c.device.stateDir = stateDir();
        ASSERT_TRUE(startServer(c, std::make_unique<OwnAddressBackend>(unreadable_)).ok());
    }
    std::shared_ptr<bool> unreadable_ = std::make_shared<bool>(false);
};

// Refused with 87 and said to the handle that sent it; the program in force
// and its stored file stay as they were; the next request on the handle
// clears the reason.
TEST_F(RefusalQuery, ATargetOfThisComputerIsRefusedWithItsReason) {
    start();
    Client control = open();
    Client other = open();
    ASSERT_EQ(send(control, testing::requestSendingTo(3)), status::kSuccess);
    EXPECT_EQ(reasonOf(control.control(code::kQueryRefusal, 1024)), "");
    const std::filesystem::path stored = stateDir() / "request-1.bin";
    ASSERT_TRUE(std::filesystem::exists(stored));
    const Bytes storedBefore = contentsOf(stored);

    EXPECT_EQ(send(control, testing::requestSendingTo(2)), status::kInvalidParameter);
    EXPECT_EQ(reasonOf(control.control(code::kQueryRefusal, 1024)), kOwn);
    EXPECT_TRUE(log().contains(std::string("refused rules-1: ") + kOwn)) << log().all();
    EXPECT_EQ(reasonOf(other.control(code::kQueryRefusal, 1024)), "") << "another handle's";
    const auto program = server().device().program(Table::Tcp);
    ASSERT_TRUE(program);
    const auto sending = std::find_if(
        program->actions.begin(), program->actions.end(),
        [](const Action& action) { return action.type == ActionType::TranslateAddress; });
    ASSERT_NE(sending, program->actions.end());
    EXPECT_EQ(sending->target.bytes[3], 3) << "the old program stays in force";
    EXPECT_EQ(contentsOf(stored), storedBefore);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(stateDir()))
        ++files;
    EXPECT_EQ(files, 1u) << "no temporary file stays";
    // A short buffer takes what fits of the reason.
    EXPECT_EQ(reasonOf(control.control(code::kQueryRefusal, 14)), "198.18.2.2");

    EXPECT_EQ(send(control, testing::requestSendingTo(4)), status::kSuccess);
    EXPECT_EQ(reasonOf(control.control(code::kQueryRefusal, 1024)), "");
}

// A computer whose addresses cannot be read takes no rule that sends
// elsewhere (31), and says why; rules that keep their connections here go
// through without a look.
TEST_F(RefusalQuery, AddressesThatCannotBeReadRefuseOnlyRulesThatSendElsewhere) {
    start();
    *unreadable_ = true;
    Client control = open();
    EXPECT_EQ(send(control, testing::requestSendingTo(3)), status::kDeviceFailure);
    EXPECT_EQ(reasonOf(control.control(code::kQueryRefusal, 1024)),
              "halvornd cannot read this computer's addresses, so it cannot tell whether a rule "
              "sends connections back to it (getifaddrs: Operation not permitted).");
    EXPECT_FALSE(server().device().program(Table::Tcp));
    EXPECT_EQ(send(control, testing::vectorRequest("one-incoming-tcp", 1)), status::kSuccess);
    EXPECT_EQ(reasonOf(control.control(code::kQueryRefusal, 1024)), "");
}

// Refusals of other kinds have no words for the user: the log has them.
TEST_F(RefusalQuery, ARequestThatFailsTheDecoderLeavesNoReason) {
    start();
    Client control = open();
    ASSERT_EQ(send(control, testing::requestSendingTo(2)), status::kInvalidParameter);
    EXPECT_EQ(send(control, Bytes{1, 2, 3}), status::kInvalidParameter);
    EXPECT_EQ(reasonOf(control.control(code::kQueryRefusal, 1024)), "");
}

TEST_F(RefusalQuery, RefusesInputAShortBufferAndStreamHandles) {
    start();
    expectQueryRefusals(code::kQueryRefusal, 4, true);
}

// Every halvornd answers the query, whatever its backend: bit 4.
TEST_F(RefusalQuery, TheFeatureQuerySaysSo) {
    start();
    Client control = open();
    const auto reply = control.control(code::kQueryFeatures, 8);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, (Bytes{0x11, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace halvorn
