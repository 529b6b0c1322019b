// Fuzz target: the event-stream reader, fed by a channel that plays the input.
//
// The input is a list of steps; each read on the stream takes the next one:
//
//   byte c, c >> 6 == 0   data: the (c & 0x3F) + 1 bytes after c. A read that
//                         asks for fewer takes what it asks for and leaves the
//                         rest for the next read.
//   c >> 6 == 1           an empty read (nothing arrived in the driver's wait)
//   c >> 6 == 2           a failed read
//   c >> 6 == 3           an empty read, after which the host asks for a stop
//
// After the last step every read fails. Every step takes at least one input
// byte, so a reader that ends must end within size + 1 reads; one that reads
// more, loops without reading, or leaves the stream open is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "driver/device_channel.h"
#include "driver/driver_device.h"
#include "driver/event_reader.h"
#include "notify/connection_sink.h"

namespace {

using namespace kestrun;
using driver::DeviceHandle;

constexpr DeviceHandle kControl = 3;
constexpr DeviceHandle kStream = 4;

class PlayedChannel final : public driver::DeviceChannel {
  public:
    explicit PlayedChannel(std::span<const std::uint8_t> steps) : steps_(steps) {}

    DeviceHandle open(std::string_view path, driver::DeviceAccess) override {
        const bool stream = path.find('\\', 4) != std::string_view::npos;
        if (stream) {
            if (streamOpen_) std::abort();  // one reader, one stream
            streamOpen_ = true;
            return kStream;
        }
        return kControl;
    }

    std::optional<std::size_t> control(DeviceHandle handle, std::uint32_t,
                                       std::span<const std::uint8_t>,
                                       std::span<std::uint8_t>) override {
        if (handle != kControl && !(handle == kStream && streamOpen_)) std::abort();
        return 0;
    }

    std::optional<std::size_t> read(DeviceHandle handle, std::span<std::uint8_t> buffer) override {
        if (handle != kStream || !streamOpen_) std::abort();
        if (++reads_ > limit_) std::abort();  // reads without taking steps
        if (pending_.empty()) {
            if (steps_.empty()) return std::nullopt;
            const std::uint8_t c = steps_[0];
            steps_ = steps_.subspan(1);
            switch (c >> 6) {
                case 0: {
                    const std::size_t n = std::min<std::size_t>((c & 0x3F) + 1, steps_.size());
                    pending_ = steps_.first(n);
                    steps_ = steps_.subspan(n);
                    break;
                }
                case 1:
                    return 0;
                case 2:
                    return std::nullopt;
                default:
                    stop_ = true;
                    return 0;
            }
        }
        const std::size_t n = std::min(buffer.size(), pending_.size());
        std::copy_n(pending_.begin(), n, buffer.begin());
        pending_ = pending_.subspan(n);
        return n;
    }

    void close(DeviceHandle handle) override {
        if (handle == kStream) {
            if (!streamOpen_) std::abort();
            streamOpen_ = false;
        }
    }

    bool stop() const { return stop_; }
    bool streamOpen() const { return streamOpen_; }

  private:
    std::span<const std::uint8_t> steps_;
    std::span<const std::uint8_t> pending_;
    const std::size_t limit_ = steps_.size() * 2 + 2;
    std::size_t reads_ = 0;
    bool streamOpen_ = false;
    bool stop_ = false;
};

// The map table 1's compiler fills in.
const compiler::ReportMap kMap{1010105, 3, 6, 0, 4, 7, 1};

class Host final : public driver::EventReaderHost {
  public:
    Host(driver::DriverDevice& device, PlayedChannel& channel)
        : device_(device), channel_(channel) {}
    driver::DriverDevice* eventDevice() override { return &device_; }
    const compiler::ReportMap& eventReportMap() override { return kMap; }
    bool stopRequested() override { return channel_.stop(); }
    void appendEvent(const driver::TranslationEvent& event) override {
        const auto kind = static_cast<std::uint32_t>(event.kind);
        if (kind != kMap.outgoingLongKind && kind != kMap.incomingLongKind &&
            kind != kMap.reflectedLongKind) {
            std::abort();
        }
        // No peer's text is longer than eight full groups of IPv6.
        const std::string peer = notify::peerText(event);
        if (peer.empty() || peer.size() > 39) std::abort();
        ++events_;
    }
    std::size_t events() const { return events_; }

  private:
    driver::DriverDevice& device_;
    PlayedChannel& channel_;
    std::size_t events_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PlayedChannel channel({data, size});
    driver::DriverDevice device(channel);
    device.open();
    Host host(device, channel);
    const driver::ReaderEnd end = driver::runEventReader(&host);
    if (end != driver::ReaderEnd::Stopped && end != driver::ReaderEnd::ReadFailed &&
        end != driver::ReaderEnd::BadHeader) {
        std::abort();
    }
    if (channel.streamOpen()) std::abort();
    // Each event takes two whole headers at least (payload bytes that never
    // arrived read as 0).
    if (host.events() * 2 * driver::kEventHeaderBytes > size) std::abort();
    return 0;
}
