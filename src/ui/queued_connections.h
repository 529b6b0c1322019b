// The monitor's reported connections, handed from its alert thread to the
// user-interface thread as a queued signal: one hand-over per alert window.
#pragma once

#include <QObject>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "notify/connection_sink.h"

namespace kestrun::ui {

// One alert window's connections, as the connection sink was given them.
struct ConnectionWindow {
    std::vector<notify::ReportedConnection> connections;
    std::uint64_t missed = 0;
};

class QueuedConnections final : public QObject, public notify::ConnectionSink {
    Q_OBJECT

  public:
    explicit QueuedConnections(QObject* parent = nullptr) : QObject(parent) {}

    // Any thread; windowReady is delivered on the thread this object lives in.
    void addConnections(std::span<const notify::ReportedConnection> connections,
                        std::uint64_t missed) override {
        auto window = std::make_shared<const ConnectionWindow>(
            ConnectionWindow{{connections.begin(), connections.end()}, missed});
        QMetaObject::invokeMethod(
            this, [this, window = std::move(window)] { emit windowReady(*window); },
            Qt::QueuedConnection);
    }

  signals:
    void windowReady(const kestrun::ui::ConnectionWindow& window);
};

}  // namespace kestrun::ui
