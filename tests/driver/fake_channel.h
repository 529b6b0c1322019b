// A device channel in memory: it records every call and answers as told.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/device_channel.h"

namespace kestrun::testing {

// Stands in for a device by keeping each open, control and close in a list and answering from the
// public fields. A test sets those fields first, hands the channel to the code under test, then
// compares the lists with what it expected. The answers are looked up at call time, so changing a
// field between calls changes the next answer. Handles are not checked against the opened or
// closed lists.
class FakeChannel : public driver::DeviceChannel {
  public:
    struct Opened {
        std::string path;
        driver::DeviceAccess access;
        driver::DeviceHandle handle;
    };
    struct Control {
        driver::DeviceHandle handle;
        std::uint32_t code;
        std::vector<std::uint8_t> input;
        std::size_t outputCapacity;
    };

    // Whether open succeeds.
    bool present = true;
    // The version query's answer: these bytes, or a failed call when empty.
    std::optional<std::vector<std::uint8_t>> versionAnswer;
    // The driver's answer to each program request, by table id; accepted when
    // not listed.
    std::function<bool(std::uint32_t tableId)> acceptProgram = [](std::uint32_t) { return true; };
    // Called inside every control call, before it answers.
    std::function<void()> duringControl;

    std::vector<Opened> opened;
    std::vector<driver::DeviceHandle> closed;
    std::vector<Control> controls;

    // Stores the version low byte first: 0x0102 becomes 02 01 followed by six zero bytes.
    void answerVersion(std::uint64_t version) {
        std::vector<std::uint8_t> bytes(8);
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(version >> (8 * i));
        versionAnswer = bytes;
    }

    std::vector<Control> controlsWithCode(std::uint32_t code) const {
        std::vector<Control> found;
        for (const Control& control : controls) {
            if (control.code == code) found.push_back(control);
        }
        return found;
    }

    driver::DeviceHandle open(std::string_view path, driver::DeviceAccess access) override {
        // A refused open uses up no number, so successful opens get 3, 4, 5 and so on; the refusal
        // is still recorded, with the invalid handle.
        const driver::DeviceHandle handle = present ? nextHandle_++ : driver::kInvalidHandle;
        opened.push_back({std::string(path), access, handle});
        return handle;
    }

    std::optional<std::size_t> control(driver::DeviceHandle handle, std::uint32_t code,
                                       std::span<const std::uint8_t> input,
                                       std::span<std::uint8_t> output) override {
        // The input is copied because the span only borrows the caller's buffer. Recording comes
        // before the callback, so duringControl already finds this call last in controls.
        controls.push_back({handle, code, {input.begin(), input.end()}, output.size()});
        if (duringControl) duringControl();
        if (code == 0x224008) {
            // An answer larger than the caller's buffer fails the call and writes nothing; a
            // shorter one succeeds with its own size.
            if (!versionAnswer || versionAnswer->size() > output.size()) return std::nullopt;
            std::copy(versionAnswer->begin(), versionAnswer->end(), output.begin());
            return versionAnswer->size();
        }
        if (code == 0x228034) {
            if (input.size() < 4) return std::nullopt;
            // The id is read low byte first: B8 69 0F 00 gives 1010104.
            const std::uint32_t tableId = static_cast<std::uint32_t>(
                input[0] | (input[1] << 8) | (input[2] << 16) | (input[3] << 24));
            // acceptProgram must hold a callable, since calling an empty std::function throws.
            if (!acceptProgram(tableId)) return std::nullopt;
            return 0;
        }
        // Any other code succeeds with no output bytes.
        return 0;
    }

    std::optional<std::size_t> read(driver::DeviceHandle, std::span<std::uint8_t>) override {
        return 0;
    }

    void close(driver::DeviceHandle handle) override { closed.push_back(handle); }

  private:
    driver::DeviceHandle nextHandle_ = 3;
};

}  // namespace kestrun::testing
