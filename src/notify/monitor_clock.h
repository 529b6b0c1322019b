// The clock the translation monitor's alert thread keeps its batch deadline
// by, and waits with. The steady clock in use; tests put in one they move by
// hand.
#pragma once

#include <chrono>
#include <optional>

#include "common/mutex.h"

namespace kestrun::notify {

class MonitorClock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~MonitorClock() = default;

    virtual TimePoint now() = 0;

    // Blocks on `wake`, with `mutex` held and given up while it sleeps, until
    // it is signalled or, with a deadline, until this clock reaches it. May
    // return early: the caller tests its condition again.
    virtual void wait(Mutex* mutex, CondVar& wake, std::optional<TimePoint> deadline)
        REQUIRES(mutex) = 0;
};

// The process's steady clock.
MonitorClock& steadyClock();

}  // namespace kestrun::notify
