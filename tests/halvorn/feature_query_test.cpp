// The feature query (0x2240EC) over the wire, and what a backend that cannot
// send connections to another computer does with a program that asks it to.

#include <gtest/gtest.h>

#include <functional>

#include "halvorn/program/simulate_request.h"
#include "halvorn_support.h"
#include "server_fixture.h"

namespace halvorn {
namespace {

using testing::Bytes;
using testing::put32;
using testing::RequestMap;

// Takes every program, puts none in force beyond keeping it, and lacks
// every feature: the nft backend before it sends anything elsewhere.
class PlainBackend final : public Backend {
  public:
    std::string_view name() const override { return "plain"; }
    bool simulates() const override { return true; }
    Status install(Table, const std::shared_ptr<const Program>&) override { return Status::OK(); }
};

class FeatureQuery : public testing::ServerTest {};

TEST_F(FeatureQuery, TheSimBackendSaysItSendsToOtherComputersGivesAdviceCountsDigestsAndReasons) {
    startServer();
    Client control = open();
    const auto reply = control.control(code::kQueryFeatures, 8);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::kSuccess);
    EXPECT_EQ(reply->data, (Bytes{0x3F, 0, 0, 0, 0, 0, 0, 0})) << "bit 5: rule options too";

    const auto withInput = control.control(code::kQueryFeatures, 8, Bytes{0});
    ASSERT_TRUE(withInput);
    EXPECT_EQ(withInput->status, status::kInvalidParameter);
    const auto small = control.control(code::kQueryFeatures, 7);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, status::kBufferTooSmall);
    EXPECT_EQ(send(control, testing::requestSendingTo(2)), status::kSuccess);
}

// The simulate request tells where a connection goes to those with room for
// it, and gives everyone else the 16 bytes it always gave.
TEST_F(FeatureQuery, TheSimulateAnswerGrowsOnlyForCallersWithRoom) {
    startServer();
    Client control = open();
    ASSERT_EQ(send(control, testing::requestSendingTo(2)), status::kSuccess);
    const auto input = encodeSimulateInput({Protocol::Tcp, Direction::Incoming, 8080, 1});
    const auto wide = control.control(code::kSimulate, kSimulateTargetOutputSize, input);
    ASSERT_TRUE(wide);
    ASSERT_EQ(wide->data.size(), 36u);
    EXPECT_EQ(wide->data[16], 4);
    EXPECT_EQ((Bytes(wide->data.begin() + 20, wide->data.begin() + 24)), (Bytes{198, 18, 2, 2}));
    const auto narrow = control.control(code::kSimulate, 35, input);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(narrow->data, Bytes(wide->data.begin(), wide->data.begin() + 16));
}

// Over the wire, the 56-byte simulate request carries an interface that an
// interface match (type 25) is held to, and the answer's bit 3 tells a
// connection sent elsewhere that keeps the client's address.
TEST_F(FeatureQuery, TheSimBackendEnforcesInterfacesAndTellsAKeptAddress) {
    startServer();
    Client control = open();
    // Action 9, the translation of the main node's run, keeps the address.
    Bytes request = testing::requestSendingTo(2);
    const RequestMap map(request);
    request[map.action(9) + 0x16] = 1;
    ASSERT_EQ(send(control, request), status::kSuccess);
    Connection connection{Protocol::Tcp, Direction::Incoming, 8080, 0xC6120007};
    const auto flags = [&](const Connection& c, bool longForm) {
        const auto shortInput = encodeSimulateInput(c);
        const auto longInput = encodeSimulateLongInput(c);
        const auto reply =
            longForm ? control.control(code::kSimulate, kSimulateTargetOutputSize, longInput)
                     : control.control(code::kSimulate, kSimulateTargetOutputSize, shortInput);
        EXPECT_TRUE(reply && reply->status == status::kSuccess);
        return reply && reply->data.size() >= 4 ? kestrun::le::getU32(reply->data.data()) : 0u;
    };
    using namespace simulate_flag;
    EXPECT_EQ(flags(connection, false), kMatched | kTranslated | kKeepsClientAddress);

    // The run becomes: an interface match of eth1, the translation (moved
    // into the reflect slot, with an id of its own), the closing link.
    Bytes named = testing::requestSendingTo(2);
    const std::size_t match = RequestMap(named).action(9);
    const std::size_t translate = RequestMap(named).action(10);
    std::copy_n(named.begin() + static_cast<std::ptrdiff_t>(match), 56,
                named.begin() + static_cast<std::ptrdiff_t>(translate));
    put32(named, translate + 0x04, testing::get32(named, match + 0x04) + 1000);
    std::fill_n(named.begin() + static_cast<std::ptrdiff_t>(match + 0x10), 40, 0);
    put32(named, match + 0x08, 25);
    named[match + 0x10] = 4;
    std::copy_n("eth1", 4, named.begin() + static_cast<std::ptrdiff_t>(match + 0x11));
    ASSERT_EQ(send(control, named), status::kSuccess) << log().all();
    EXPECT_EQ(flags(connection, false), 0u) << "no interface: the match ends the run";
    connection.interfaceName = "eth2";
    EXPECT_EQ(flags(connection, true), 0u);
    connection.interfaceName = "eth1";
    EXPECT_EQ(flags(connection, true), kMatched | kTranslated);
}

// No other firewall stands in a simulation: the advice is empty. A backend
// without the feature does not know the code.
TEST_F(FeatureQuery, TheAdviceQueryAnswersWhatTheBackendFinds) {
    startServer();
    Client control = open();
    auto reply = control.control(code::kQueryAdvice, 4);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::kSuccess);
    EXPECT_EQ(reply->data, (Bytes{0, 0, 0, 0}));
    reply = control.control(code::kQueryAdvice, 3);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::kBufferTooSmall);
    reply = control.control(code::kQueryAdvice, 64, Bytes{0});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::kInvalidParameter);
}

// A backend that names an input chain for an incoming rule and an output
// chain for an outgoing one.
class AdvisingBackend final : public Backend {
  public:
    std::string_view name() const override { return "advising"; }
    bool simulates() const override { return false; }
    std::uint64_t features() const override { return feature::kAdvice; }
    Status install(Table, const std::shared_ptr<const Program>&) override { return Status::OK(); }
    std::vector<Blocker> blockers() override {
        return {{2, kHookOutput, Table::Tcp, "f", "OUTPUT", "policy drop", {{7, 7}}, true},
                {2, kHookInput, Table::Tcp, "f", "INPUT", "policy drop", {{8, 8}}}};
    }
};

// Without input the answer is what a client that knows only the input and
// forward hooks reads; the u32 1 asks for every hook and direction.
TEST_F(FeatureQuery, TheOutgoingRulesChainsAreNamedToClientsThatAskForThem) {
    ASSERT_TRUE(startServer(config(), std::make_unique<AdvisingBackend>()).ok());
    Client control = open();
    const auto plain = control.control(code::kQueryAdvice, 1024);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->status, status::kSuccess);
    EXPECT_EQ(plain->data, encodeBlockers({AdvisingBackend().blockers()[1]}, false));
    const auto all = control.control(code::kQueryAdvice, 1024, Bytes{1, 0, 0, 0});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->status, status::kSuccess);
    EXPECT_EQ(all->data, encodeBlockers(AdvisingBackend().blockers(), true));
    for (const Bytes& input : {Bytes{2, 0, 0, 0}, Bytes{1, 0, 0}, Bytes{1, 0, 0, 0, 0}}) {
        const auto refused = control.control(code::kQueryAdvice, 1024, input);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, status::kInvalidParameter);
    }
}

TEST_F(FeatureQuery, ABackendWithoutAdviceDoesNotKnowTheQuery) {
    ASSERT_TRUE(startServer(config(), std::make_unique<PlainBackend>()).ok());
    Client control = open();
    const auto reply = control.control(code::kQueryAdvice, 64);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::kInvalidFunction);
}

TEST_F(FeatureQuery, OnlyTheControlHandleAnswersIt) {
    startServer();
    Client stream = open(1, "f69b9");
    const auto reply = stream.control(code::kQueryFeatures, 8);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status::kInvalidFunction);
}

TEST_F(FeatureQuery, ABackendWithoutTheFeatureRefusesTheActionAndKeepsTheOldProgram) {
    ASSERT_TRUE(startServer(config(), std::make_unique<PlainBackend>()).ok());
    Client control = open();
    const auto reply = control.control(code::kQueryFeatures, 8);
    ASSERT_TRUE(reply);
    // Only the device's own refusal query, whatever the backend.
    EXPECT_EQ(reply->data, (Bytes{0x10, 0, 0, 0, 0, 0, 0, 0}));

    ASSERT_EQ(send(control, testing::vectorRequest("outgoing-range-reflection", 1)),
              status::kSuccess);
    EXPECT_EQ(send(control, testing::requestSendingTo(2)), status::kInvalidParameter);
    EXPECT_TRUE(
        log().contains("refused rules-1: action 9 sends its connections to another "
                       "computer, which the plain backend does not do"));
    EXPECT_EQ(server().device().program(Table::Tcp)->nodes.size(), 7u);
}

// A target no forwarded connection can reach is refused with 87, the log
// saying why, and the program in force stays.
TEST_F(FeatureQuery, ATargetNoComputerCanReachIsRefusedAndSaid) {
    startServer();
    Client control = open();
    ASSERT_EQ(send(control, testing::vectorRequest("outgoing-range-reflection", 1)),
              status::kSuccess);
    Bytes request = testing::requestSendingTo(2);
    const std::size_t at = RequestMap(request).action(9);
    request[at + 0x18] = 127;
    request[at + 0x19] = 0;
    request[at + 0x1A] = 0;
    request[at + 0x1B] = 1;
    EXPECT_EQ(send(control, request), status::kInvalidParameter);
    EXPECT_TRUE(
        log().contains("refused rules-1: action 9 is refused: 127.0.0.1 is a loopback "
                       "address: connections cannot be sent there from another computer."))
        << log().all();
    EXPECT_EQ(server().device().program(Table::Tcp)->nodes.size(), 7u);
}

// Sends to other computers, as the nft backend does, but enforces no rule
// option: it lacks bit 5.
class ForwardingBackend final : public Backend {
  public:
    std::string_view name() const override { return "forwarding"; }
    bool simulates() const override { return true; }
    std::uint64_t features() const override { return feature::kTargetAddresses; }
    Status install(Table, const std::shared_ptr<const Program>&) override { return Status::OK(); }
};

// Every action that narrows or keeps is refused by a backend without bit 5,
// which says which it is; the program in force stays.
TEST_F(FeatureQuery, ABackendWithoutRuleOptionsRefusesTheirActions) {
    ASSERT_TRUE(startServer(config(), std::make_unique<ForwardingBackend>()).ok());
    Client control = open();
    ASSERT_EQ(send(control, testing::vectorRequest("outgoing-range-reflection", 1)),
              status::kSuccess);
    struct Case {
        const char* name;
        std::function<void(Bytes&, std::size_t)> make;
        const char* logged;
    };
    const auto clear = [](Bytes& r, std::size_t a, std::uint32_t type) {
        std::fill_n(r.begin() + static_cast<std::ptrdiff_t>(a + 0x10), 40, 0);
        put32(r, a + 0x08, type);
    };
    const std::vector<Case> cases = {
        {"source match",
         [&](Bytes& r, std::size_t a) {
             clear(r, a, 24);
             r[a + 0x10] = 4;
         },
         "action 9 takes connections only from some sources, which the forwarding backend"},
        {"interface match",
         [&](Bytes& r, std::size_t a) {
             clear(r, a, 25);
             r[a + 0x10] = 1;
             r[a + 0x11] = 'e';
         },
         "action 9 takes connections only on one interface, which the forwarding backend"},
        {"taken check",
         [&](Bytes& r, std::size_t a) {
             clear(r, a, 26);
             r[a + 0x10] = 1;
         },
         "action 9 reports only the connections its run takes, which the forwarding backend"},
        {"keeping the address", [](Bytes& r, std::size_t a) { r[a + 0x16] = 1; },
         "action 9 keeps the client's address, which the forwarding backend"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes request = testing::requestSendingTo(2);
        c.make(request, RequestMap(request).action(9));
        EXPECT_EQ(send(control, request), status::kInvalidParameter);
        EXPECT_TRUE(log().contains(std::string("refused rules-1: ") + c.logged)) << log().all();
        EXPECT_EQ(server().device().program(Table::Tcp)->nodes.size(), 7u);
    }
    EXPECT_EQ(send(control, testing::requestSendingTo(2)), status::kSuccess)
        << "the address alone it sends";
}

}  // namespace
}  // namespace halvorn
