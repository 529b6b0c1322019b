// A device channel whose event streams serve scripted bytes.
//
// Every read on an event-stream handle takes the next step of one shared
// script: bytes (as many as the read asks for; the rest stays for the next
// read), a failed read or an empty one. An action step runs during the read
// that follows it. With the script used up, a read waits up to `emptyWait`
// for more and then returns 0 bytes, as the driver's reads do. Every call is
// logged; all of it is safe to use from the reader's thread and the test's.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/le_bytes.h"
#include "driver/device_channel.h"
#include "driver/event_reader.h"

namespace kestrun::testing {

using Bytes = std::vector<std::uint8_t>;

// A stream record: the 24-byte header and the payload. The length word says
// `announced` bytes when given, else the payload's size.
inline Bytes eventRecord(std::uint32_t kind, const Bytes& payload,
                         std::optional<std::uint32_t> announced = std::nullopt,
                         std::uint32_t magic = driver::kEventRecordMagic) {
    Bytes record(driver::kEventHeaderBytes, 0xEE);
    le::putU32(record.data(), magic);
    le::putU32(record.data() + 12, kind);
    le::putU32(record.data() + 16, announced.value_or(static_cast<std::uint32_t>(payload.size())));
    record.insert(record.end(), payload.begin(), payload.end());
    return record;
}

// An address record's payload: byte 0 says whether it carries the address.
inline Bytes addressPayload(std::uint32_t address, std::uint8_t present = 1,
                            std::size_t size = driver::kAddressRecordBytes) {
    Bytes payload(size, 0xAA);
    payload[0] = present;
    if (size >= 12) le::putU32(payload.data() + 8, address);
    return payload;
}

inline Bytes portPayload(std::uint16_t port) {
    Bytes payload(driver::kPortRecordBytes, 0xBB);
    le::putU16(payload.data() + 4, port);
    return payload;
}

class StreamChannel final : public driver::DeviceChannel {
  public:
    struct Call {
        driver::DeviceHandle handle;
        std::uint32_t code;
        Bytes input;
    };

    explicit StreamChannel(std::chrono::milliseconds emptyWait = std::chrono::milliseconds{0})
        : emptyWait_(emptyWait) {}

    // Whether the control handle and the streams open.
    void setPresent(bool control, bool streams) {
        std::lock_guard guard(mutex_);
        controlOpens_ = control;
        streamsOpen_ = streams;
    }

    void push(const Bytes& bytes) { add({Step::Kind::Data, bytes, {}}); }
    void pushFailure() { add({Step::Kind::Fail, {}, {}}); }
    void pushEmpty() { add({Step::Kind::Empty, {}, {}}); }
    void pushAction(std::function<void()> action) {
        add({Step::Kind::Action, {}, std::move(action)});
    }

    // Waits until a read has found the script used up after the last push:
    // everything pushed has been read and handled. False after `limit`.
    bool waitUntilDrained(std::chrono::milliseconds limit = std::chrono::seconds{10}) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return drainedSerial_ == pushSerial_; });
    }

    // Waits until the log has this line. False after `limit`.
    bool waitForLog(const std::string& line,
                    std::chrono::milliseconds limit = std::chrono::seconds{10}) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(
            lock, limit, [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
    }

    // Reads that found nothing to give.
    std::size_t idleReads() const {
        std::lock_guard guard(mutex_);
        return idleReads_;
    }
    std::size_t stepsLeft() const {
        std::lock_guard guard(mutex_);
        return steps_.size();
    }
    std::vector<std::string> log() const {
        std::lock_guard guard(mutex_);
        return log_;
    }
    std::vector<Call> controls() const {
        std::lock_guard guard(mutex_);
        return controls_;
    }
    std::size_t controlsWithCode(std::uint32_t code) const {
        std::lock_guard guard(mutex_);
        return static_cast<std::size_t>(std::count_if(
            controls_.begin(), controls_.end(), [&](const Call& c) { return c.code == code; }));
    }
    std::vector<driver::DeviceHandle> openStreams() const {
        std::lock_guard guard(mutex_);
        return {streams_.begin(), streams_.end()};
    }

    driver::DeviceHandle open(std::string_view path, driver::DeviceAccess) override {
        std::lock_guard guard(mutex_);
        const bool stream = path.find('\\', 4) != std::string_view::npos;
        if (!(stream ? streamsOpen_ : controlOpens_)) {
            log_.push_back("refuse " + std::string(path));
            return driver::kInvalidHandle;
        }
        const driver::DeviceHandle handle = nextHandle_++;
        if (stream) streams_.push_back(handle);
        log_.push_back("open " + std::string(path) + " " + std::to_string(handle));
        return handle;
    }

    std::optional<std::size_t> control(driver::DeviceHandle handle, std::uint32_t code,
                                       std::span<const std::uint8_t> input,
                                       std::span<std::uint8_t>) override {
        std::lock_guard guard(mutex_);
        controls_.push_back({handle, code, {input.begin(), input.end()}});
        return 0;
    }

    std::optional<std::size_t> read(driver::DeviceHandle, std::span<std::uint8_t> buffer) override {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (steps_.empty()) {
                drainedSerial_ = pushSerial_;
                changed_.notify_all();
                changed_.wait_for(lock, emptyWait_, [&] { return !steps_.empty(); });
                if (steps_.empty()) {
                    ++idleReads_;
                    return 0;
                }
            }
            Step& step = steps_.front();
            switch (step.kind) {
                case Step::Kind::Action: {
                    std::function<void()> action = std::move(step.action);
                    steps_.pop_front();
                    lock.unlock();
                    action();
                    lock.lock();
                    continue;
                }
                case Step::Kind::Fail:
                    steps_.pop_front();
                    return std::nullopt;
                case Step::Kind::Empty:
                    steps_.pop_front();
                    return 0;
                case Step::Kind::Data: {
                    const std::size_t n = std::min(buffer.size(), step.bytes.size() - step.taken);
                    std::copy_n(step.bytes.begin() + static_cast<std::ptrdiff_t>(step.taken), n,
                                buffer.begin());
                    step.taken += n;
                    if (step.taken == step.bytes.size()) steps_.pop_front();
                    return n;
                }
            }
        }
    }

    void close(driver::DeviceHandle handle) override {
        {
            std::lock_guard guard(mutex_);
            streams_.erase(std::remove(streams_.begin(), streams_.end(), handle), streams_.end());
            log_.push_back("close " + std::to_string(handle));
        }
        changed_.notify_all();
    }

  private:
    struct Step {
        enum class Kind { Data, Fail, Empty, Action } kind;
        Bytes bytes;
        std::function<void()> action;
        std::size_t taken = 0;
    };

    void add(Step step) {
        {
            std::lock_guard guard(mutex_);
            steps_.push_back(std::move(step));
            ++pushSerial_;
        }
        changed_.notify_all();
    }

    const std::chrono::milliseconds emptyWait_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Step> steps_;
    std::vector<std::string> log_;
    std::vector<Call> controls_;
    std::vector<driver::DeviceHandle> streams_;
    bool controlOpens_ = true;
    bool streamsOpen_ = true;
    driver::DeviceHandle nextHandle_ = 3;
    std::size_t idleReads_ = 0;
    std::uint64_t pushSerial_ = 0;
    std::uint64_t drainedSerial_ = 0;
};

}  // namespace kestrun::testing
