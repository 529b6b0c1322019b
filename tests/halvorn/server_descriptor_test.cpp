// Each way a start or a connection fails closes what it opened: a server that
// did not start holds no descriptor, and one turned away or ended leaves the
// count as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/open_descriptors.h"

namespace halvorn {
namespace {

using kestrun::testing::openDescriptors;
using kestrun::testing::openDescriptorsOnceAt;

class Descriptors : public testing::ServerTest {};

TEST_F(Descriptors, AStartThatFailsHoldsNoDescriptor) {
    struct Case {
        const char* what;
        // Prepares the folder (and the config) for the start that fails.
        std::function<void(const std::filesystem::path&, ServerConfig&)> prepare;
    };
    const std::vector<Case> cases = {
        {"a folder others may write",
         [](const std::filesystem::path& dir, ServerConfig&) {
             std::filesystem::create_directory(dir);
             ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
         }},
        {"something else at the socket path",
         [](const std::filesystem::path& dir, ServerConfig&) {
             std::filesystem::create_directory(dir);
             kestrun::testing::writeBytes(dir / kSocketName, {1, 2, 3});
         }},
        // The socket is bound and listening, the stop pipe made.
        {"a step before serving that fails",
         [](const std::filesystem::path&, ServerConfig& c) {
             c.beforeServing = [] { return Status::IoError("cannot drop privileges"); };
         }},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerConfig failing = config();
        failing.deviceDir = temp().path() / ("dev" + std::to_string(++number));
        c.prepare(failing.deviceDir, failing);
        Server server(failing, std::make_unique<SimBackend>(), [](std::string_view) {});
        const std::size_t before = openDescriptors();
        EXPECT_FALSE(server.start().ok());
        EXPECT_EQ(openDescriptors(), before);
    }
}

// The second server's probe is accepted by the first, whose thread closes
// its end once it sees the probe's end.
TEST_F(Descriptors, AStartBesideALiveServerHoldsNoDescriptor) {
    startServer();
    Server second(config(), std::make_unique<SimBackend>(), [](std::string_view) {});
    const std::size_t before = openDescriptors();
    EXPECT_EQ(second.start().code(), Status::Code::InUse);
    EXPECT_EQ(openDescriptorsOnceAt(before), before);
}

// The server closes a connection it turns away or ends before its client
// sees the end, so the count is back as soon as the client has gone.
TEST_F(Descriptors, AConnectionTurnedAwayOrEndedLeavesNoDescriptor) {
    struct Case {
        const char* what;
        std::size_t maxConnections;
        std::size_t maxConnectionsPerUser;
        bool opens;  // sends an open the server refuses
    };
    const Case cases[] = {
        {"beyond the cap", 1, 1, false},
        {"beyond one user's share", 4, 1, false},
        {"with its open refused", 4, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerConfig limited = config();
        limited.maxConnections = c.maxConnections;
        limited.maxConnectionsPerUser = c.maxConnectionsPerUser;
        ASSERT_TRUE(startServer(limited).ok());
        {
            Client served = open();
            const std::size_t before = openDescriptors();
            {
                Client next = connect();
                if (c.opens) {
                    EXPECT_EQ(next.open(0, ""), status::kInvalidParameter);
                }
                EXPECT_TRUE(next.closedByPeer());
            }
            EXPECT_EQ(openDescriptors(), before);
        }
        stopServer();
    }
}

}  // namespace
}  // namespace halvorn
