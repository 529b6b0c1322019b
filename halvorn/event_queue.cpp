#include "halvorn/event_queue.h"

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
    // With a limit of 5000, a need of 4200 doubles 4096 to 8192, which is then cut to 5000.
    std::size_t capacity = std::max(capacity_, std::min(kFirstCapacity, limit_));
    while (capacity < needed) capacity *= 2;
    capacity = std::min(capacity, limit_);  // needed <= limit_: still enough
    std::unique_ptr<std::uint8_t[]> ring(new std::uint8_t[capacity]);
    // Finds the wrap with the old capacity_, so it has to run before the fields below change. The
    // bytes land in order from 0, which is why head_ becomes 0.
    if (used_ != 0) copyOut(head_, ring.get(), used_);
    ring_ = std::move(ring);
    capacity_ = capacity;
    head_ = 0;
}

// Up to the ring's end, and the rest from its start. An empty record has no
// bytes to copy, and possibly no pointer either.
void EventQueue::copyIn(std::size_t at, const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return;
    // In a ring of 4096, a 4-byte word at 4094 puts two bytes at the end and two at the start.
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

// Needs used_ != 0. The word is in the host's byte order, as push() wrote it, and may itself wrap,
// hence copyOut().
std::size_t EventQueue::headLength() const {
    std::uint8_t word[kQueuedRecordOverhead];
    copyOut(head_, word, sizeof word);
    std::uint32_t length = 0;
    std::memcpy(&length, word, sizeof word);
    return length;
}

// Removes the first record whole, however much of it was read. It leaves queued_ alone, so a
// caller subtracts the unread part itself, before headOffset_ is cleared here.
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
    // Never more than the unread bytes, so the loop below ends before the ring runs out of records
    // and headLength() has one to look at.
    out.resize(std::min(capacity, queued_));
    std::size_t filled = 0;
    while (filled < out.size()) {
        const std::size_t length = headLength();
        // A 64-byte record with 10 bytes already read gives 20 when there is room for 20, and 54
        // when there is room for 100.
        const std::size_t take = std::min(length - headOffset_, out.size() - filled);
        copyOut((head_ + kQueuedRecordOverhead + headOffset_) % capacity_, out.data() + filled,
                take);
        filled += take;
        headOffset_ += take;
        queued_ -= take;
        // Also removes an empty record, where take is 0; otherwise the loop would never move past
        // it.
        if (headOffset_ == length) popHead();
    }
    return out;
}

void EventQueue::reset() {
    kestrun::MutexLock lock(&mutex_);
    if (headOffset_ == 0 || used_ == 0) return;
    // For a 64-byte record with 10 bytes read, the other 54 leave queued_. This needs headOffset_,
    // so it precedes popHead().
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
    // Tested under the lock closeAll() holds, so a queue is either in entries_ when that runs or
    // closed here; none stays open.
    if (closed_) {
        queue->close();
    } else {
        entries_.push_back({streamId, queue});
    }
    return queue;
}

// A publish() that has already copied the pointer may still push to the queue afterwards; its
// shared_ptr keeps the queue alive.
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
    for (const auto& queue : targets) {
        if (queue->push(group) == PushResult::FirstDrop && onFirstDrop_) onFirstDrop_(streamId);
    }
}

void StreamHub::closeAll() {
    kestrun::MutexLock lock(&mutex_);
    closed_ = true;
    for (const Entry& entry : entries_) entry.queue->close();
}

}  // namespace halvorn
