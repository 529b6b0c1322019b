/*
 * Wraps a QSystemTrayIcon and turns its activation reasons into TrayClick values, so callers of
 * the interface handle no Qt tray types. One icon object is made in the constructor and starts
 * hidden; add and remove then only show and hide it.
 */
#include "ui/tray_icon.h"

#include <QSystemTrayIcon>

namespace kestrun::ui {

SystemTrayIcon::SystemTrayIcon(const QIcon& icon, const QString& toolTip, QObject* parent)
    : TrayIcon(parent), icon_(std::make_unique<QSystemTrayIcon>(icon)) {
    icon_->setToolTip(toolTip);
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
                    // Middle clicks and unknown reasons end up here, so an activation is never
                    // dropped silently.
                    default:
                        emit activated(TrayClick::Other);
                        break;
                }
            });
}

// Defined here because unique_ptr needs the complete QSystemTrayIcon to delete it, and the header
// only forward-declares that class.
SystemTrayIcon::~SystemTrayIcon() = default;

bool SystemTrayIcon::available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void SystemTrayIcon::add() { icon_->show(); }

void SystemTrayIcon::remove() { icon_->hide(); }

bool SystemTrayIcon::shown() const { return icon_->isVisible(); }

QString SystemTrayIcon::toolTip() const { return icon_->toolTip(); }

}  // namespace kestrun::ui
