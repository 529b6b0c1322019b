// A stand-in for halvornd at DIR/Halvorn that a test scripts, in one of two
// ways:
//  - connection by connection: each accepted connection is handed, on a
//    thread of its own, to the test's function with its number (0 for the
//    first). The function reads and answers frames with the helpers below
//    and returns when it wants the connection closed; returning without
//    answering is a driver that died.
//  - frame by frame: every frame that arrives, on any connection, is
//    recorded and answered with what the test's function returns (nothing:
//    no answer at all, and the connection waits for the next frame).
// The test's functions run on the connections' threads.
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
#include <initializer_list>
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

// The next frame, length word included, within `limit` for each of its two
// parts; nothing when it did not come whole.
inline std::optional<Bytes> receiveFrame(
    int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Bytes frame(4);
    if (!receive(fd, frame.data(), 4, limit)) return std::nullopt;
    const std::uint32_t length = le::getU32(frame.data());
    if (length > (1u << 20)) return std::nullopt;
    frame.resize(4 + length);
    if (!receive(fd, frame.data() + 4, length, limit)) return std::nullopt;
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

// A frame of these words and then `tail`, behind the length word that counts
// them: a request as the client sends it, or any reply, right or wrong.
inline Bytes frame(std::initializer_list<std::uint32_t> words, const Bytes& tail = {}) {
    Bytes out(4 + 4 * words.size());
    le::putU32(out.data(), static_cast<std::uint32_t>(4 * words.size() + tail.size()));
    std::size_t at = 4;
    for (const std::uint32_t word : words) {
        le::putU32(out.data() + at, word);
        at += 4;
    }
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// An open's answer: the status alone.
inline Bytes statusReply(std::uint32_t status) { return frame({status}); }

// A control call's or a read's answer: status, count, data.
inline Bytes dataReply(std::uint32_t status, const Bytes& data = {}) {
    return frame({status, static_cast<std::uint32_t>(data.size())}, data);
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
    using Answer = std::function<peer::Bytes(const peer::Bytes& frame)>;

    // Connection by connection.
    SocketPeer(const std::filesystem::path& dir, Serve serve) : serve_(std::move(serve)) {
        listener_ = listenAt(dir / "Halvorn", 16);
        EXPECT_GE(listener_, 0) << "cannot listen in " << dir;
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // Frame by frame.
    SocketPeer(const std::filesystem::path& dir, Answer answer)
        : SocketPeer(dir, Serve([this, answer = std::move(answer)](int fd, int) {
                         answerEachFrame(fd, answer);
                     })) {}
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

    // Frame by frame: every frame that arrived, length word included, in the
    // order they came.
    std::vector<peer::Bytes> frames() const {
        std::lock_guard guard(framesMutex_);
        return frames_;
    }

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

    void answerEachFrame(int fd, const Answer& answer) {
        // A client may keep a connection idle between its calls.
        while (const std::optional<peer::Bytes> frame = peer::receiveFrame(fd, kIdleLimit)) {
            {
                std::lock_guard guard(framesMutex_);
                frames_.push_back(*frame);
            }
            const peer::Bytes reply = answer(*frame);
            if (!reply.empty() && !peer::sendBytes(fd, reply)) return;
        }
    }

    static constexpr std::chrono::milliseconds kIdleLimit = std::chrono::minutes(1);

    Serve serve_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::list<Connection> connections_;
    mutable std::mutex framesMutex_;
    std::vector<peer::Bytes> frames_;
    std::thread acceptor_;
};

}  // namespace kestrun::testing
