// The monitor's alerts, handed from its alert thread to the user-interface
// thread as a queued signal.
#pragma once

#include <QObject>
#include <QString>

#include "notify/alert_sink.h"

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

}  // namespace kestrun::ui
