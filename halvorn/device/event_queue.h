// The record queue of one open event-stream handle, and the hub that finds the
// queues of a stream number.
//
// An EventQueue holds whole records in one ring buffer of its own, each
// record after a 4-byte word of its length; records come in groups (an
// address record and its port record) that are queued whole or dropped whole.
// The limit counts what the queue holds, length words included, and the
// buffer grows by doubling up to the limit and never past it, so a queue
// never holds more than `limit` bytes of memory for its records, however
// small they are (an address and port pair is 94 bytes and takes 102). When
// the queue empties, a buffer grown past its first size is given back. A read
// takes bytes from the front and may end inside a record; reset() then drops
// what is left of that record. readRecords() is the other way to read: it
// hands out whole records, each after its length word, as many as fit.
//
// A group that does not fit is one connection the handle's reader missed: the
// queue counts it, and readRecords() returns the count and clears it. Counts
// can also be added for connections lost before they reached the queue (the
// kernel's). Any thread may push, the handle's connection thread reads; every
// member is safe to call concurrently.
//
// The StreamHub holds the open queues with their stream numbers. A
// connection subscribes when it opens a stream handle and unsubscribes when it
// ends; simulations publish to it from any thread. With a DropReport it logs
// the connections each stream's queues dropped as a count, at most one line
// per stream and interval.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "halvorn/program/event_records.h"

namespace halvorn {

// A read never returns more than this: the reply frame's status and length
// words and the data together stay within 1 MiB.
inline constexpr std::size_t kMaxReadBytes = (1u << 20) - 8;
inline constexpr std::size_t kQueueLimitBytes = 1u << 20;
// What each queued record costs besides its bytes: its length word.
inline constexpr std::size_t kQueuedRecordOverhead = 4;
// A readRecords() answer: u64 missed connections, then each record as a u32
// length and its bytes.
inline constexpr std::size_t kMissedCountBytes = 8;
inline constexpr std::size_t kRecordLengthBytes = 4;
// At most one drop line per stream in this time.
inline constexpr std::chrono::milliseconds kDropLogInterval{5000};

enum class PushResult { Queued, Dropped, FirstDrop };

class EventQueue {
  public:
    explicit EventQueue(std::size_t limitBytes = kQueueLimitBytes) : limit_(limitBytes) {}

    // Queues every record of the group, or none when they do not all fit.
    PushResult push(std::span<const RecordBytes> group) EXCLUDES(mutex_);

    // Up to min(capacity, kMaxReadBytes) bytes from the front, spanning records.
    // With nothing queued, waits until records arrive, `wait` has passed or the
    // queue is closed, and returns what is there then (possibly nothing).
    std::vector<std::uint8_t> read(std::size_t capacity, std::chrono::milliseconds wait)
        EXCLUDES(mutex_);

    // The missed count (taken and cleared), then whole records from the front,
    // each after a u32 of its length, as many as fit in min(capacity,
    // kMaxReadBytes); the first one is what is left of a record that read()
    // took only in part. With nothing queued and no count, waits as read()
    // does, and returns as soon as a record or a count arrives. Nothing (and
    // nothing taken) when the capacity cannot hold the count and the first
    // record.
    std::optional<std::vector<std::uint8_t>> readRecords(std::size_t capacity,
                                                         std::chrono::milliseconds wait)
        EXCLUDES(mutex_);

    // Drops the rest of a record at the front that a read took only in part.
    void reset() EXCLUDES(mutex_);

    // Counts connections the reader missed and wakes a waiting readRecords().
    void addMissed(std::uint64_t connections) EXCLUDES(mutex_);
    std::uint64_t missed() const EXCLUDES(mutex_);

    // Wakes every waiting read; later reads return at once.
    void close() EXCLUDES(mutex_);

    // Record bytes not read yet.
    std::size_t queuedBytes() const EXCLUDES(mutex_);
    // The memory the queue holds for its records: its buffer, never more
    // than the limit.
    std::size_t heldBytes() const EXCLUDES(mutex_);

  private:
    // Positions are offsets from the ring's start.
    void grow(std::size_t needed) REQUIRES(mutex_);
    void copyIn(std::size_t at, const std::uint8_t* bytes, std::size_t size) REQUIRES(mutex_);
    void copyOut(std::size_t at, std::uint8_t* bytes, std::size_t size) const REQUIRES(mutex_);
    std::size_t headLength() const REQUIRES(mutex_);
    void popHead() REQUIRES(mutex_);

    mutable kestrun::Mutex mutex_;
    kestrun::CondVar arrived_;  // waited on with mutex_
    const std::size_t limit_;
    std::unique_ptr<std::uint8_t[]> ring_ GUARDED_BY(mutex_);
    std::size_t capacity_ GUARDED_BY(mutex_) = 0;  // the ring's size
    std::size_t head_ GUARDED_BY(mutex_) = 0;      // where the first record's length word is
    std::size_t used_ GUARDED_BY(mutex_) = 0;      // bytes from head_ on: length words and records
    std::size_t headOffset_ GUARDED_BY(mutex_) = 0;  // bytes of the first record already read
    std::size_t queued_ GUARDED_BY(mutex_) = 0;      // unread record bytes
    bool dropped_ GUARDED_BY(mutex_) = false;
    std::uint64_t missed_ GUARDED_BY(mutex_) = 0;  // connections since the last readRecords()
    bool closed_ GUARDED_BY(mutex_) = false;
};

// How a hub logs its drops: `log` gets a stream's number and the connections
// its queues dropped since its last line, at most once per `interval`.
struct DropReport {
    using Clock = std::chrono::steady_clock;
    std::function<void(std::uint32_t streamId, std::uint64_t connections)> log;
    std::chrono::milliseconds interval = kDropLogInterval;
    std::function<Clock::time_point()> clock;  // empty: steady_clock
};

class StreamHub {
  public:
    // Called once per handle, at the first group its queue drops.
    using DropLog = std::function<void(std::uint32_t streamId)>;
    explicit StreamHub(DropLog onFirstDrop = {}) : onFirstDrop_(std::move(onFirstDrop)) {}
    explicit StreamHub(DropReport report) : report_(std::move(report)) {}

    std::shared_ptr<EventQueue> subscribe(std::uint32_t streamId) EXCLUDES(mutex_);
    void unsubscribe(const std::shared_ptr<EventQueue>& queue) EXCLUDES(mutex_);

    // Queues the group on every open handle of its stream.
    void publish(std::uint32_t streamId, std::span<const RecordBytes> group) EXCLUDES(mutex_);

    // Connections lost before they reached the queues: every open handle of
    // the stream, or every open handle, counts them as missed.
    void addMissed(std::uint32_t streamId, std::uint64_t connections) EXCLUDES(mutex_);
    void addMissedAll(std::uint64_t connections) EXCLUDES(mutex_);

    // EventQueue::readRecords on a handle's queue; then logs the drop counts
    // whose interval has passed.
    std::optional<std::vector<std::uint8_t>> readRecords(EventQueue& queue, std::size_t capacity,
                                                         std::chrono::milliseconds wait)
        EXCLUDES(mutex_);

    // Closes every queue, now and for later subscribers (at stop), and logs
    // the drops not logged yet.
    void closeAll() EXCLUDES(mutex_);

  private:
    struct Entry {
        std::uint32_t streamId;
        std::shared_ptr<EventQueue> queue;
    };
    // A stream's drops not logged yet, and when its last line was.
    struct DropTally {
        std::uint32_t streamId = 0;
        std::uint64_t unlogged = 0;
        std::optional<DropReport::Clock::time_point> lastLine;
    };
    struct DropLine {
        std::uint32_t streamId;
        std::uint64_t connections;
    };

    DropReport::Clock::time_point now() const;
    void noteDrop(std::uint32_t streamId) EXCLUDES(mutex_);
    // Takes the lines that are due: every tally's with `all`, else those
    // whose interval has passed.
    std::vector<DropLine> takeDueLines(bool all) REQUIRES(mutex_);
    void writeLines(const std::vector<DropLine>& lines) const;

    kestrun::Mutex mutex_;
    std::vector<Entry> entries_ GUARDED_BY(mutex_);
    std::vector<DropTally> tallies_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;
    const DropLog onFirstDrop_;
    const DropReport report_;
};

}  // namespace halvorn
