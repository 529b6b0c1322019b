// An in-process halvornd serving a temporary folder, and clients for it.
#pragma once

#include <gtest/gtest.h>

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

class ServerTest : public ::testing::Test {
  protected:
    void TearDown() override { stopServer(); }

    std::filesystem::path deviceDir() const { return temp_.path() / "dev"; }
    std::filesystem::path stateDir() const { return temp_.path() / "state"; }
    const kestrun::testing::TempDir& temp() const { return temp_; }

    ServerConfig config() const {
        ServerConfig c;
        c.deviceDir = deviceDir();
        return c;
    }

    Status startServer(ServerConfig c, std::unique_ptr<Backend> backend = nullptr) {
        if (!backend) backend = std::make_unique<SimBackend>();
        server_ = std::make_unique<Server>(std::move(c), std::move(backend), log_.sink());
        return server_->start();
    }
    void startServer() { ASSERT_TRUE(startServer(config()).ok()); }
    void stopServer() {
        if (server_) server_->stop();
        server_.reset();
    }
    Server& server() { return *server_; }
    CapturedLog& log() { return log_; }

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
        return reply ? reply->status : 0xFFFFFFFF;
    }
    static SimulateAnswer simulate(Client& control, const Connection& connection) {
        const auto input = encodeSimulateInput(connection);
        const auto reply = control.control(code::kSimulate, kSimulateOutputSize, input);
        EXPECT_TRUE(reply && reply->status == status::kSuccess);
        std::optional<SimulateAnswer> answer;
        if (reply) answer = decodeSimulateAnswer(reply->data);
        EXPECT_TRUE(answer);
        return answer.value_or(SimulateAnswer{});
    }

  private:
    kestrun::testing::TempDir temp_;
    CapturedLog log_;
    std::unique_ptr<Server> server_;
};

}  // namespace halvorn::testing
