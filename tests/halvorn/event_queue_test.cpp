#include "halvorn/device/event_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <random>
#include <thread>

#include "halvorn/program/event_records.h"
#include "support/allocation_probe.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An address record (64 bytes) and its port record (30 bytes).
std::vector<RecordBytes> pair(std::uint32_t kind) {
    return {addressRecord(kind, 0x0A000001), portRecord(kind + 1, 8080)};
}

TEST(EventQueue, ReadsSpanRecordsAndResetDropsOnlyAPartReadRecord) {
    EventQueue queue;
    ASSERT_EQ(queue.push(pair(3)), PushResult::Queued);
    ASSERT_EQ(queue.push(pair(6)), PushResult::Queued);
    // 70 bytes: the whole address record and 6 bytes of the port record.
    const auto first = queue.read(70, 0ms);
    ASSERT_EQ(first.size(), 70u);
    EXPECT_EQ(first[12], 3);
    EXPECT_EQ(first[64], 0x52);  // the port record begins
    queue.reset();
    // The next read starts at the second pair's address record.
    const auto second = queue.read(1000, 0ms);
    ASSERT_EQ(second.size(), 94u);
    EXPECT_EQ(second[0], 0x52);
    EXPECT_EQ(second[12], 6);
    EXPECT_EQ(queue.queuedBytes(), 0u);
}

TEST(EventQueue, ResetAtARecordBoundaryDropsNothing) {
    EventQueue queue;
    queue.push(pair(0));
    ASSERT_EQ(queue.read(64, 0ms).size(), 64u);
    queue.reset();
    EXPECT_EQ(queue.read(1000, 0ms).size(), 30u);
}

TEST(EventQueue, AFullQueueDropsWholeGroupsAndTellsOnce) {
    EventQueue queue(150);
    EXPECT_EQ(queue.push(pair(0)), PushResult::Queued);
    EXPECT_EQ(queue.push(pair(3)), PushResult::FirstDrop);  // 188 > 150: neither record
    EXPECT_EQ(queue.push(pair(6)), PushResult::Dropped);
    // A single port record still fits beside the first pair.
    EXPECT_EQ(queue.push(std::vector<RecordBytes>{portRecord(9, 1)}), PushResult::Queued);
    EXPECT_EQ(queue.queuedBytes(), 124u);
    ASSERT_EQ(queue.read(1000, 0ms).size(), 124u);
    EXPECT_EQ(queue.push(pair(3)), PushResult::Queued);
}

TEST(EventQueue, AReadNeverReturnsMoreThanAFrameHolds) {
    EventQueue queue(2u << 20);
    const std::vector<RecordBytes> one = {addressRecord(0, 1)};
    for (std::size_t queued = 0; queued < (3u << 19); queued += 64) queue.push(one);
    EXPECT_EQ(queue.read(0xFFFFFFFF, 0ms).size(), kMaxReadBytes);
    EXPECT_EQ(queue.read(0, 0ms).size(), 0u);
}

TEST(EventQueue, AnEmptyReadWaitsBrieflyAndARecordWakesIt) {
    EventQueue queue;
    const auto start = Clock::now();
    EXPECT_TRUE(queue.read(100, 200ms).empty());
    EXPECT_LT(Clock::now() - start, 2s);

    std::thread pusher([&] {
        std::this_thread::sleep_for(50ms);
        queue.push(pair(0));
    });
    const auto woken = Clock::now();
    EXPECT_EQ(queue.read(100, 20s).size(), 94u);
    EXPECT_LT(Clock::now() - woken, 10s);
    pusher.join();
}

TEST(EventQueue, CloseEndsAWaitingRead) {
    EventQueue queue;
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        queue.close();
    });
    const auto start = Clock::now();
    EXPECT_TRUE(queue.read(100, 20s).empty());
    EXPECT_LT(Clock::now() - start, 10s);
    closer.join();
    EXPECT_EQ(queue.push(pair(0)), PushResult::Dropped);
}

// What a full queue holds is what its limit says, per-record costs
// included: the memory it allocated is its own account of what it holds,
// in a few large blocks (so little of malloc's per-block overhead), and it
// gives back a grown buffer once it is read.
TEST(EventQueue, AFullQueueHoldsNoMoreMemoryThanItsLimit) {
    const std::vector<RecordBytes> records = pair(3);
    kestrun::testing::AllocationProbe probe;
    EventQueue queue;
    std::size_t pairs = 0;
    while (queue.push(records) == PushResult::Queued) ++pairs;
    // Everything is read before any assertion, whose messages take memory.
    const std::size_t live = probe.liveBytes();
    const std::size_t blocks = probe.count();
    const std::size_t held = queue.heldBytes();
    const std::size_t queued = queue.queuedBytes();
    std::size_t read = 0;
    while (queue.queuedBytes() != 0) read += queue.read(kMaxReadBytes, 0ms).size();
    const std::size_t liveAfterReads = probe.liveBytes();
    const std::size_t heldAfterReads = queue.heldBytes();

    EXPECT_LE(live, kQueueLimitBytes);
    EXPECT_EQ(live, held);
    EXPECT_LE(blocks, 16u);
    // Still nearly 1 MiB of records: each pair costs its 94 bytes and two
    // length words.
    EXPECT_EQ(pairs, kQueueLimitBytes / (94 + 2 * kQueuedRecordOverhead));
    EXPECT_EQ(queued, pairs * 94);
    EXPECT_EQ(read, pairs * 94);
    EXPECT_EQ(heldAfterReads, 0u);
    EXPECT_EQ(liveAfterReads, 0u);
}

// Pushes, reads of any size and resets, with the buffer wrapping around,
// growing while it wraps and given back when empty, give the bytes a plain
// list of records gives. Spells of filling and of draining alternate.
TEST(EventQueue, AWrappingBufferKeepsTheRecordsInOrder) {
    constexpr std::size_t kLimit = 20000;
    EventQueue queue(kLimit);
    std::deque<RecordBytes> model;
    std::size_t modelOffset = 0;
    std::size_t modelHeld = 0;
    std::mt19937 random(7);
    std::uint32_t kind = 0;
    std::size_t largestHeld = 0;
    int givenBack = 0;
    for (int step = 0; step < 40000; ++step) {
        SCOPED_TRACE(step);
        const bool filling = (step / 2000) % 2 == 0;
        const unsigned what = random() % 8;
        if (what < (filling ? 5u : 2u)) {
            std::vector<RecordBytes> group;
            for (unsigned n = random() % 3 + 1; n > 0; --n)
                group.emplace_back(random() % 90, static_cast<std::uint8_t>(++kind));
            std::size_t cost = 0;
            for (const RecordBytes& record : group) cost += kQueuedRecordOverhead + record.size();
            const bool fits = modelHeld + cost <= kLimit;
            ASSERT_EQ(queue.push(group) == PushResult::Queued, fits);
            if (fits) {
                for (RecordBytes& record : group) model.push_back(std::move(record));
                modelHeld += cost;
            }
        } else if (what < 7) {
            const std::size_t capacity = random() % 400;
            std::vector<std::uint8_t> expected;
            while (!model.empty() && expected.size() < capacity) {
                const RecordBytes& head = model.front();
                const std::size_t take =
                    std::min(head.size() - modelOffset, capacity - expected.size());
                const auto from = head.begin() + static_cast<std::ptrdiff_t>(modelOffset);
                expected.insert(expected.end(), from, from + static_cast<std::ptrdiff_t>(take));
                modelOffset += take;
                if (modelOffset == head.size()) {
                    modelHeld -= kQueuedRecordOverhead + head.size();
                    model.pop_front();
                    modelOffset = 0;
                }
            }
            const bool grown = queue.heldBytes() > 4096;
            ASSERT_EQ(queue.read(capacity, 0ms), expected);
            if (grown && queue.heldBytes() == 0) ++givenBack;
        } else {
            queue.reset();
            if (modelOffset != 0) {
                modelHeld -= kQueuedRecordOverhead + model.front().size();
                model.pop_front();
                modelOffset = 0;
            }
        }
        ASSERT_LE(queue.heldBytes(), kLimit);
        largestHeld = std::max(largestHeld, queue.heldBytes());
    }
    EXPECT_EQ(largestHeld, kLimit);  // it grew to the limit, and no further
    EXPECT_GT(givenBack, 0);
}

TEST(StreamHub, PublishesToEveryHandleOfTheStreamOnly) {
    int drops = 0;
    StreamHub hub([&](std::uint32_t) { ++drops; });
    const auto a = hub.subscribe(1010105);
    const auto b = hub.subscribe(1010105);
    const auto other = hub.subscribe(1);
    hub.publish(1010105, pair(0));
    EXPECT_EQ(a->queuedBytes(), 94u);
    EXPECT_EQ(b->queuedBytes(), 94u);
    EXPECT_EQ(other->queuedBytes(), 0u);
    hub.unsubscribe(b);
    hub.publish(1010105, pair(0));
    EXPECT_EQ(a->queuedBytes(), 188u);
    EXPECT_EQ(b->queuedBytes(), 94u);
    EXPECT_EQ(drops, 0);
}

// --- Whole records, with the count of what was missed ----------------------------------

// A readRecords() answer taken apart: the missed count, then each record.
struct RecordsAnswer {
    std::uint64_t missed = 0;
    std::vector<RecordBytes> records;
};

RecordsAnswer parseAnswer(const std::vector<std::uint8_t>& bytes) {
    RecordsAnswer answer;
    EXPECT_GE(bytes.size(), kMissedCountBytes);
    std::memcpy(&answer.missed, bytes.data(), kMissedCountBytes);
    std::size_t at = kMissedCountBytes;
    while (at < bytes.size()) {
        std::uint32_t length = 0;
        EXPECT_LE(at + kRecordLengthBytes, bytes.size());
        std::memcpy(&length, bytes.data() + at, kRecordLengthBytes);
        at += kRecordLengthBytes;
        EXPECT_LE(at + length, bytes.size());
        answer.records.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return answer;
}

struct RecordsCase {
    const char* name;
    std::size_t readFirst;  // a plain read before, 0 for none
    std::size_t capacity;
    std::vector<std::size_t> sizes;  // of the records handed out, in order
    std::size_t leftQueued;
};

void PrintTo(const RecordsCase& c, std::ostream* os) { *os << c.name; }

class EventQueueRecords : public ::testing::TestWithParam<RecordsCase> {};

// Two pairs queued: 64, 30, 64, 30 bytes.
TEST_P(EventQueueRecords, HandsOutWholeRecordsThatFitAndLeavesTheRest) {
    const RecordsCase& c = GetParam();
    EventQueue queue;
    ASSERT_EQ(queue.push(pair(3)), PushResult::Queued);
    ASSERT_EQ(queue.push(pair(6)), PushResult::Queued);
    if (c.readFirst != 0) {
        ASSERT_EQ(queue.read(c.readFirst, 0ms).size(), c.readFirst);
    }
    const auto answer = queue.readRecords(c.capacity, 0ms);
    if (c.sizes.empty()) {
        EXPECT_FALSE(answer);
    } else {
        ASSERT_TRUE(answer);
        std::vector<std::size_t> sizes;
        for (const RecordBytes& record : parseAnswer(*answer).records)
            sizes.push_back(record.size());
        EXPECT_EQ(sizes, c.sizes);
    }
    EXPECT_EQ(queue.queuedBytes(), c.leftQueued);
    // What is left reads on as it would have without the call.
    EXPECT_EQ(queue.read(1000, 0ms).size(), c.leftQueued);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventQueueRecords,
    ::testing::Values(
        RecordsCase{"AllThatFit", 0, 8 + 4 * 4 + 188, {64, 30, 64, 30}, 0},
        RecordsCase{"StopsBeforeARecordThatDoesNotFitWhole", 0, 8 + 68 + 34 + 67, {64, 30}, 94},
        RecordsCase{"TheRestOfARecordReadInPartComesFirst", 70, 1000, {24, 64, 30}, 0},
        RecordsCase{"AFirstRecordTooLongTakesNothing", 0, 8 + 67, {}, 188},
        RecordsCase{"ACapacityBelowTheCountTakesNothing", 0, 7, {}, 188}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(EventQueueRecords, CountsDroppedGroupsAndTheAnswerTakesTheCount) {
    EventQueue queue(150);  // room for one pair
    ASSERT_EQ(queue.push(pair(0)), PushResult::Queued);
    for (int i = 0; i < 3; ++i) queue.push(pair(3));
    queue.addMissed(10);
    EXPECT_EQ(queue.missed(), 13u);
    // A capacity that holds no record takes no count either.
    EXPECT_FALSE(queue.readRecords(8 + 10, 0ms));
    EXPECT_EQ(queue.missed(), 13u);
    const RecordsAnswer answer = parseAnswer(*queue.readRecords(1000, 0ms));
    EXPECT_EQ(answer.missed, 13u);
    EXPECT_EQ(answer.records.size(), 2u);
    EXPECT_EQ(queue.missed(), 0u);
    EXPECT_EQ(parseAnswer(*queue.readRecords(1000, 0ms)).missed, 0u);
}

TEST(EventQueueRecords, AWaitingCallReturnsOnceARecordOrACountArrives) {
    for (const bool record : {true, false}) {
        EventQueue queue;
        auto answer = std::async(std::launch::async, [&] { return queue.readRecords(1000, 60s); });
        std::this_thread::sleep_for(20ms);
        if (record) {
            queue.push(pair(0));
        } else {
            queue.addMissed(4);
        }
        ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << record;
        const RecordsAnswer got = parseAnswer(*answer.get());
        EXPECT_EQ(got.records.size(), record ? 2u : 0u);
        EXPECT_EQ(got.missed, record ? 0u : 4u);
    }
}

// A hub whose drop lines and clock the test holds.
class StreamHubDrops : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kStream = 1010105;
    // A full queue: the pairs a 1 MiB queue holds.
    static constexpr int kFull = 10280;

    StreamHubDrops()
        : hub(DropReport{[this](std::uint32_t stream, std::uint64_t connections) {
                             lines.push_back({stream, connections});
                         },
                         5s, [this] { return now; }}) {}

    void publish(int groups, std::uint32_t stream = kStream) {
        for (int i = 0; i < groups; ++i) hub.publish(stream, pair(0));
    }

    std::vector<std::pair<std::uint32_t, std::uint64_t>> lines;
    Clock::time_point now = Clock::now();
    StreamHub hub;
};

TEST_F(StreamHubDrops, LogsACountPerStreamAtMostOncePerInterval) {
    const auto queue = hub.subscribe(kStream);
    const auto second = hub.subscribe(kStream);
    publish(kFull);
    EXPECT_TRUE(lines.empty());
    publish(1);  // the first drop is told at once
    publish(99);
    now += 4s;
    publish(50);
    EXPECT_EQ(lines, (decltype(lines){{kStream, 1}}));
    now += 1s;
    publish(1);  // the interval has passed: everything since the last line
    EXPECT_EQ(lines, (decltype(lines){{kStream, 1}, {kStream, 150}}));
    publish(7);
    // Each handle counts what it missed; two handles missing one
    // connection log it once.
    EXPECT_EQ(queue->missed(), 158u);
    EXPECT_EQ(second->missed(), 158u);
    // The rest is told when the daemon stops.
    hub.closeAll();
    EXPECT_EQ(lines, (decltype(lines){{kStream, 1}, {kStream, 150}, {kStream, 7}}));
}

TEST_F(StreamHubDrops, AReadLogsWhatIsDueOnceTheIntervalHasPassed) {
    const auto queue = hub.subscribe(kStream);
    publish(kFull + 5);
    ASSERT_EQ(lines.size(), 1u);
    hub.readRecords(*queue, 1000, 0ms);
    EXPECT_EQ(lines.size(), 1u);
    now += 5s;
    hub.readRecords(*queue, 1000, 0ms);
    EXPECT_EQ(lines, (decltype(lines){{kStream, 1}, {kStream, 4}}));
}

TEST_F(StreamHubDrops, MissedConnectionsAreCountedByTheHandlesTheyConcern) {
    const auto a = hub.subscribe(kStream);
    const auto b = hub.subscribe(kStream);
    const auto other = hub.subscribe(1);
    hub.addMissed(kStream, 5);
    hub.addMissedAll(2);
    EXPECT_EQ(a->missed(), 7u);
    EXPECT_EQ(b->missed(), 7u);
    EXPECT_EQ(other->missed(), 2u);
    hub.unsubscribe(b);
    hub.addMissedAll(1);
    EXPECT_EQ(b->missed(), 7u);
    EXPECT_EQ(a->missed(), 8u);
    // Not queue drops: they are the watcher's to log.
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace halvorn
