// The record queue of one open event-stream handle, and the hub that finds the
// queues of a stream number.
//
// An EventQueue holds whole records, at most `limit` bytes of them; records
// come in groups (an address record and its port record) that are queued whole
// or dropped whole. A read takes bytes from the front and may end inside a
// record; reset() then drops what is left of that record. Any thread may push,
// the handle's connection thread reads; every member is safe to call
// concurrently.
//
// The StreamHub holds the open queues with their stream numbers. A
// connection subscribes when it opens a stream handle and unsubscribes when it
// ends; simulations publish to it from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "halvorn/event_records.h"

namespace halvorn {

// A read never returns more than this: the reply frame's status and length
// words and the data together stay within 1 MiB.
inline constexpr std::size_t kMaxReadBytes = (1u << 20) - 8;
inline constexpr std::size_t kQueueLimitBytes = 1u << 20;

enum class PushResult { Queued, Dropped, FirstDrop };

class EventQueue {
  public:
    explicit EventQueue(std::size_t limitBytes = kQueueLimitBytes) : limit_(limitBytes) {}

    // Queues every record of the group, or none when they do not all fit.
    PushResult push(std::span<const RecordBytes> group);

    // Up to min(capacity, kMaxReadBytes) bytes from the front, spanning records.
    // With nothing queued, waits until records arrive, `wait` has passed or the
    // queue is closed, and returns what is there then (possibly nothing).
    std::vector<std::uint8_t> read(std::size_t capacity, std::chrono::milliseconds wait);

    // Drops the rest of a record at the front that a read took only in part.
    void reset();

    // Wakes every waiting read; later reads return at once.
    void close();

    std::size_t queuedBytes() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    const std::size_t limit_;
    std::deque<RecordBytes> records_;
    std::size_t headOffset_ = 0;  // bytes of records_.front() already read
    std::size_t queued_ = 0;      // unread bytes
    bool dropped_ = false;
    bool closed_ = false;
};

class StreamHub {
  public:
    using DropLog = std::function<void(std::uint32_t streamId)>;
    explicit StreamHub(DropLog onFirstDrop = {}) : onFirstDrop_(std::move(onFirstDrop)) {}

    std::shared_ptr<EventQueue> subscribe(std::uint32_t streamId);
    void unsubscribe(const std::shared_ptr<EventQueue>& queue);

    // Queues the group on every open handle of its stream.
    void publish(std::uint32_t streamId, std::span<const RecordBytes> group);

    // Closes every queue, now and for later subscribers (at stop).
    void closeAll();

  private:
    struct Entry {
        std::uint32_t streamId;
        std::shared_ptr<EventQueue> queue;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    bool closed_ = false;
    DropLog onFirstDrop_;
};

}  // namespace halvorn
