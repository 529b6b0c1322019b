#include "ui/apply_worker.h"

#include <memory>
#include <utility>

namespace kestrun::ui {

ApplyWorker::ApplyWorker(driver::DriverDevice& device, QObject* parent)
    : QObject(parent), device_(device) {}

ApplyWorker::~ApplyWorker() {
    // An outcome still on its way goes with the worker's posted events.
    if (thread_.joinable()) thread_.join();
}

bool ApplyWorker::start(const rules::RuleSet& rules, compiler::NotificationToggles toggles) {
    if (running_) return false;
    // The thread of the last pass has handed its outcome over and ends.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    auto applied = std::make_shared<AppliedRules>(AppliedRules{rules, {}});
    thread_ = std::thread([this, applied, toggles] {
        applied->outcome = driver::sendRules(applied->rules, toggles, device_);
        // Delivered on the thread the worker lives in; a worker gone by then
        // takes the call with it.
        QMetaObject::invokeMethod(
            this, [this, applied] { deliver(*applied); }, Qt::QueuedConnection);
    });
    return true;
}

void ApplyWorker::deliver(const AppliedRules& applied) {
    running_ = false;
    emit finished(applied);
}

}  // namespace kestrun::ui
