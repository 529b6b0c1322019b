#include "halvorn/device/event_queue.h"

#include <algorithm>
#include <cstring>

namespace halvorn {

namespace {

// The buffer's first size; it doubles from there as records need.
constexpr std::size_t kFirstCapacity = 4096;

}  // namespace

PushResult EventQueue::push(std::span<const RecordBytes> group) {
    std::size_t size = 0;
    for (const RecordBytes& record : group) size += kQueuedRecordOverhead + record.size();
    {
        kestrun::MutexLock lock(&mutex_);
        if (closed_) return PushResult::Dropped;
        if (size > limit_ - used_) {
            const bool first = !dropped_;
            dropped_ = true;
            ++missed_;
            return first ? PushResult::FirstDrop : PushResult::Dropped;
        }
        grow(used_ + size);
        for (const RecordBytes& record : group) {
            const auto length = static_cast<std::uint32_t>(record.size());
            std::uint8_t word[kQueuedRecordOverhead];
            std::memcpy(word, &length, sizeof word);
            copyIn((head_ + used_) % capacity_, word, sizeof word);
            copyIn((head_ + used_ + sizeof word) % capacity_, record.data(), record.size());
            used_ += sizeof word + record.size();
            queued_ += record.size();
        }
    }
    arrived_.signalAll();
    return PushResult::Queued;
}

void EventQueue::grow(std::size_t needed) {
    if (needed <= capacity_) return;
    std::size_t capacity = std::max(capacity_, std::min(kFirstCapacity, limit_));
    while (capacity < needed) capacity *= 2;
    capacity = std::min(capacity, limit_);  // needed <= limit_: still enough
    std::unique_ptr<std::uint8_t[]> ring(new std::uint8_t[capacity]);
    if (used_ != 0) copyOut(head_, ring.get(), used_);
    ring_ = std::move(ring);
    capacity_ = capacity;
    head_ = 0;
}

// Up to the ring's end, and the rest from its start. An empty record has no
// bytes to copy, and possibly no pointer either.
void EventQueue::copyIn(std::size_t at, const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return;
    const std::size_t first = std::min(size, capacity_ - at);
    std::memcpy(ring_.get() + at, bytes, first);
    if (size > first) std::memcpy(ring_.get(), bytes + first, size - first);
}

void EventQueue::copyOut(std::size_t at, std::uint8_t* bytes, std::size_t size) const {
    if (size == 0) return;
    const std::size_t first = std::min(size, capacity_ - at);
    std::memcpy(bytes, ring_.get() + at, first);
    if (size > first) std::memcpy(bytes + first, ring_.get(), size - first);
}

std::size_t EventQueue::headLength() const {
    std::uint8_t word[kQueuedRecordOverhead];
    copyOut(head_, word, sizeof word);
    std::uint32_t length = 0;
    std::memcpy(&length, word, sizeof word);
    return length;
}

void EventQueue::popHead() {
    const std::size_t taken = kQueuedRecordOverhead + headLength();
    head_ = (head_ + taken) % capacity_;
    used_ -= taken;
    headOffset_ = 0;
    if (used_ == 0) {
        head_ = 0;
        // A burst's buffer goes once it is read; a trickle keeps the first one.
        if (capacity_ > kFirstCapacity) {
            ring_.reset();
            capacity_ = 0;
        }
    }
}

std::vector<std::uint8_t> EventQueue::read(std::size_t capacity, std::chrono::milliseconds wait) {
    std::vector<std::uint8_t> out;
    capacity = std::min(capacity, kMaxReadBytes);
    if (capacity == 0) return out;
    kestrun::MutexLock lock(&mutex_);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (queued_ == 0 && !closed_) {
        if (!arrived_.waitUntil(&mutex_, deadline)) break;
    }
    out.resize(std::min(capacity, queued_));
    std::size_t filled = 0;
    while (filled < out.size()) {
        const std::size_t length = headLength();
        const std::size_t take = std::min(length - headOffset_, out.size() - filled);
        copyOut((head_ + kQueuedRecordOverhead + headOffset_) % capacity_, out.data() + filled,
                take);
        filled += take;
        headOffset_ += take;
        queued_ -= take;
        if (headOffset_ == length) popHead();
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> EventQueue::readRecords(std::size_t capacity,
                                                                 std::chrono::milliseconds wait) {
    capacity = std::min(capacity, kMaxReadBytes);
    if (capacity < kMissedCountBytes) return std::nullopt;
    kestrun::MutexLock lock(&mutex_);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (queued_ == 0 && missed_ == 0 && !closed_) {
        if (!arrived_.waitUntil(&mutex_, deadline)) break;
    }
    std::vector<std::uint8_t> out(kMissedCountBytes);
    while (used_ != 0) {
        const std::size_t rest = headLength() - headOffset_;
        if (rest > capacity - out.size() || kRecordLengthBytes > capacity - out.size() - rest) {
            break;
        }
        const std::size_t at = out.size();
        out.resize(at + kRecordLengthBytes + rest);
        const auto length = static_cast<std::uint32_t>(rest);
        std::memcpy(out.data() + at, &length, kRecordLengthBytes);
        copyOut((head_ + kQueuedRecordOverhead + headOffset_) % capacity_,
                out.data() + at + kRecordLengthBytes, rest);
        queued_ -= rest;
        popHead();
    }
    // A first record that does not fit is not cut: the caller asks again
    // with more room, or reads it with read().
    if (out.size() == kMissedCountBytes && queued_ != 0) return std::nullopt;
    std::memcpy(out.data(), &missed_, kMissedCountBytes);
    missed_ = 0;
    return out;
}

void EventQueue::addMissed(std::uint64_t connections) {
    if (connections == 0) return;
    {
        kestrun::MutexLock lock(&mutex_);
        missed_ += connections;
    }
    arrived_.signalAll();
}

std::uint64_t EventQueue::missed() const {
    kestrun::MutexLock lock(&mutex_);
    return missed_;
}

void EventQueue::reset() {
    kestrun::MutexLock lock(&mutex_);
    if (headOffset_ == 0 || used_ == 0) return;
    queued_ -= headLength() - headOffset_;
    popHead();
}

void EventQueue::close() {
    {
        kestrun::MutexLock lock(&mutex_);
        closed_ = true;
    }
    arrived_.signalAll();
}

std::size_t EventQueue::queuedBytes() const {
    kestrun::MutexLock lock(&mutex_);
    return queued_;
}

std::size_t EventQueue::heldBytes() const {
    kestrun::MutexLock lock(&mutex_);
    return capacity_;
}

std::shared_ptr<EventQueue> StreamHub::subscribe(std::uint32_t streamId) {
    auto queue = std::make_shared<EventQueue>();
    kestrun::MutexLock lock(&mutex_);
    if (closed_) {
        queue->close();
    } else {
        entries_.push_back({streamId, queue});
    }
    return queue;
}

void StreamHub::unsubscribe(const std::shared_ptr<EventQueue>& queue) {
    kestrun::MutexLock lock(&mutex_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.queue == queue; });
}

void StreamHub::publish(std::uint32_t streamId, std::span<const RecordBytes> group) {
    std::vector<std::shared_ptr<EventQueue>> targets;
    {
        kestrun::MutexLock lock(&mutex_);
        for (const Entry& entry : entries_) {
            if (entry.streamId == streamId) targets.push_back(entry.queue);
        }
    }
    bool dropped = false;
    for (const auto& queue : targets) {
        const PushResult result = queue->push(group);
        if (result == PushResult::FirstDrop && onFirstDrop_) onFirstDrop_(streamId);
        dropped = dropped || result != PushResult::Queued;
    }
    if (dropped && report_.log) noteDrop(streamId);
}

void StreamHub::addMissed(std::uint32_t streamId, std::uint64_t connections) {
    kestrun::MutexLock lock(&mutex_);
    for (const Entry& entry : entries_) {
        if (entry.streamId == streamId) entry.queue->addMissed(connections);
    }
}

void StreamHub::addMissedAll(std::uint64_t connections) {
    kestrun::MutexLock lock(&mutex_);
    for (const Entry& entry : entries_) entry.queue->addMissed(connections);
}

std::optional<std::vector<std::uint8_t>> StreamHub::readRecords(EventQueue& queue,
                                                                std::size_t capacity,
                                                                std::chrono::milliseconds wait) {
    std::optional<std::vector<std::uint8_t>> records = queue.readRecords(capacity, wait);
    if (report_.log) {
        std::vector<DropLine> lines;
        {
            kestrun::MutexLock lock(&mutex_);
            lines = takeDueLines(false);
        }
        writeLines(lines);
    }
    return records;
}

void StreamHub::closeAll() {
    std::vector<DropLine> lines;
    {
        kestrun::MutexLock lock(&mutex_);
        closed_ = true;
        for (const Entry& entry : entries_) entry.queue->close();
        lines = takeDueLines(true);
    }
    writeLines(lines);
}

DropReport::Clock::time_point StreamHub::now() const {
    return report_.clock ? report_.clock() : DropReport::Clock::now();
}

void StreamHub::noteDrop(std::uint32_t streamId) {
    std::vector<DropLine> lines;
    {
        kestrun::MutexLock lock(&mutex_);
        auto tally = std::find_if(tallies_.begin(), tallies_.end(),
                                  [&](const DropTally& t) { return t.streamId == streamId; });
        if (tally == tallies_.end()) tally = tallies_.insert(tallies_.end(), {streamId, 0, {}});
        ++tally->unlogged;
        lines = takeDueLines(false);
    }
    writeLines(lines);
}

std::vector<StreamHub::DropLine> StreamHub::takeDueLines(bool all) {
    std::vector<DropLine> lines;
    const auto time = now();
    for (DropTally& tally : tallies_) {
        if (tally.unlogged == 0) continue;
        if (!all && tally.lastLine && time - *tally.lastLine < report_.interval) continue;
        lines.push_back({tally.streamId, tally.unlogged});
        tally.unlogged = 0;
        tally.lastLine = time;
    }
    return lines;
}

// Outside the hub's lock: a slow log never holds up a publisher.
void StreamHub::writeLines(const std::vector<DropLine>& lines) const {
    for (const DropLine& line : lines) report_.log(line.streamId, line.connections);
}

}  // namespace halvorn
