// Device's handles and the dispatch of control codes: open and close, the
// table of which code a handle of each kind answers, the stream handle's
// calls and reads, the clock and the stop. The control handle's answers are
// in device_queries.cpp, the program requests in device_programs.cpp.
#include "halvorn/device/device.h"

#include <array>

#include "halvorn/device/device_reply.h"

namespace halvorn {
namespace {

using device_detail::failed;

struct CodeEntry {
    std::uint32_t code;
    Handle::Kind kind;
};

constexpr std::array<CodeEntry, 12> kCodes = {{
    {code::kQueryVersion, Handle::Kind::Control},
    {code::kQueryDigests, Handle::Kind::Control},
    {code::kQueryCounts, Handle::Kind::Control},
    {code::kQueryAdvice, Handle::Kind::Control},
    {code::kQueryFeatures, Handle::Kind::Control},
    {code::kQueryInForce, Handle::Kind::Control},
    {code::kQueryRefusal, Handle::Kind::Control},
    {code::kSendProgram, Handle::Kind::Control},
    {code::kSimulate, Handle::Kind::Control},
    {code::kConfigureStream, Handle::Kind::Stream},
    {code::kResetStream, Handle::Kind::Stream},
    {code::kReadRecords, Handle::Kind::Stream},
}};

inline constexpr std::size_t kConfigureInputSize = 4;

std::string dropLine(std::uint32_t streamId, std::uint64_t connections) {
    return "event stream " + std::to_string(streamId) +
           ": dropping records on a full queue: " + std::to_string(connections) +
           (connections == 1 ? " connection" : " connections") + " dropped since the last count";
}

}  // namespace

Device::Device(DeviceConfig config, std::unique_ptr<Backend> backend, LogSink log)
    : config_(std::move(config)),
      backendName_(backend->name()),
      simulates_(backend->simulates()),
      features_(backend->features() | feature::kRefusalReasons),
      log_(std::move(log)),
      hub_(DropReport{[this](std::uint32_t streamId, std::uint64_t connections) {
                          log_(dropLine(streamId, connections));
                      },
                      kDropLogInterval,
                      {}}),
      backend_(std::move(backend)) {
    if (config_.stateDir) state_.emplace(*config_.stateDir, log_);
    Backend* answering = backend_.get();
    notInForceOf_ = [answering]() { return answering->notInForce(); };
}

std::uint32_t Device::open(const OpenRequest& request, Handle* handle) {
    if (request.access < 1 || request.access > 3) return status::kInvalidParameter;
    if (request.subPath.empty()) {
        *handle = Handle{Handle::Kind::Control, request.access, 0, nullptr, {}};
        return status::kSuccess;
    }
    const std::optional<std::uint32_t> stream = parseStreamNumber(request.subPath);
    if (!stream) return status::kNotFound;
    *handle = Handle{Handle::Kind::Stream, request.access, *stream, hub_.subscribe(*stream), {}};
    return status::kSuccess;
}

void Device::close(Handle& handle) {
    if (handle.queue) hub_.unsubscribe(handle.queue);
    handle.queue.reset();
}

Reply Device::control(Handle& handle, const ControlRequest& request, const Caller& caller) {
    bool known = false;
    for (const CodeEntry& entry : kCodes) {
        if (entry.code == request.code && entry.kind == handle.kind) known = true;
    }
    if (request.code == code::kSimulate && !simulates_) known = false;
    if (request.code == code::kQueryAdvice && (features_ & feature::kAdvice) == 0) known = false;
    if (request.code == code::kQueryCounts && (features_ & feature::kCounts) == 0) known = false;
    if (request.code == code::kQueryDigests && (features_ & feature::kProgramDigests) == 0)
        known = false;
    if (!known) return failed(status::kInvalidFunction);
    if ((accessBitsOf(request.code) & ~handle.access) != 0) return failed(status::kAccessDenied);
    return handle.kind == Handle::Kind::Control ? controlOnControlHandle(handle, request, caller)
                                                : controlOnStreamHandle(handle, request);
}

Reply Device::controlOnStreamHandle(Handle& handle, const ControlRequest& request) {
    switch (request.code) {
        case code::kConfigureStream:
            // The value is the client's business; only its size is checked.
            if (request.input.size() != kConfigureInputSize)
                return failed(status::kInvalidParameter);
            return Reply{};
        case code::kResetStream:
            handle.queue->reset();
            return Reply{};
        case code::kReadRecords: {
            if (!request.input.empty()) return failed(status::kInvalidParameter);
            auto records = hub_.readRecords(*handle.queue, request.outputCapacity, kReadWait);
            if (!records) return failed(status::kBufferTooSmall);
            return Reply{status::kSuccess, std::move(*records)};
        }
        default:
            return failed(status::kInvalidFunction);
    }
}

Reply Device::read(Handle& handle, std::uint32_t capacity) {
    if (handle.kind != Handle::Kind::Stream) return failed(status::kInvalidFunction);
    if ((handle.access & kReadAccess) == 0) return failed(status::kAccessDenied);
    return Reply{status::kSuccess, handle.queue->read(capacity, kReadWait)};
}

SteadyTime Device::now() const {
    return config_.clock ? config_.clock() : std::chrono::steady_clock::now();
}

void Device::withBackend(const std::function<void(Backend&)>& work) {
    kestrun::MutexLock lock(&programMutex_);
    work(*backend_);
}

void Device::stop() { hub_.closeAll(); }

}  // namespace halvorn
