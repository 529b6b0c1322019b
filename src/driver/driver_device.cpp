#include "driver/driver_device.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/le_bytes.h"
#include "compiler/program_request.h"
#include "driver/channel_unix.h"
#include "driver/control_codes.h"

namespace kestrun::driver {

namespace {

// The driver's words, shown as they are but for control characters.
std::string shownText(std::span<const std::uint8_t> bytes) {
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return text;
}

}  // namespace

DriverDevice::DriverDevice(DeviceChannel& channel) : channel_(channel) {}

DriverDevice::~DriverDevice() { close(); }

void DriverDevice::open() {
    std::lock_guard guard(lock_);
    close();
    handle_ = channel_.open(kDevicePath, DeviceAccess::ReadWrite);
    openFailure_ = handle_ == kInvalidHandle ? channel_.lastOpenFailure() : OpenFailure{};
}

void DriverDevice::close() {
    std::lock_guard guard(lock_);
    if (handle_ != kInvalidHandle) {
        channel_.close(handle_);
        // Marks the device closed, so that a later close, such as the destructor's, does not close
        // the same handle twice.
        handle_ = kInvalidHandle;
    }
}

bool DriverDevice::isOpen() {
    std::lock_guard guard(lock_);
    return handle_ != kInvalidHandle;
}

OpenFailure DriverDevice::openFailure() {
    std::lock_guard guard(lock_);
    return openFailure_;
}

std::uint64_t DriverDevice::queryVersion() { return readVersion().value_or(0); }

std::optional<std::uint64_t> DriverDevice::readVersion() {
    std::lock_guard guard(lock_);
    if (handle_ == kInvalidHandle) return std::nullopt;
    std::array<std::uint8_t, 8> answer{};
    const std::optional<std::size_t> returned =
        channel_.control(handle_, kQueryVersionCode, {}, answer);
    // A shorter answer would leave zeros in the upper bytes and decode as a different version.
    if (!returned || *returned != answer.size()) return std::nullopt;
    return le::getU64(answer.data());
}

std::uint64_t DriverDevice::queryFeatures() {
    std::lock_guard guard(lock_);
    if (handle_ == kInvalidHandle) return 0;
    std::array<std::uint8_t, 8> answer{};
    const std::optional<std::size_t> returned =
        channel_.control(handle_, kQueryFeaturesCode, {}, answer);
    // A refused query ends here too and counts as a driver with no features.
    if (!returned || *returned != answer.size()) return 0;
    return le::getU64(answer.data());
}

std::optional<std::string> DriverDevice::queryNotInForce() {
    std::lock_guard guard(lock_);
    if (handle_ == kInvalidHandle) return std::nullopt;
    std::array<std::uint8_t, 8 + 1024> answer{};
    const std::optional<std::size_t> returned =
        channel_.control(handle_, kQueryInForceCode, {}, answer);
    if (!returned || *returned < 8 || le::getU32(answer.data()) == 0) return std::nullopt;
    const std::size_t length = std::min<std::size_t>(le::getU32(answer.data() + 4), *returned - 8);
    const std::string reason = shownText(std::span(answer).subspan(8, length));
    return reason.empty() ? std::string("the driver does not say why") : reason;
}

std::optional<std::string> DriverDevice::queryRefusal() {
    std::lock_guard guard(lock_);
    if (handle_ == kInvalidHandle) return std::nullopt;
    std::array<std::uint8_t, 4 + 1024> answer{};
    const std::optional<std::size_t> returned =
        channel_.control(handle_, kQueryRefusalCode, {}, answer);
    if (!returned || *returned < 4) return std::nullopt;
    const std::size_t length = std::min<std::size_t>(le::getU32(answer.data()), *returned - 4);
    if (length == 0) return std::nullopt;
    return shownText(std::span(answer).subspan(4, length));
}

std::optional<std::vector<std::uint8_t>> DriverDevice::askGrowing(
    std::uint32_t code, std::span<const std::uint8_t> input) {
    std::lock_guard guard(lock_);
    if (handle_ == kInvalidHandle) return std::nullopt;
    // The second size is the largest the channel carries: a larger one would
    // be refused before it is sent.
    for (const std::size_t capacity : {std::size_t{64} << 10, std::size_t{wire::kMaxReadSize}}) {
        std::vector<std::uint8_t> answer(capacity);
        const std::optional<std::size_t> returned = channel_.control(handle_, code, input, answer);
        if (!returned) continue;
        if (*returned > answer.size()) return std::nullopt;
        answer.resize(*returned);
        return answer;
    }
    return std::nullopt;
}

std::optional<std::vector<FirewallAdvice>> DriverDevice::queryAdvice() {
    std::array<std::uint8_t, 4> allHooks{};
    le::putU32(allHooks.data(), kAdviceAllHooks);
    std::optional<std::vector<std::uint8_t>> answer = askGrowing(kQueryAdviceCode, allHooks);
    // A driver that reads only the input and forward hooks takes no input.
    if (!answer) answer = askGrowing(kQueryAdviceCode, {});
    if (!answer) return std::nullopt;
    return decodeAdvice(*answer);
}

std::optional<std::vector<PortCount>> DriverDevice::queryCounts() {
    const std::optional<std::vector<std::uint8_t>> answer = askGrowing(kQueryCountsCode, {});
    if (!answer) return std::nullopt;
    return decodePortCounts(*answer);
}

std::optional<ProgramDigests> DriverDevice::queryDigests() {
    std::lock_guard guard(lock_);
    if (handle_ == kInvalidHandle) return std::nullopt;
    std::array<std::uint8_t, kDigestsAnswerSize> answer{};
    const std::optional<std::size_t> returned =
        channel_.control(handle_, kQueryDigestsCode, {}, answer);
    if (!returned) return std::nullopt;
    return decodeProgramDigests(std::span(answer).first(*returned));
}

ProgramSent DriverDevice::sendProgram(compiler::RuleProgram program, compiler::Table table) {
    std::lock_guard guard(lock_);
    if (handle_ == kInvalidHandle) return ProgramSent::Refused;
    // Composing works on the caller's program and restores it from a backup on
    // every path, so only the driver's answer is left to add here.
    const std::optional<std::vector<std::uint8_t>> request =
        compiler::composeProgramRequest(program, table);
    if (!request) return ProgramSent::Refused;
    switch (channel_.controlCall(handle_, kSendProgramCode, *request, {}).end) {
        case ControlEnd::Answered:
            return ProgramSent::Applied;
        case ControlEnd::AnswerLost:
            return ProgramSent::AnswerLost;
        case ControlEnd::Refused:
        case ControlEnd::NotSent:
        case ControlEnd::Failed:
            break;
    }
    return ProgramSent::Refused;
}

DeviceHandle DriverDevice::openEventStream(std::uint32_t streamId) {
    std::lock_guard guard(lock_);
    // The control handle is not tested here: the stream opens on a handle of its own.
    if (streamId == 0) return kInvalidHandle;
    return channel_.open(eventStreamPath(streamId), DeviceAccess::Read);
}

bool DriverDevice::configureEventStream(DeviceHandle stream) {
    if (stream == kInvalidHandle) return false;
    std::array<std::uint8_t, 4> value{};
    le::putU32(value.data(), kEventStreamConfigValue);
    return channel_.control(stream, kConfigureEventStreamCode, value, {}).has_value();
}

bool DriverDevice::resetEventStream(DeviceHandle stream) {
    if (stream == kInvalidHandle) return false;
    return channel_.control(stream, kResetEventStreamCode, {}, {}).has_value();
}

std::optional<std::size_t> DriverDevice::readEventStream(DeviceHandle stream,
                                                         std::span<std::uint8_t> buffer) {
    if (stream == kInvalidHandle) return std::nullopt;
    return channel_.read(stream, buffer);
}

std::uint64_t DriverDevice::takeMissedConnections(DeviceHandle stream) {
    if (stream == kInvalidHandle) return 0;
    return channel_.takeMissedConnections(stream);
}

// Needs no test for kInvalidHandle, because closing that does nothing by the channel's contract.
void DriverDevice::closeEventStream(DeviceHandle stream) { channel_.close(stream); }

}  // namespace kestrun::driver
