// The monitor's alerts, handed from its alert thread to the user-interface
// thread as a queued signal, and what it says of the driver's presence.
#pragma once

#include <QObject>
#include <QString>
#include <string>

#include "common/messages.h"
#include "notify/alert_sink.h"
#include "notify/translation_monitor.h"

namespace kestrun::ui {

class QueuedAlerts final : public QObject, public notify::AlertSink {
    Q_OBJECT

  public:
    explicit QueuedAlerts(QObject* parent = nullptr) : QObject(parent) {}

    // Any thread; alertReady is delivered on the thread this object lives in.
    void showAlert(const std::string& text) override {
        QMetaObject::invokeMethod(
            this, [this, t = QString::fromStdString(text)] { emit alertReady(t); },
            Qt::QueuedConnection);
    }

  signals:
    void alertReady(const QString& text);
};

// The driver going away under the monitor and coming back, said once each
// as an alert of its own.
class AlertPresence final : public notify::DriverPresenceSink {
  public:
    // The sink must outlive this object; any thread may call it.
    explicit AlertPresence(notify::AlertSink& alerts) : alerts_(alerts) {}
    void driverStopped() override { alerts_.showAlert(std::string(messages::kDriverStopped.text)); }
    void driverBack() override { alerts_.showAlert(std::string(messages::kDriverBack.text)); }

  private:
    notify::AlertSink& alerts_;
};

}  // namespace kestrun::ui
