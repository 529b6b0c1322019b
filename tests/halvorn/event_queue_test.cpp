#include "halvorn/event_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <random>
#include <thread>

#include "halvorn/event_records.h"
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

}  // namespace
}  // namespace halvorn
