#include "halvorn/device/device.h"

#include <algorithm>
#include <array>

#include "common/le_bytes.h"
#include "halvorn/program/program_decoder.h"
#include "halvorn/program/program_digest.h"
#include "halvorn/program/simulate_request.h"

namespace halvorn {
namespace {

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

inline constexpr std::size_t kVersionSize = 8;
inline constexpr std::size_t kFeaturesSize = 8;
inline constexpr std::size_t kInForceHeaderSize = 8;
inline constexpr std::size_t kRefusalHeaderSize = 4;
inline constexpr std::size_t kConfigureInputSize = 4;
// The advice query's input that asks for every hook and direction.
inline constexpr std::uint32_t kAdviceAllHooks = 1;

Reply failed(std::uint32_t status) { return Reply{status, {}}; }

// "5 s", or "1.5 s" for a deadline that is not whole seconds.
std::string deadlineText(std::chrono::milliseconds deadline) {
    const auto ms = deadline.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

std::string counts(const Program& program) {
    return std::to_string(program.nodes.size()) + " nodes, " +
           std::to_string(program.actions.size()) + " actions";
}

std::string dropLine(std::uint32_t streamId, std::uint64_t connections) {
    return "event stream " + std::to_string(streamId) +
           ": dropping records on a full queue: " + std::to_string(connections) +
           (connections == 1 ? " connection" : " connections") + " dropped since the last count";
}

// The first action a backend with these features cannot put in force.
std::optional<std::uint32_t> unservedAction(const Program& program, std::uint64_t features) {
    if ((features & feature::kTargetAddresses) != 0) return std::nullopt;
    for (const Action& action : program.actions) {
        if (action.type == ActionType::TranslateAddress) return action.index;
    }
    return std::nullopt;
}

std::shared_ptr<const Program> emptyProgram(Table table) {
    auto empty = std::make_shared<Program>();
    empty->table = table;
    return empty;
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

Status Device::restoreState() {
    // Before any connection is served; held throughout all the same, since
    // the backend and the state folder are the lock's.
    kestrun::MutexLock lock(&programMutex_);
    if (state_) {
        if (Status prepared = state_->prepare(); !prepared.ok()) return prepared;
        state_->removeStaleTemporaries();
    }
    for (const Table table : {Table::Tcp, Table::Udp}) {
        if (state_) restoreTable(table);
        // A table with nothing restored holds nothing, whatever an earlier run
        // left in force in the backend.
        if (!store_.get(table)) {
            if (const Status emptied = backend_->install(table, emptyProgram(table));
                !emptied.ok()) {
                log_("warning: the " + backendName_ + " backend cannot empty " +
                     std::string(tableName(table)) + ": " + emptied.message());
            }
        }
    }
    return Status::OK();
}

void Device::restoreTable(Table table) {
    const std::string path = state_->fileOf(table).string();
    Result<std::vector<std::uint8_t>> bytes = state_->load(table);
    if (!bytes.ok()) {
        // No file: nothing was stored, which is no error.
        if (bytes.status().code() != Status::Code::NotFound)
            log_("warning: ignoring stored request: " + bytes.status().message());
        return;
    }
    Result<Program> decoded = decodeProgramRequest(bytes.value());
    if (!decoded.ok()) {
        log_("warning: ignoring " + path + ": " + decoded.status().message());
        return;
    }
    if (decoded.value().table != table) {
        log_("warning: ignoring " + path + ": it holds a " +
             std::string(tableName(decoded.value().table)) + " request");
        return;
    }
    if (const auto unserved = unservedAction(decoded.value(), features_)) {
        log_("warning: ignoring " + path + ": action " + std::to_string(*unserved) +
             " sends its connections to another computer, which the " + backendName_ +
             " backend does not do");
        return;
    }
    const kestrun::Sha256Digest digest = programDigest(bytes.value(), decoded.value());
    auto program = std::make_shared<const Program>(decoded.take());
    if (const Status installed = backend_->install(table, program); !installed.ok()) {
        log_("warning: ignoring " + path + ": the " + backendName_ +
             " backend refused it: " + installed.message());
        return;
    }
    store_.put(table, program, digest);
    log_("restored " + std::string(tableName(table)) + " from " + path + ": " + counts(*program));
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

Reply Device::controlOnControlHandle(Handle& handle, const ControlRequest& request,
                                     const Caller& caller) {
    switch (request.code) {
        case code::kQueryVersion: {
            if (!request.input.empty()) return failed(status::kInvalidParameter);
            if (request.outputCapacity < kVersionSize) return failed(status::kBufferTooSmall);
            Reply reply;
            reply.output.resize(kVersionSize);
            kestrun::le::putU64(reply.output.data(), config_.interfaceVersion);
            return reply;
        }
        case code::kQueryFeatures: {
            if (!request.input.empty()) return failed(status::kInvalidParameter);
            if (request.outputCapacity < kFeaturesSize) return failed(status::kBufferTooSmall);
            Reply reply;
            reply.output.resize(kFeaturesSize);
            kestrun::le::putU64(reply.output.data(), features_);
            return reply;
        }
        case code::kQueryInForce: {
            if (!request.input.empty()) return failed(status::kInvalidParameter);
            if (request.outputCapacity < kInForceHeaderSize) return failed(status::kBufferTooSmall);
            const std::string reason = notInForce();
            const std::size_t length =
                std::min<std::size_t>(reason.size(), request.outputCapacity - kInForceHeaderSize);
            Reply reply;
            reply.output.resize(kInForceHeaderSize + length);
            kestrun::le::putU32(reply.output.data(), reason.empty() ? 0 : 1);
            kestrun::le::putU32(reply.output.data() + 4, static_cast<std::uint32_t>(length));
            std::copy_n(reason.begin(), length, reply.output.begin() + kInForceHeaderSize);
            return reply;
        }
        case code::kQueryCounts: {
            if (!request.input.empty()) return failed(status::kInvalidParameter);
            std::vector<std::uint8_t> answer = countBytes();
            if (request.outputCapacity < answer.size()) return failed(status::kBufferTooSmall);
            return Reply{status::kSuccess, std::move(answer)};
        }
        case code::kQueryDigests: {
            if (!request.input.empty()) return failed(status::kInvalidParameter);
            if (request.outputCapacity < code::kDigestsAnswerSize)
                return failed(status::kBufferTooSmall);
            return Reply{status::kSuccess, digestBytes()};
        }
        case code::kQueryAdvice: {
            // No input, or u32 flags: kAdviceAllHooks and nothing else.
            bool allHooks = false;
            if (!request.input.empty()) {
                if (request.input.size() != 4 ||
                    kestrun::le::getU32(request.input.data()) != kAdviceAllHooks) {
                    return failed(status::kInvalidParameter);
                }
                allHooks = true;
            }
            std::vector<std::uint8_t> answer = adviceBytes(allHooks);
            if (request.outputCapacity < answer.size()) return failed(status::kBufferTooSmall);
            return Reply{status::kSuccess, std::move(answer)};
        }
        case code::kSendProgram:
            return failed(sendProgram(request.input, caller, &handle.refusal));
        case code::kQueryRefusal: {
            if (!request.input.empty()) return failed(status::kInvalidParameter);
            if (request.outputCapacity < kRefusalHeaderSize) return failed(status::kBufferTooSmall);
            const std::size_t length = std::min<std::size_t>(
                handle.refusal.size(), request.outputCapacity - kRefusalHeaderSize);
            Reply reply;
            reply.output.resize(kRefusalHeaderSize + length);
            kestrun::le::putU32(reply.output.data(), static_cast<std::uint32_t>(length));
            std::copy_n(handle.refusal.begin(), length, reply.output.begin() + kRefusalHeaderSize);
            return reply;
        }
        case code::kSimulate: {
            const std::optional<Connection> connection = decodeSimulateInput(request.input);
            if (!connection) return failed(status::kInvalidParameter);
            if (request.outputCapacity < kSimulateOutputSize)
                return failed(status::kBufferTooSmall);
            const Outcome outcome = simulate(*connection);
            simulated_.count(*connection, outcome);
            const SimulateAnswer answer = answerOf(outcome);
            // A caller with room for it learns the other computer as well.
            if (request.outputCapacity >= kSimulateTargetOutputSize) {
                const auto bytes = encodeSimulateAnswerWithTarget(answer, outcome.target);
                return Reply{status::kSuccess, {bytes.begin(), bytes.end()}};
            }
            const auto bytes = encodeSimulateAnswer(answer);
            return Reply{status::kSuccess, {bytes.begin(), bytes.end()}};
        }
        default:
            return failed(status::kInvalidFunction);
    }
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

std::uint32_t Device::sendProgram(std::span<const std::uint8_t> request, const Caller& caller,
                                  std::string* refusal) {
    if (refusal) refusal->clear();
    Result<Program> decoded = decodeProgramRequest(request);
    if (!decoded.ok()) {
        log_("refused " + requestName(request) + ": " + decoded.status().message());
        return status::kInvalidParameter;
    }
    // Taken before the lock, which other requests and the keeper wait for.
    const kestrun::Sha256Digest digest = programDigest(request, decoded.value());
    auto program = std::make_shared<const Program>(decoded.take());
    const Table table = program->table;
    const std::string name(tableName(table));
    if (const auto unserved = unservedAction(*program, features_)) {
        log_("refused " + name + ": action " + std::to_string(*unserved) +
             " sends its connections to another computer, which the " + backendName_ +
             " backend does not do");
        return status::kInvalidParameter;
    }

    kestrun::MutexLock lock(&programMutex_);
    // Waiting for this lock may have taken the caller's time.
    if (const Status late = lateFor(caller); !late.ok()) {
        log_("refused " + name + ": " + late.message() + "; nothing was applied");
        return status::kDeviceFailure;
    }
    // What this computer is (its addresses) is looked at now, at the request.
    if (const Status fits = backend_->checkTargets(*program); !fits.ok()) {
        log_("refused " + name + ": " + fits.message());
        if (refusal) *refusal = fits.message();
        return fits.code() == Status::Code::Refused ? status::kInvalidParameter
                                                    : status::kDeviceFailure;
    }
    // Stored before it is put in force: a folder that cannot keep it shows
    // here, while nothing has changed yet.
    std::optional<StagedFile> staged;
    if (state_) {
        Result<StagedFile> written = state_->stage(table, request);
        if (!written.ok()) {
            log_("refused " + name + ": the state folder cannot store it: " +
                 written.status().message() + "; the old program stays in force");
            return status::kDeviceFailure;
        }
        staged.emplace(written.take());
    }
    if (const Status installed = backend_->install(table, program); !installed.ok()) {
        log_("refused " + name + ": the " + backendName_ + " backend: " + installed.message());
        return status::kDeviceFailure;  // the staged file goes with `staged`
    }
    // The backend may have taken long; the client may have given up.
    Status undo = lateFor(caller);
    if (undo.ok() && staged) {
        if (const Status committed = staged->commit(); !committed.ok())
            undo = Status::IoError("the state folder cannot store it: " + committed.message());
    }
    if (!undo.ok()) {
        const Status back = putBack(table);
        log_("refused " + name + ": " + undo.message() + ", once the " + backendName_ +
             " backend had it; " +
             (back.ok() ? std::string("the old program is back in force")
                        : "the backend cannot put the old program back: " + back.message()));
        return status::kDeviceFailure;
    }
    // The counts are of the rules in force.
    std::vector<std::uint8_t>& last = lastRequest_[table == Table::Tcp ? 0 : 1];
    if (simulates_ && !std::equal(last.begin(), last.end(), request.begin(), request.end()))
        simulated_.reset(table);
    last.assign(request.begin(), request.end());
    store_.put(table, program, digest);
    log_("accepted " + name + ": " + counts(*program));
    return status::kSuccess;
}

SteadyTime Device::now() const {
    return config_.clock ? config_.clock() : std::chrono::steady_clock::now();
}

Status Device::lateFor(const Caller& caller) const {
    if (caller.arrived) {
        const auto waited = now() - *caller.arrived;
        if (waited > config_.programDeadline) {
            const auto tenths =
                std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() / 100;
            return Status::Refused("it came " + std::to_string(tenths / 10) + "." +
                                   std::to_string(tenths % 10) + " s ago, past its deadline of " +
                                   deadlineText(config_.programDeadline));
        }
    }
    if (caller.hasGone && caller.hasGone())
        return Status::Refused("the client has closed its connection");
    return Status::OK();
}

Status Device::putBack(Table table) {
    std::shared_ptr<const Program> old = store_.get(table);
    if (!old) old = emptyProgram(table);
    return backend_->install(table, old);
}

Outcome Device::simulate(const Connection& connection) {
    const std::shared_ptr<const Program> program = store_.get(tableFor(connection.protocol));
    Outcome outcome = interpret(program.get(), connection);
    if (outcome.groups.size() == 1) {
        hub_.publish(outcome.groups[0].streamId, outcome.groups[0].records);
        return outcome;
    }
    // One group to a stream for the connection: a handle gets all its lines
    // (a reflected connection's two) or counts one missed connection.
    std::vector<std::uint32_t> published;
    std::vector<RecordBytes> records;
    for (const RecordGroup& group : outcome.groups) {
        if (std::find(published.begin(), published.end(), group.streamId) != published.end())
            continue;
        published.push_back(group.streamId);
        records.clear();
        for (const RecordGroup& same : outcome.groups) {
            if (same.streamId == group.streamId)
                records.insert(records.end(), same.records.begin(), same.records.end());
        }
        hub_.publish(group.streamId, records);
    }
    return outcome;
}

std::vector<std::uint8_t> Device::countBytes() {
    if (simulates_) return encodePortCounts(simulated_.counts());
    kestrun::MutexLock lock(&programMutex_);
    return encodePortCounts(backend_->counts());
}

std::vector<std::uint8_t> Device::digestBytes() const {
    const ProgramStore::Digests digests = store_.digests();
    std::vector<std::uint8_t> answer(code::kDigestsAnswerSize, 0);
    std::uint32_t held = 0;
    for (std::size_t k = 0; k < digests.size(); ++k) {
        if (!digests[k]) continue;
        held |= 1u << k;
        std::copy(digests[k]->begin(), digests[k]->end(), answer.begin() + 8 + 32 * k);
    }
    kestrun::le::putU32(answer.data(), held);
    return answer;
}

std::vector<std::uint8_t> Device::adviceBytes(bool allHooks) {
    kestrun::MutexLock lock(&programMutex_);
    return encodeBlockers(backend_->blockers(), allHooks);
}

std::string Device::notInForce() const {
    // The backend answers from a lock of its own, so this never waits for
    // an install.
    return notInForceOf_ ? notInForceOf_() : std::string();
}

void Device::withBackend(const std::function<void(Backend&)>& work) {
    kestrun::MutexLock lock(&programMutex_);
    work(*backend_);
}

void Device::stop() { hub_.closeAll(); }

}  // namespace halvorn
