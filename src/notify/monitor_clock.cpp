#include "notify/monitor_clock.h"

namespace kestrun::notify {

namespace {

class SteadyClock final : public MonitorClock {
  public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }

    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
              std::optional<TimePoint> deadline) override {
        if (deadline) {
            wake.wait_until(lock, *deadline);
        } else {
            wake.wait(lock);
        }
    }
};

}  // namespace

MonitorClock& steadyClock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace kestrun::notify
