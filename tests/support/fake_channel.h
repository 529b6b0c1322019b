// A device channel in memory, for the tests of DriverDevice, Apply, the
// event reader and the translation monitor.
//
// It records every open, close and control call. Opens succeed (handles 3,
// 4, ...) unless the test says the control handle or the streams are absent.
// The version query gets the answer the test sets (a failed call until then),
// the feature, advice, count, in-force and digest queries likewise (refused
// until then), a program request is accepted unless the test's function
// refuses its table or the test has its answer lost (controlCall then says
// ControlEnd::AnswerLost, as for a driver that went away with it), every
// other control call succeeds with no output.
//
// Every read, on any stream handle, takes the next step of one shared script:
// bytes (as many as the read asks for; the rest stays for the next read), a
// failed read or an empty one. An action step runs during the read that
// follows it. With the script used up, a read waits up to `emptyWait` for
// more and then returns 0 bytes, as the driver's reads do.
//
// All of it is safe to use from the reader's thread and the test's; the
// functions a test sets run on the thread of the call, outside the
// channel's lock.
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
#include "driver/control_codes.h"
#include "driver/device_channel.h"
#include "support/event_records.h"

namespace kestrun::testing {

class FakeChannel final : public driver::DeviceChannel {
  public:
    struct Opened {
        std::string path;
        driver::DeviceAccess access;
        driver::DeviceHandle handle;  // kInvalidHandle: refused
    };
    struct Control {
        driver::DeviceHandle handle;
        std::uint32_t code;
        Bytes input;
        std::size_t outputCapacity;
    };

    explicit FakeChannel(std::chrono::milliseconds emptyWait = std::chrono::milliseconds{0})
        : emptyWait_(emptyWait) {}

    // --- What the driver answers ---------------------------------------------------------

    // Whether the control handle and the streams open.
    void setPresent(bool control, bool streams) {
        std::lock_guard guard(mutex_);
        controlOpens_ = control;
        streamsOpen_ = streams;
    }
    // Why a refused open failed, as the channel tells it afterwards; none
    // (Reason::None) until it is set.
    void setOpenFailure(driver::OpenFailure failure) {
        std::lock_guard guard(mutex_);
        openFailure_ = std::move(failure);
    }
    // The version query's answer: these bytes, or a failed call when none.
    void setVersionAnswer(std::optional<Bytes> answer) {
        std::lock_guard guard(mutex_);
        versionAnswer_ = std::move(answer);
    }
    void answerVersion(std::uint64_t version) {
        Bytes bytes(8);
        le::putU64(bytes.data(), version);
        setVersionAnswer(std::move(bytes));
    }
    // The feature query's answer: these bytes, or a refused call (a driver
    // that does not know the code) when none, as until it is set.
    void setFeaturesAnswer(std::optional<Bytes> answer) {
        std::lock_guard guard(mutex_);
        featuresAnswer_ = std::move(answer);
    }

    // The advice query's answer: these bytes, or a refused call when none,
    // as until it is set. An output too small for them is refused too, as
    // the driver refuses it (122).
    void setAdviceAnswer(std::optional<Bytes> answer) {
        std::lock_guard guard(mutex_);
        adviceAnswer_ = std::move(answer);
    }
    // A driver that reads only the input and forward hooks refuses the
    // advice query's input (it takes none).
    void setAdviceTakesInput(bool takes) {
        std::lock_guard guard(mutex_);
        adviceTakesInput_ = takes;
    }

    // The count query's answer: these bytes, or a refused call when none,
    // as until it is set. An output too small for them is refused too (122).
    void setCountsAnswer(std::optional<Bytes> answer) {
        std::lock_guard guard(mutex_);
        countsAnswer_ = std::move(answer);
    }

    // The in-force query's answer: these bytes, or a refused call when none,
    // as until it is set.
    void setInForceAnswer(std::optional<Bytes> answer) {
        std::lock_guard guard(mutex_);
        inForceAnswer_ = std::move(answer);
    }

    // The refusal query's answer: these bytes (as much as the output
    // holds), or a refused call when none, as until it is set.
    void setRefusalAnswer(std::optional<Bytes> answer) {
        std::lock_guard guard(mutex_);
        refusalAnswer_ = std::move(answer);
    }

    // The digest query's answer: these bytes, or a refused call when none,
    // as until it is set.
    void setDigestsAnswer(std::optional<Bytes> answer) {
        std::lock_guard guard(mutex_);
        digestsAnswer_ = std::move(answer);
    }

    // Program requests of this table id go out whole, and their answer never
    // comes: the driver went away with them.
    void loseAnswerTo(std::uint32_t tableId) {
        std::lock_guard guard(mutex_);
        lostTables_.push_back(tableId);
    }

    // The driver's answer to each program request, by table id.
    void setAcceptProgram(std::function<bool(std::uint32_t tableId)> accept) {
        std::lock_guard guard(mutex_);
        acceptProgram_ = std::move(accept);
    }
    // Called inside every control call, before it answers.
    void setDuringControl(std::function<void()> during) {
        std::lock_guard guard(mutex_);
        duringControl_ = std::move(during);
    }

    // --- The event stream's script -------------------------------------------------------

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

    // Reads that found nothing to give.
    std::size_t idleReads() const {
        std::lock_guard guard(mutex_);
        return idleReads_;
    }
    std::size_t stepsLeft() const {
        std::lock_guard guard(mutex_);
        return steps_.size();
    }

    // --- What was called -----------------------------------------------------------------

    // Every open, refused ones too, in order.
    std::vector<Opened> opened() const {
        std::lock_guard guard(mutex_);
        std::vector<Opened> found;
        for (const Event& event : events_) {
            if (event.open) found.push_back(event.opened);
        }
        return found;
    }
    std::vector<driver::DeviceHandle> closed() const {
        std::lock_guard guard(mutex_);
        std::vector<driver::DeviceHandle> found;
        for (const Event& event : events_) {
            if (!event.open) found.push_back(event.opened.handle);
        }
        return found;
    }
    // The opens and closes as lines: "open PATH HANDLE", "refuse PATH",
    // "close HANDLE".
    std::vector<std::string> log() const {
        std::lock_guard guard(mutex_);
        return logLines();
    }
    // Waits until the log has this line. False after `limit`.
    bool waitForLog(const std::string& line,
                    std::chrono::milliseconds limit = std::chrono::seconds{10}) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            const std::vector<std::string> lines = logLines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
    // The stream handles opened and not closed yet.
    std::vector<driver::DeviceHandle> openStreams() const {
        std::lock_guard guard(mutex_);
        return {streams_.begin(), streams_.end()};
    }

    std::vector<Control> controls() const {
        std::lock_guard guard(mutex_);
        return controls_;
    }
    std::vector<Control> controlsWithCode(std::uint32_t code) const {
        std::lock_guard guard(mutex_);
        std::vector<Control> found;
        for (const Control& control : controls_) {
            if (control.code == code) found.push_back(control);
        }
        return found;
    }

    // --- DeviceChannel -------------------------------------------------------------------

    driver::DeviceHandle open(std::string_view path, driver::DeviceAccess access) override {
        driver::DeviceHandle handle = driver::kInvalidHandle;
        {
            std::lock_guard guard(mutex_);
            const bool stream = path.find('\\', 4) != std::string_view::npos;
            if (stream ? streamsOpen_ : controlOpens_) handle = nextHandle_++;
            if (stream && handle != driver::kInvalidHandle) streams_.push_back(handle);
            events_.push_back({true, {std::string(path), access, handle}});
            lastOpenFailed_ = handle == driver::kInvalidHandle;
        }
        changed_.notify_all();
        return handle;
    }

    driver::OpenFailure lastOpenFailure() const override {
        std::lock_guard guard(mutex_);
        return lastOpenFailed_ ? openFailure_ : driver::OpenFailure{};
    }

    std::optional<std::size_t> control(driver::DeviceHandle handle, std::uint32_t code,
                                       std::span<const std::uint8_t> input,
                                       std::span<std::uint8_t> output) override {
        std::function<void()> during;
        {
            std::lock_guard guard(mutex_);
            controls_.push_back({handle, code, {input.begin(), input.end()}, output.size()});
            during = duringControl_;
        }
        if (during) during();
        std::unique_lock lock(mutex_);
        if (code == driver::kQueryVersionCode) {
            if (!versionAnswer_ || versionAnswer_->size() > output.size()) return std::nullopt;
            std::copy(versionAnswer_->begin(), versionAnswer_->end(), output.begin());
            return versionAnswer_->size();
        }
        if (code == driver::kQueryFeaturesCode) {
            if (!featuresAnswer_ || featuresAnswer_->size() > output.size()) return std::nullopt;
            std::copy(featuresAnswer_->begin(), featuresAnswer_->end(), output.begin());
            return featuresAnswer_->size();
        }
        if (code == driver::kQueryAdviceCode) {
            if (!adviceAnswer_ || adviceAnswer_->size() > output.size()) return std::nullopt;
            if (!input.empty() && !adviceTakesInput_) return std::nullopt;
            std::copy(adviceAnswer_->begin(), adviceAnswer_->end(), output.begin());
            return adviceAnswer_->size();
        }
        if (code == driver::kQueryCountsCode) {
            if (!countsAnswer_ || countsAnswer_->size() > output.size()) return std::nullopt;
            std::copy(countsAnswer_->begin(), countsAnswer_->end(), output.begin());
            return countsAnswer_->size();
        }
        if (code == driver::kQueryDigestsCode) {
            if (!digestsAnswer_ || digestsAnswer_->size() > output.size()) return std::nullopt;
            std::copy(digestsAnswer_->begin(), digestsAnswer_->end(), output.begin());
            return digestsAnswer_->size();
        }
        if (code == driver::kQueryInForceCode) {
            if (!inForceAnswer_) return std::nullopt;
            const std::size_t n = std::min(inForceAnswer_->size(), output.size());
            std::copy_n(inForceAnswer_->begin(), n, output.begin());
            return n;
        }
        if (code == driver::kQueryRefusalCode) {
            if (!refusalAnswer_) return std::nullopt;
            const std::size_t n = std::min(refusalAnswer_->size(), output.size());
            std::copy_n(refusalAnswer_->begin(), n, output.begin());
            return n;
        }
        if (code == driver::kSendProgramCode) {
            if (input.size() < 4) return std::nullopt;
            const std::function<bool(std::uint32_t)> accept = acceptProgram_;
            lock.unlock();
            if (accept && !accept(le::getU32(input.data()))) return std::nullopt;
        }
        return 0;
    }

    driver::ControlResult controlCall(driver::DeviceHandle handle, std::uint32_t code,
                                      std::span<const std::uint8_t> input,
                                      std::span<std::uint8_t> output) override {
        if (code == driver::kSendProgramCode && input.size() >= 4) {
            std::lock_guard guard(mutex_);
            const std::uint32_t tableId = le::getU32(input.data());
            if (std::find(lostTables_.begin(), lostTables_.end(), tableId) != lostTables_.end()) {
                controls_.push_back({handle, code, {input.begin(), input.end()}, output.size()});
                return {driver::ControlEnd::AnswerLost, 0};
            }
        }
        return DeviceChannel::controlCall(handle, code, input, output);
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
            events_.push_back({false, {{}, driver::DeviceAccess::Read, handle}});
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
    // An open (refused when its handle is invalid) or a close of a handle.
    struct Event {
        bool open;
        Opened opened;
    };

    void add(Step step) {
        {
            std::lock_guard guard(mutex_);
            steps_.push_back(std::move(step));
            ++pushSerial_;
        }
        changed_.notify_all();
    }

    // With the lock held.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        for (const Event& event : events_) {
            const std::string handle = std::to_string(event.opened.handle);
            if (!event.open) {
                lines.push_back("close " + handle);
            } else if (event.opened.handle == driver::kInvalidHandle) {
                lines.push_back("refuse " + event.opened.path);
            } else {
                lines.push_back("open " + event.opened.path + " " + handle);
            }
        }
        return lines;
    }

    const std::chrono::milliseconds emptyWait_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Step> steps_;
    std::vector<Event> events_;
    std::vector<Control> controls_;
    std::vector<driver::DeviceHandle> streams_;
    bool controlOpens_ = true;
    bool streamsOpen_ = true;
    driver::OpenFailure openFailure_;
    bool lastOpenFailed_ = false;
    std::optional<Bytes> versionAnswer_;
    std::optional<Bytes> featuresAnswer_;
    std::optional<Bytes> inForceAnswer_;
    std::optional<Bytes> refusalAnswer_;
    std::optional<Bytes> adviceAnswer_;
    bool adviceTakesInput_ = true;
    std::optional<Bytes> countsAnswer_;
    std::optional<Bytes> digestsAnswer_;
    std::vector<std::uint32_t> lostTables_;
    std::function<bool(std::uint32_t tableId)> acceptProgram_;
    std::function<void()> duringControl_;
    driver::DeviceHandle nextHandle_ = 3;
    std::size_t idleReads_ = 0;
    std::uint64_t pushSerial_ = 0;
    std::uint64_t drainedSerial_ = 0;
};

}  // namespace kestrun::testing
