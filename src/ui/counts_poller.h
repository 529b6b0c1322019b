// CountsPoller: the driver's connection counts, asked on a thread of its own
// so that the user-interface thread never waits on the driver's socket.
//
// request() asks for one answer; requests that come while one is being
// asked make one more answer at most. Each answer is handed to the
// user-interface thread as countsReady: the counts by port, or nothing when
// the driver does not count (no feature bit 2) or the query failed, and the
// driver's advice on other firewalls (empty without feature bit 1). The
// thread starts with the first request and is stopped, and waited for, when
// the poller goes; an answer still on its way is then dropped.
#pragma once

#include <QObject>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "driver/driver_device.h"
#include "driver/firewall_advice.h"
#include "driver/port_counts.h"

namespace kestrun::ui {

struct ConnectionCounts {
    std::optional<std::vector<driver::PortCount>> ports;
    std::vector<driver::FirewallAdvice> advice;
};

class CountsPoller final : public QObject {
    Q_OBJECT

  public:
    // The device must outlive the poller.
    explicit CountsPoller(driver::DriverDevice& device, QObject* parent = nullptr);
    ~CountsPoller() override;

    // User-interface thread.
    void request();
    // Stops the thread and waits for it; later requests do nothing.
    void stop();

  signals:
    void countsReady(const kestrun::ui::ConnectionCounts& counts);

  private:
    void run();

    driver::DriverDevice& device_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ = false;    // guarded by mutex_
    bool stopping_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace kestrun::ui
