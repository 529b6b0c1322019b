// A stand-in for halvornd at DIR/Halvorn that a test scripts connection by
// connection: each accepted connection is handed, on a thread of its own, to
// the test's function with its number (0 for the first). The function reads
// and answers frames with the helpers below and returns when it wants the
// connection closed; returning without answering is a driver that died.
//
// Every wait is bounded, and the destructor shuts down whatever is still
// open and joins every thread, so a test ends even when the client under test
// misbehaves.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/le_bytes.h"
#include "support/unix_socket.h"

namespace kestrun::testing {

namespace peer {

using Bytes = std::vector<std::uint8_t>;

// Reads exactly size bytes within `limit`; false on the end of the stream,
// an error or the limit.
inline bool receive(int fd, std::uint8_t* bytes, std::size_t size,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t got = 0;
    while (got < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        const ssize_t n = ::recv(fd, bytes + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The next frame, length word included; nothing when it did not come whole.
inline std::optional<Bytes> receiveFrame(int fd) {
    Bytes frame(4);
    if (!receive(fd, frame.data(), 4)) return std::nullopt;
    const std::uint32_t length = le::getU32(frame.data());
    if (length > (1u << 20)) return std::nullopt;
    frame.resize(4 + length);
    if (!receive(fd, frame.data() + 4, length)) return std::nullopt;
    return frame;
}

inline bool sendBytes(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// An open's answer: the status alone.
inline Bytes statusReply(std::uint32_t status) {
    Bytes reply(8);
    le::putU32(reply.data(), 4);
    le::putU32(reply.data() + 4, status);
    return reply;
}

// A control call's or a read's answer: status, count, data.
inline Bytes dataReply(std::uint32_t status, const Bytes& data = {}) {
    Bytes reply;
    reply.reserve(12 + data.size());
    for (const std::uint32_t word : {static_cast<std::uint32_t>(8 + data.size()), status,
                                     static_cast<std::uint32_t>(data.size())}) {
        for (int shift = 0; shift < 32; shift += 8) {
            reply.push_back(static_cast<std::uint8_t>(word >> shift));
        }
    }
    for (const std::uint8_t byte : data) reply.push_back(byte);
    return reply;
}

// The op of a frame (0 when it has none), and a control frame's code.
inline std::uint32_t opOf(const Bytes& frame) {
    return frame.size() >= 8 ? le::getU32(frame.data() + 4) : 0;
}
inline std::uint32_t codeOf(const Bytes& frame) {
    return frame.size() >= 12 && opOf(frame) == 2 ? le::getU32(frame.data() + 8) : 0;
}
// The input of a control frame.
inline Bytes inputOf(const Bytes& frame) {
    if (frame.size() < 20 || opOf(frame) != 2) return {};
    return Bytes(frame.begin() + 20, frame.end());
}

}  // namespace peer

class SocketPeer {
  public:
    using Serve = std::function<void(int fd, int connection)>;

    SocketPeer(const std::filesystem::path& dir, Serve serve) : serve_(std::move(serve)) {
        listener_ = listenAt(dir / "Halvorn", 16);
        EXPECT_GE(listener_, 0) << "cannot listen in " << dir;
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;
    ~SocketPeer() {
        stop_ = true;
        acceptor_.join();
        {
            std::lock_guard guard(mutex_);
            for (Connection& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
        }
        for (Connection& c : connections_) {
            c.thread.join();
            ::close(c.fd);
        }
        ::close(listener_);
    }

    int accepted() const { return accepted_; }

  private:
    struct Connection {
        int fd;
        std::thread thread;
    };

    void acceptLoop() {
        while (!stop_) {
            pollfd wait{listener_, POLLIN, 0};
            if (::poll(&wait, 1, 20) != 1) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int number = accepted_++;
            std::lock_guard guard(mutex_);
            connections_.push_back({fd, std::thread([this, fd, number] {
                                        serve_(fd, number);
                                        ::shutdown(fd, SHUT_RDWR);
                                    })});
        }
    }

    Serve serve_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::list<Connection> connections_;
    std::thread acceptor_;
};

}  // namespace kestrun::testing
