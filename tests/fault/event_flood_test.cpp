// The event path with both of its ends: an in-process halvornd (sim backend)
// and the client's socket channel, reader and monitor.
//
// A flood past what a stream's queue holds: every connection must reach the
// user, in an alert line or in the count an alert ends with, and the daemon's
// log must carry the drops as counts. And the channel's read-ahead: whatever
// a reader does, read by read and reset by reset, it must get the bytes that
// plain reads get from the driver's queue.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_rules.h"
#include "common/mutex.h"
#include "driver/apply.h"
#include "driver/channel_unix.h"
#include "driver/control_codes.h"
#include "driver/driver_device.h"
#include "halvorn/wire/server.h"
#include "notify/translation_monitor.h"
#include "rules/rule_set.h"
#include "support/temp_dir.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
using driver::DeviceHandle;

constexpr std::uint32_t kStream = 1010105;  // the report map's, "f69b9"
constexpr std::string_view kStreamPath = "\\\\.\\Halvorn\\f69b9";

// halvornd serving a temporary folder, its log lines kept.
class Daemon {
  public:
    Daemon() {
        halvorn::ServerConfig config;
        config.deviceDir = dir.path();
        server_.emplace(config, std::make_unique<halvorn::SimBackend>(),
                        [this](std::string_view line) {
                            MutexLock lock(&logMutex_);
                            log_.emplace_back(line);
                        });
        started = server_->start().ok();
    }
    ~Daemon() { stop(); }

    void stop() { server_->stop(); }
    halvorn::Device& device() { return server_->device(); }
    std::vector<std::string> log() {
        MutexLock lock(&logMutex_);
        return log_;
    }

    testing::TempDir dir;
    bool started = false;

  private:
    Mutex logMutex_;
    std::vector<std::string> log_ GUARDED_BY(logMutex_);
    std::optional<halvorn::Server> server_;  // goes first: it logs until it stops
};

// The socket channel, with reads held back until the test lets them go.
class GatedChannel final : public driver::DeviceChannel {
  public:
    explicit GatedChannel(driver::DeviceChannel& inner) : inner_(inner) {}

    void letReadsGo() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

    DeviceHandle open(std::string_view path, driver::DeviceAccess access) override {
        return inner_.open(path, access);
    }
    std::optional<std::size_t> control(DeviceHandle handle, std::uint32_t code,
                                       std::span<const std::uint8_t> input,
                                       std::span<std::uint8_t> output) override {
        return inner_.control(handle, code, input, output);
    }
    std::optional<std::size_t> read(DeviceHandle handle, std::span<std::uint8_t> buffer) override {
        {
            std::unique_lock lock(mutex_);
            opened_.wait_for(lock, 30s, [this] { return open_; });
        }
        return inner_.read(handle, buffer);
    }
    std::uint64_t takeMissedConnections(DeviceHandle handle) override {
        return inner_.takeMissedConnections(handle);
    }
    void close(DeviceHandle handle) override { inner_.close(handle); }

  private:
    driver::DeviceChannel& inner_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Counts the connections the alerts account for: a line per event, and the
// number in a last line "and N more connections".
class CountingAlerts final : public notify::AlertSink {
  public:
    void showAlert(const std::string& text) override {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = text.find("\r\n", start);
            countLine(text.substr(start, end == std::string::npos ? end : end - start));
            if (end == std::string::npos) break;
            start = end + 2;
        }
    }
    std::uint64_t events() {
        MutexLock lock(&mutex_);
        return events_;
    }
    std::uint64_t missed() {
        MutexLock lock(&mutex_);
        return missed_;
    }

  private:
    void countLine(const std::string& line) {
        MutexLock lock(&mutex_);
        if (line.starts_with("and ")) {
            missed_ += std::strtoull(line.c_str() + 4, nullptr, 10);
            EXPECT_TRUE(line.ends_with(" more connections") || line == "and 1 more connection")
                << line;
        } else {
            ++events_;
        }
    }

    Mutex mutex_;
    std::uint64_t events_ GUARDED_BY(mutex_) = 0;
    std::uint64_t missed_ GUARDED_BY(mutex_) = 0;
};

using kestrun::bench::webServerRule;

// The connections the daemon's drop lines count, and how many lines.
struct DropLines {
    std::uint64_t connections = 0;
    std::size_t lines = 0;
};

DropLines dropLines(const std::vector<std::string>& log) {
    const std::string prefix =
        "event stream " + std::to_string(kStream) + ": dropping records on a full queue: ";
    DropLines found;
    for (const std::string& line : log) {
        if (!line.starts_with(prefix)) continue;
        found.connections += std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
        ++found.lines;
    }
    return found;
}

TEST(EventFlood, EveryConnectionIsInAnAlertOrCountedInOne) {
    constexpr std::uint64_t kSent = 25000;
    constexpr std::uint64_t kQueueHolds = 10280;  // pairs in a 1 MiB queue
    Daemon daemon;
    ASSERT_TRUE(daemon.started);
    driver::UnixDeviceChannel socket(daemon.dir.path());
    GatedChannel channel(socket);
    driver::DriverDevice device(channel);
    device.open();
    CountingAlerts alerts;
    notify::TranslationMonitor monitor(alerts);
    const driver::ApplyOutcome applied =
        driver::applyRules(webServerRule(), {true, false, false}, device, monitor);
    ASSERT_EQ(applied.result, driver::ApplyResult::Applied);
    ASSERT_FALSE(applied.monitorMessage);

    // The reader has the stream open and waits in its first read.
    for (std::uint64_t i = 0; i < kSent; ++i) {
        daemon.device().simulate({halvorn::Protocol::Tcp, halvorn::Direction::Incoming, 8080,
                                  0xC6120000u | static_cast<std::uint32_t>(i & 0xFFFF)});
    }
    channel.letReadsGo();
    for (int i = 0; i < 3000 && alerts.events() + alerts.missed() < kSent; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(alerts.events(), kQueueHolds);
    EXPECT_EQ(alerts.missed(), kSent - kQueueHolds);
    monitor.stop();
    device.close();

    // The first drop is logged at once, the rest as one count when the
    // daemon stops (or when 5 s have passed).
    daemon.stop();
    const DropLines logged = dropLines(daemon.log());
    EXPECT_EQ(logged.connections, kSent - kQueueHolds);
    EXPECT_GE(logged.lines, 2u);
    EXPECT_LE(logged.lines, 4u);
}

// --- Read-ahead against plain reads ----------------------------------------------------

struct Step {
    enum class Op { Read, Reset } op;
    std::size_t size = 0;
};
constexpr Step read(std::size_t size) { return {Step::Op::Read, size}; }
constexpr Step kReset{Step::Op::Reset};

struct ReadCase {
    const char* name;
    std::vector<std::size_t> records;  // sizes, each queued as a group of its own
    std::vector<Step> steps;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadAheadMatchesPlainReads : public ::testing::TestWithParam<ReadCase> {};

halvorn::RecordBytes patterned(std::size_t size, std::size_t seed) {
    halvorn::RecordBytes record(size);
    for (std::size_t i = 0; i < size; ++i) record[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return record;
}

TEST_P(ReadAheadMatchesPlainReads, ReadByReadAndResetByReset) {
    Daemon daemon;
    ASSERT_TRUE(daemon.started);
    driver::UnixDeviceChannel ahead(daemon.dir.path(), 10s, 1s, driver::EventReads::Ahead);
    driver::UnixDeviceChannel plain(daemon.dir.path(), 10s, 1s, driver::EventReads::Plain);
    const DeviceHandle aheadStream = ahead.open(kStreamPath, driver::DeviceAccess::Read);
    const DeviceHandle plainStream = plain.open(kStreamPath, driver::DeviceAccess::Read);
    ASSERT_NE(aheadStream, driver::kInvalidHandle);
    ASSERT_NE(plainStream, driver::kInvalidHandle);
    for (std::size_t i = 0; i < GetParam().records.size(); ++i) {
        const halvorn::RecordBytes record = patterned(GetParam().records[i], i);
        daemon.device().streams().publish(kStream, std::span(&record, 1));
    }

    std::vector<Step> steps = GetParam().steps;
    steps.push_back(read(1u << 20));  // and whatever is left
    for (std::size_t n = 0; n < steps.size(); ++n) {
        const Step& step = steps[n];
        if (step.op == Step::Op::Reset) {
            EXPECT_TRUE(ahead.control(aheadStream, driver::kResetEventStreamCode, {}, {}));
            EXPECT_TRUE(plain.control(plainStream, driver::kResetEventStreamCode, {}, {}));
            continue;
        }
        std::vector<std::uint8_t> fromAhead(step.size), fromPlain(step.size);
        const std::optional<std::size_t> gotAhead = ahead.read(aheadStream, fromAhead);
        const std::optional<std::size_t> gotPlain = plain.read(plainStream, fromPlain);
        ASSERT_TRUE(gotAhead && gotPlain) << "step " << n;
        fromAhead.resize(*gotAhead);
        fromPlain.resize(*gotPlain);
        EXPECT_EQ(fromAhead, fromPlain) << "step " << n;
    }
    EXPECT_EQ(ahead.takeMissedConnections(aheadStream), 0u);
    ahead.close(aheadStream);
    plain.close(plainStream);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAheadMatchesPlainReads,
    ::testing::Values(
        ReadCase{"HeaderThenPayloadRecordByRecord",
                 {64, 30, 64, 30},
                 {read(24), read(40), read(24), read(6), read(24), read(40), read(24), read(6)}},
        ReadCase{"ReadsThatSpanRecords", {64, 30, 64, 30}, {read(100), read(50), read(500)}},
        ReadCase{"AResetInsideARecordDropsItsRest",
                 {64, 30, 64},
                 {read(10), kReset, read(24), kReset, read(24), read(1)}},
        ReadCase{"AResetAtABoundaryDropsNothing", {64, 30}, {read(64), kReset, read(30)}},
        ReadCase{"ALongRecordReadInPartThenReset",
                 {300, 30},
                 {read(24), read(256), kReset, read(24), read(6)}},
        ReadCase{"ARecordLongerThanOneReadAhead",
                 {70000, 64, 30},
                 {read(24), read(1000), kReset, read(64), read(10), kReset, read(30)}},
        ReadCase{"EmptyRecordsCarryNothing", {0, 64, 0, 30}, {read(64), read(30)}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(ReadAhead, TheMissedCountComesWithTheNextRecordsAndOnlyOnce) {
    Daemon daemon;
    ASSERT_TRUE(daemon.started);
    driver::UnixDeviceChannel channel(daemon.dir.path());
    const DeviceHandle stream = channel.open(kStreamPath, driver::DeviceAccess::Read);
    ASSERT_NE(stream, driver::kInvalidHandle);
    daemon.device().streams().addMissed(kStream, 40);
    daemon.device().streams().addMissedAll(2);
    daemon.device().streams().addMissed(kStream + 1, 1000);  // another stream's
    const halvorn::RecordBytes record = patterned(64, 0);
    daemon.device().streams().publish(kStream, std::span(&record, 1));
    std::vector<std::uint8_t> buffer(24);
    ASSERT_EQ(channel.read(stream, buffer), 24u);
    EXPECT_EQ(channel.takeMissedConnections(stream), 42u);
    EXPECT_EQ(channel.takeMissedConnections(stream), 0u);
    channel.close(stream);
}

}  // namespace
}  // namespace kestrun
