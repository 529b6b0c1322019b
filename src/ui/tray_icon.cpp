#include "ui/tray_icon.h"

#include <QSystemTrayIcon>
#include <utility>

namespace kestrun::ui {

SystemTrayIcon::SystemTrayIcon(const QIcon& icon, const QString& toolTip, QObject* parent,
                               std::function<bool()> isAvailable)
    : TrayIcon(parent),
      icon_(std::make_unique<QSystemTrayIcon>(icon)),
      isAvailable_(isAvailable ? std::move(isAvailable)
                               : std::function<bool()>(&QSystemTrayIcon::isSystemTrayAvailable)) {
    icon_->setToolTip(toolTip);
    checkTimer_.setInterval(kTrayCheckMs);
    connect(&checkTimer_, &QTimer::timeout, this, &SystemTrayIcon::checkAvailability);
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                switch (reason) {
                    case QSystemTrayIcon::Trigger:
                        emit activated(TrayClick::Single);
                        break;
                    case QSystemTrayIcon::DoubleClick:
                        emit activated(TrayClick::DoubleClick);
                        break;
                    case QSystemTrayIcon::Context:
                        emit activated(TrayClick::Context);
                        break;
                    default:
                        emit activated(TrayClick::Other);
                        break;
                }
            });
}

SystemTrayIcon::~SystemTrayIcon() = default;

bool SystemTrayIcon::available() const { return isAvailable_(); }

void SystemTrayIcon::add() {
    icon_->show();
    added_ = true;
    lastAvailable_ = available();
    checkTimer_.start();
}

void SystemTrayIcon::remove() {
    icon_->hide();
    added_ = false;
    checkTimer_.stop();
}

void SystemTrayIcon::checkAvailability() {
    if (!added_) return;
    const bool now = available();
    if (now == std::exchange(lastAvailable_, now)) return;
    emit availabilityChanged(now);
}

bool SystemTrayIcon::shown() const { return icon_->isVisible(); }

QString SystemTrayIcon::toolTip() const { return icon_->toolTip(); }

}  // namespace kestrun::ui
