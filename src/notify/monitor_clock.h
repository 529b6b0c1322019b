// The clock the translation monitor's alert thread keeps its batch deadline
// by, and waits with. The steady clock in use; tests put in one they move by
// hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace kestrun::notify {

class MonitorClock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~MonitorClock() = default;

    virtual TimePoint now() = 0;

    // Blocks on `wake`, whose mutex `lock` holds, until it is notified or,
    // with a deadline, until this clock reaches it. May return early: the
    // caller tests its condition again.
    virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                      std::optional<TimePoint> deadline) = 0;
};

// The process's steady clock.
MonitorClock& steadyClock();

}  // namespace kestrun::notify
