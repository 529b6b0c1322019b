#include "ui/counts_poller.h"

#include <QPointer>
#include <utility>

#include "driver/control_codes.h"

namespace kestrun::ui {

CountsPoller::CountsPoller(driver::DriverDevice& device, QObject* parent)
    : QObject(parent), device_(device) {}

CountsPoller::~CountsPoller() { stop(); }

void CountsPoller::request() {
    {
        std::lock_guard guard(mutex_);
        if (stopping_) return;
        wanted_ = true;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
}

void CountsPoller::stop() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void CountsPoller::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return wanted_ || stopping_; });
            if (stopping_) return;
            wanted_ = false;
        }
        // A closed device answers no feature, and so no counts. A driver that
        // started since, or restarted (which leaves the connection answering
        // nothing), is met again: the device is opened once more.
        std::uint64_t features = device_.queryFeatures();
        if (features == 0 && !device_.readVersion()) {
            device_.open();
            features = device_.queryFeatures();
        }
        ConnectionCounts counts;
        if ((features & driver::kFeatureCounts) != 0) counts.ports = device_.queryCounts();
        if (counts.ports && (features & driver::kFeatureAdvice) != 0) {
            if (auto advice = device_.queryAdvice()) counts.advice = std::move(*advice);
        }
        // Delivered on the thread the poller lives in; a poller gone by then
        // takes the call with it.
        QMetaObject::invokeMethod(
            this, [this, counts = std::move(counts)] { emit countsReady(counts); },
            Qt::QueuedConnection);
    }
}

}  // namespace kestrun::ui
