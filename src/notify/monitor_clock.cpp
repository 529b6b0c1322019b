/*
 * Supplies one process-wide clock object, built on the first call, that reads the steady clock and
 * sleeps on the caller's condition variable, with or without a deadline.
 */
#include "notify/monitor_clock.h"

namespace kestrun::notify {

namespace {

class SteadyClock final : public MonitorClock {
  public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }

    void wait(Mutex* mutex, CondVar& wake, std::optional<TimePoint> deadline) override
        REQUIRES(mutex) {
        if (deadline) {
            wake.waitUntil(mutex, *deadline);
        } else {
            wake.wait(mutex);
        }
    }
};

}  // namespace

MonitorClock& steadyClock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace kestrun::notify
