// A client of the device channel: one connection, one handle.
//
// Used by `halvornd simulate` and by the tests. Every receive is bounded by
// the timeout given to connect(), so a silent daemon shows up as a failure,
// never as a hang. Not thread-safe: one thread per Client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "halvorn/program/status.h"

namespace halvorn {

struct ClientReply {
    std::uint32_t status = 0;
    std::vector<std::uint8_t> data;
};

class Client {
  public:
    // IoError, with the path and why, when the socket cannot be reached.
    static Result<Client> connect(const std::filesystem::path& socket,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // Each returns nothing when the connection ended or the reply did not parse.
    std::optional<std::uint32_t> open(std::uint32_t access, std::string_view subPath);
    std::optional<ClientReply> control(std::uint32_t code, std::uint32_t outputCapacity,
                                       std::span<const std::uint8_t> input = {});
    std::optional<ClientReply> read(std::uint32_t capacity);

    // The uid the daemon runs as (SO_PEERCRED); nothing when it cannot be read.
    std::optional<uid_t> peerUid() const;

    // Raw bytes, for frames the calls above would never build.
    bool send(std::span<const std::uint8_t> bytes);
    // True when the daemon closed the connection: a receive sees the end of
    // the stream (or a reset) before the timeout.
    bool closedByPeer();

  private:
    explicit Client(kestrun::UniqueFd fd) : fd_(std::move(fd)) {}
    std::optional<std::vector<std::uint8_t>> receiveFrame();
    std::optional<ClientReply> receiveDataReply();

    kestrun::UniqueFd fd_;
};

}  // namespace halvorn
