#include "halvorn/kernel/loss_count.h"

#include <utility>

namespace halvorn {

std::uint32_t SequenceGaps::missedBefore(std::uint32_t sequence) {
    const std::uint32_t missed = sequence - expected_;  // wraps as the kernel's counter does
    expected_ = sequence + 1;
    return missed;
}

std::uint64_t LossCount::take() {
    // Known missed: gaps + unreadable - (markers logged - markers read),
    // never below what was taken already.
    const std::uint64_t gained = gaps_ + unreadable_ + markersRead_;
    const std::uint64_t spent = markersLogged_ + taken_;
    if (gained <= spent) return 0;
    taken_ += gained - spent;
    return gained - spent;
}

std::optional<std::uint64_t> MissedReport::take(Clock::time_point now) {
    if (pending_ == 0 || (lastAt_ && now - *lastAt_ < interval_)) return std::nullopt;
    lastAt_ = now;
    return std::exchange(pending_, 0);
}

std::optional<MissedReport::Clock::time_point> MissedReport::due() const {
    if (pending_ == 0) return std::nullopt;
    if (!lastAt_) return Clock::time_point{};  // at once
    return *lastAt_ + interval_;
}

}  // namespace halvorn
