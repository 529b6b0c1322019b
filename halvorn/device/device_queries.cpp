// The control handle's answers: the queries (version, features, in force,
// advice, counts, digests, refusal) and the simulate call, each with its
// input and output checks, and the encoded answers that Device's public
// query members give. A program request (0x228034) is passed on to
// sendProgram (device_programs.cpp).
//
// Every member here may run on many connection threads at once. The advice
// query and a real backend's counts take the program lock; the in-force
// query asks the backend without it, and the others never touch it.
#include <algorithm>
#include <cstddef>

#include "common/le_bytes.h"
#include "halvorn/device/device.h"
#include "halvorn/device/device_reply.h"
#include "halvorn/program/simulate_request.h"

namespace halvorn {
namespace {

using device_detail::failed;

inline constexpr std::size_t kVersionSize = 8;
inline constexpr std::size_t kFeaturesSize = 8;
inline constexpr std::size_t kInForceHeaderSize = 8;
inline constexpr std::size_t kRefusalHeaderSize = 4;
// The advice query's input that asks for every hook and direction.
inline constexpr std::uint32_t kAdviceAllHooks = 1;

}  // namespace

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

}  // namespace halvorn
