// The count of the connections the alert watch missed.
//
// The nflog watcher (nflog_watcher.h) feeds these from its own thread: the
// sequence numbers of the kernel's messages, the packets it could not read
// and the overflow markers it sent and read. They hold plain counters and
// do no locking; one owner, one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace halvorn {

inline constexpr auto kMissedInterval = std::chrono::seconds(5);

// The messages missed before each one, from its sequence number (the first
// is numbered 0; numbers wrap at 2^32).
class SequenceGaps {
  public:
    std::uint32_t missedBefore(std::uint32_t sequence);

  private:
    std::uint32_t expected_ = 0;
};

// The connections missed, from the gaps in the numbers, the packets whose
// ports could not be read and the markers: every marker that was logged has
// a number, so it was either read or lies in a gap, and the gaps less the
// markers not read are connections. A marker logged but not read yet is
// taken out at once, so the count is never too high; it grows again when
// the marker comes.
class LossCount {
  public:
    void gap(std::uint32_t messages) { gaps_ += messages; }
    void unreadable() { ++unreadable_; }
    void markerLogged() { ++markersLogged_; }
    void markerRead() { ++markersRead_; }
    // The connections known missed since the last take().
    std::uint64_t take();

  private:
    std::uint64_t gaps_ = 0;
    std::uint64_t unreadable_ = 0;
    std::uint64_t markersLogged_ = 0;
    std::uint64_t markersRead_ = 0;
    std::uint64_t taken_ = 0;
};

// Counts of missed connections, let out at most once every `interval`.
class MissedReport {
  public:
    using Clock = std::chrono::steady_clock;
    explicit MissedReport(Clock::duration interval = kMissedInterval) : interval_(interval) {}
    void add(std::uint64_t connections) { pending_ += connections; }
    // The connections missed since the last count let out, when there are
    // some and the interval since it has passed.
    std::optional<std::uint64_t> take(Clock::time_point now);
    // When take() can next let a count out; nothing while none is pending.
    std::optional<Clock::time_point> due() const;

  private:
    Clock::duration interval_;
    std::uint64_t pending_ = 0;
    std::optional<Clock::time_point> lastAt_;
};

}  // namespace halvorn
