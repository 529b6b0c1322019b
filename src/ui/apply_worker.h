// ApplyWorker: the driver's part of the window's Apply (driver::sendRules) on
// a thread of its own, so that the user-interface thread never waits on the
// driver while the programs are compiled, sent and asked about.
//
// start() takes a copy of the rule set and the toggles and starts one pass;
// while one runs, start() does nothing and says so. The pass's outcome, with
// the copy it compiled, is handed to the user-interface thread as `finished`,
// where the window starts the monitor (driver::startMonitor) and shows what
// the pass came to. A worker that goes while a pass runs waits for it (each
// call on the driver is bounded) and drops its outcome.
//
// Every member runs on the user-interface thread; the thread of a pass reads
// only its own copy and the device, whose lock keeps it apart from the other
// users of the device. The device must outlive the worker.
#pragma once

#include <QObject>
#include <thread>

#include "compiler/rule_compiler.h"
#include "driver/apply.h"
#include "driver/driver_device.h"
#include "rules/rule_set.h"

namespace kestrun::ui {

// One pass of Apply as the driver answered it.
struct AppliedRules {
    rules::RuleSet rules;  // the set the programs were compiled from
    driver::ApplyOutcome outcome;
};

class ApplyWorker final : public QObject {
    Q_OBJECT

  public:
    explicit ApplyWorker(driver::DriverDevice& device, QObject* parent = nullptr);
    ~ApplyWorker() override;

    // False, and nothing started, while a pass runs.
    bool start(const rules::RuleSet& rules, compiler::NotificationToggles toggles);
    // From start() until the pass's outcome arrives.
    bool running() const { return running_; }

  signals:
    // The pass has ended; running() is false by then.
    void finished(const kestrun::ui::AppliedRules& applied);

  private:
    void deliver(const AppliedRules& applied);

    driver::DriverDevice& device_;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace kestrun::ui
