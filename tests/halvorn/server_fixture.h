// An in-process halvornd serving a temporary folder, and clients for it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "halvorn/device/wire.h"
#include "halvorn/program/simulate_request.h"
#include "halvorn/service/client.h"
#include "halvorn/wire/server.h"
#include "halvorn_support.h"
#include "support/temp_dir.h"

namespace halvorn::testing {

// Runs a real Server inside the test process, on a fresh temporary folder per test, and talks to
// it through its socket. A test starts the server, then uses connect() for a bare connection or
// open() for one holding a handle.
class ServerTest : public ::testing::Test {
  protected:
    // Runs even after a failed ASSERT, while the folder and the log still exist.
    void TearDown() override { stopServer(); }

    std::filesystem::path deviceDir() const { return temp_.path() / "dev"; }
    std::filesystem::path stateDir() const { return temp_.path() / "state"; }
    const kestrun::testing::TempDir& temp() const { return temp_; }

    // Sets no state folder; tests of stored programs add it themselves.
    ServerConfig config() const {
        ServerConfig c;
        c.deviceDir = deviceDir();
        return c;
    }

    // Returns the status instead of asserting, so tests can also check starts that fail. The log
    // is shared by all starts of one test, so it still holds earlier lines after a restart.
    Status startServer(ServerConfig c, std::unique_ptr<Backend> backend = nullptr) {
        if (!backend) backend = std::make_unique<SimBackend>();
        server_ = std::make_unique<Server>(std::move(c), std::move(backend), log_.sink());
        return server_->start();
    }
    void startServer() { ASSERT_TRUE(startServer(config()).ok()); }
    void stopServer() {
        // Null before the first start and after a stop, so a second stop does nothing.
        if (server_) server_->stop();
        server_.reset();
    }
    // Needs a startServer() before it and no stopServer() since.
    Server& server() { return *server_; }
    CapturedLog& log() { return log_; }

    // Succeeds even when the server then turns the connection away; tests see that through
    // closedByPeer().
    Client connect() {
        Result<Client> client = Client::connect(deviceDir() / kSocketName);
        if (!client.ok()) {
            ADD_FAILURE() << client.status().message();
            std::abort();  // every test below needs the connection
        }
        return client.take();
    }
    // A connection whose open succeeded.
    Client open(std::uint32_t access = 3, const std::string& subPath = "") {
        Client client = connect();
        EXPECT_EQ(client.open(access, subPath), status::kSuccess);
        return client;
    }

    static std::uint32_t send(Client& control, const Bytes& request) {
        const auto reply = control.control(code::kSendProgram, 0, request);
        EXPECT_TRUE(reply);
        // With no reply this value makes the caller's own comparison fail too, rather than passing
        // for a status.
        return reply ? reply->status : 0xFFFFFFFF;
    }
    static SimulateAnswer simulate(Client& control, const Connection& connection) {
        const auto input = encodeSimulateInput(connection);
        const auto reply = control.control(code::kSimulate, kSimulateOutputSize, input);
        EXPECT_TRUE(reply && reply->status == status::kSuccess);
        std::optional<SimulateAnswer> answer;
        if (reply) answer = decodeSimulateAnswer(reply->data);
        EXPECT_TRUE(answer);
        // A function that returns a value cannot use ASSERT, so a failure is recorded and a
        // default answer handed back.
        return answer.value_or(SimulateAnswer{});
    }

    // What a query refuses: input, a buffer shorter than its answer of
    // `size` bytes and a stream handle, and, where `needsRead`, a handle
    // opened for writing only. The query's answer to a control handle with
    // room for it and no input is a success.
    void expectQueryRefusals(std::uint32_t query, std::uint32_t size, bool needsRead) {
        // At least 64 bytes, so that the refusals below cannot come from a short buffer.
        const std::uint32_t room = std::max<std::uint32_t>(size, 64);
        Client control = open();
        struct Case {
            std::uint32_t capacity;
            Bytes input;
            std::uint32_t status;
        };
        // `size` must be at least 1, since size - 1 would wrap around at 0. For an 8-byte answer
        // the capacities are 8, 7 and 64.
        for (const Case& c :
             {Case{size, {}, status::kSuccess}, Case{size - 1, {}, status::kBufferTooSmall},
              Case{room, Bytes{0}, status::kInvalidParameter}}) {
            const auto reply = control.control(query, c.capacity, c.input);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, c.status) << c.capacity;
        }
        Client stream = open(1, "f69b9");
        const auto onStream = stream.control(query, room);
        ASSERT_TRUE(onStream);
        EXPECT_EQ(onStream->status, status::kInvalidFunction);
        if (!needsRead) return;
        // The third connection open at once, so the server's bounds must allow three for one user.
        Client writeOnly = open(2);
        const auto denied = writeOnly.control(query, room);
        ASSERT_TRUE(denied);
        EXPECT_EQ(denied->status, status::kAccessDenied);
    }

  private:
    // Members are destroyed in reverse order: the server goes first, then the log it writes to,
    // then its folder.
    kestrun::testing::TempDir temp_;
    CapturedLog log_;
    std::unique_ptr<Server> server_;
};

}  // namespace halvorn::testing
