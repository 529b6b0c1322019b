// Fuzz target: halvornd's frame parser, and the device behind it.
//
// The input is what two clients send on their connections, interleaved: a
// selector byte (bit 0: which connection) and then one frame, length word
// first, over and over. Each connection is served as serveConnection serves
// it: a length over 1 MiB or a frame that does not parse ends it, the first
// frame must be its only open, and the rest are answered by one Device with
// the sim backend. A frame cut short by the end of the input is what a client
// that stalls mid-frame sends; it ends that connection.
//
// Checked: a frame that parses is exactly the frame the encoders make of
// what was parsed, byte for byte; a failed call returns nothing; an answer
// never exceeds the capacity it was asked for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/le_bytes.h"
#include "halvorn/device/backend.h"
#include "halvorn/device/device.h"
#include "halvorn/device/event_queue.h"
#include "halvorn/device/wire.h"

namespace {

using namespace halvorn;
using Bytes = std::span<const std::uint8_t>;

void checkRoundTrip(Bytes frame, const Request& request) {
    std::vector<std::uint8_t> again;
    if (const auto* open = std::get_if<OpenRequest>(&request)) {
        again = openFrame(open->access, open->subPath);
    } else if (const auto* control = std::get_if<ControlRequest>(&request)) {
        again = controlFrame(control->code, control->outputCapacity, control->input);
    } else {
        again = readFrame(std::get<ReadRequest>(request).capacity);
    }
    if (again.size() != frame.size() || !std::equal(again.begin(), again.end(), frame.begin())) {
        std::abort();
    }
}

class Session {
  public:
    explicit Session(Device& device) : device_(device) {}
    ~Session() {
        if (handle_) device_.close(*handle_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ended() const { return ended_; }

    void serve(const Request& request) {
        if (!opened_) {
            opened_ = true;
            const auto* open = std::get_if<OpenRequest>(&request);
            if (open == nullptr) return end();
            Handle handle;
            const std::uint32_t status = device_.open(*open, &handle);
            if (status != status::kSuccess) return end();
            handle_ = std::move(handle);
            return;
        }
        if (const auto* control = std::get_if<ControlRequest>(&request)) {
            const Reply reply = device_.control(*handle_, *control);
            checkReply(reply, control->outputCapacity);
        } else if (const auto* read = std::get_if<ReadRequest>(&request)) {
            // A read with nothing queued would wait for the driver's 200 ms;
            // the answer then is the same as to a read of nothing.
            std::uint32_t capacity = read->capacity;
            if (handle_->queue && handle_->queue->queuedBytes() == 0) capacity = 0;
            const Reply reply = device_.read(*handle_, capacity);
            checkReply(reply, std::min<std::size_t>(capacity, kMaxReadBytes));
        } else {
            end();  // a second open
        }
    }

    void end() {
        ended_ = true;
        if (handle_) device_.close(*handle_);
        handle_.reset();
    }

  private:
    static void checkReply(const Reply& reply, std::size_t capacity) {
        if (reply.status != status::kSuccess && !reply.output.empty()) std::abort();
        if (reply.output.size() > capacity) std::abort();
    }

    Device& device_;
    std::optional<Handle> handle_;
    bool opened_ = false;
    bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Device device(DeviceConfig{}, std::make_unique<SimBackend>(), [](std::string_view) {});
    Session first(device), second(device);
    Session* const sessions[2] = {&first, &second};
    Bytes input(data, size);
    while (input.size() >= 1 + kFrameLengthSize) {
        Session& session = *sessions[input[0] & 1];
        const std::uint32_t length = kestrun::le::getU32(input.data() + 1);
        if (length > kMaxFrameLength || input.size() - 1 - kFrameLengthSize < length) {
            session.end();  // too long, or cut short: the connection ends
            break;
        }
        const Bytes frame = input.subspan(1, kFrameLengthSize + length);
        input = input.subspan(1 + kFrameLengthSize + length);
        if (session.ended()) continue;
        const std::optional<Request> request = parseRequest(frame.subspan(kFrameLengthSize));
        if (!request) {
            session.end();
            continue;
        }
        checkRoundTrip(frame, *request);
        session.serve(*request);
    }
    return 0;
}
