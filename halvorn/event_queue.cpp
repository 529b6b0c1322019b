#include "halvorn/event_queue.h"

#include <algorithm>
#include <cstring>

namespace halvorn {

PushResult EventQueue::push(std::span<const RecordBytes> group) {
    std::size_t size = 0;
    for (const RecordBytes& record : group) size += record.size();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return PushResult::Dropped;
        if (size > limit_ - queued_) {
            const bool first = !dropped_;
            dropped_ = true;
            return first ? PushResult::FirstDrop : PushResult::Dropped;
        }
        for (const RecordBytes& record : group) records_.push_back(record);
        queued_ += size;
    }
    arrived_.notify_all();
    return PushResult::Queued;
}

std::vector<std::uint8_t> EventQueue::read(std::size_t capacity, std::chrono::milliseconds wait) {
    std::vector<std::uint8_t> out;
    capacity = std::min(capacity, kMaxReadBytes);
    if (capacity == 0) return out;
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    arrived_.wait_until(lock, deadline, [this] { return queued_ != 0 || closed_; });
    out.reserve(std::min(capacity, queued_));
    while (!records_.empty() && out.size() < capacity) {
        const RecordBytes& head = records_.front();
        const std::size_t take = std::min(head.size() - headOffset_, capacity - out.size());
        out.insert(out.end(), head.begin() + static_cast<std::ptrdiff_t>(headOffset_),
                   head.begin() + static_cast<std::ptrdiff_t>(headOffset_ + take));
        headOffset_ += take;
        queued_ -= take;
        if (headOffset_ == head.size()) {
            records_.pop_front();
            headOffset_ = 0;
        }
    }
    return out;
}

void EventQueue::reset() {
    std::lock_guard lock(mutex_);
    if (headOffset_ == 0 || records_.empty()) return;
    queued_ -= records_.front().size() - headOffset_;
    records_.pop_front();
    headOffset_ = 0;
}

void EventQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    arrived_.notify_all();
}

std::size_t EventQueue::queuedBytes() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

std::shared_ptr<EventQueue> StreamHub::subscribe(std::uint32_t streamId) {
    auto queue = std::make_shared<EventQueue>();
    std::lock_guard lock(mutex_);
    if (closed_) {
        queue->close();
    } else {
        entries_.push_back({streamId, queue});
    }
    return queue;
}

void StreamHub::unsubscribe(const std::shared_ptr<EventQueue>& queue) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.queue == queue; });
}

void StreamHub::publish(std::uint32_t streamId, std::span<const RecordBytes> group) {
    std::vector<std::shared_ptr<EventQueue>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const Entry& entry : entries_) {
            if (entry.streamId == streamId) targets.push_back(entry.queue);
        }
    }
    for (const auto& queue : targets) {
        if (queue->push(group) == PushResult::FirstDrop && onFirstDrop_) onFirstDrop_(streamId);
    }
}

void StreamHub::closeAll() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const Entry& entry : entries_) entry.queue->close();
}

}  // namespace halvorn
