#include "halvorn/event_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "halvorn/event_records.h"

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
