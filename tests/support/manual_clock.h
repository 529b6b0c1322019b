// A monitor clock that moves only when the test moves it.
//
// A wait registers itself with its deadline and sleeps until advance() wakes
// it; a test can wait until a thread sleeps with a given deadline, so what the
// alert thread decided is known before time moves on.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "notify/monitor_clock.h"

namespace kestrun::testing {

using kestrun::CondVar;
using kestrun::Mutex;
using kestrun::MutexLock;

class ManualClock final : public notify::MonitorClock {
  public:
    TimePoint start() const { return start_; }

    TimePoint now() override {
        std::lock_guard guard(mutex_);
        return now_;
    }

    void wait(Mutex* mutex, CondVar& wake, std::optional<TimePoint> deadline) override
        REQUIRES(mutex) {
        Waiter self{&wake, mutex, deadline};
        {
            std::lock_guard guard(mutex_);
            // Time may have moved since the caller looked at it.
            if (deadline && now_ >= *deadline) return;
            waiters_.push_back(&self);
        }
        changed_.notify_all();
        wake.wait(mutex);
        {
            std::lock_guard guard(mutex_);
            waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
        }
        changed_.notify_all();
    }

    // Moves time on and wakes every waiter.
    void advance(std::chrono::milliseconds by) {
        std::vector<Waiter> woken;
        {
            std::lock_guard guard(mutex_);
            now_ += by;
            for (const Waiter* waiter : waiters_) woken.push_back(*waiter);
        }
        // The waiter holds its mutex until it sleeps, so taking it here means
        // the notification cannot come before the sleep.
        for (const Waiter& waiter : woken) {
            MutexLock guard(waiter.mutex);
            waiter.wake->signalAll();
        }
    }

    // Waits until some thread sleeps with exactly this deadline (none: with
    // no deadline). False after `limit` of real time.
    bool waitForSleeper(std::optional<TimePoint> deadline,
                        std::chrono::milliseconds limit = std::chrono::seconds{10}) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::any_of(waiters_.begin(), waiters_.end(),
                               [&](const Waiter* w) { return w->deadline == deadline; });
        });
    }

  private:
    struct Waiter {
        CondVar* wake;
        Mutex* mutex;
        std::optional<TimePoint> deadline;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    const TimePoint start_ = std::chrono::steady_clock::now();
    TimePoint now_ = start_;
    std::vector<Waiter*> waiters_;
};

}  // namespace kestrun::testing
