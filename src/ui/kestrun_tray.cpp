// The main window and the tray: minimised with "Minimize on system tray"
// ticked it hides into the tray icon; the icon's double click and its menu's
// "Open" bring it back, and its context click pops the menu up. The window
// also comes back when the tray goes away while it is hidden there.
#include <QCheckBox>
#include <QCursor>
#include <QEvent>
#include <QMenu>

#include "ui/kestrun_dlg.h"

namespace kestrun::ui {

void CKestrunDlg::connectTray() {
    connect(&tray_, &TrayIcon::activated, this, [this](TrayClick click) {
        if (click == TrayClick::DoubleClick) {
            restoreFromTray();
        } else if (click == TrayClick::Context) {
            showTrayMenu(QCursor::pos());
        }
    });
    // The tray went away with the window hidden in it (its panel restarted,
    // say): the window comes back, so that Kestrun can still be found.
    connect(&tray_, &TrayIcon::availabilityChanged, this, [this](bool available) {
        if (!available && trayIconShown_ && isHidden()) restoreFromTray();
    });
}

void CKestrunDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
    // The box is read at the moment of the minimise. Without a tray on the
    // desktop the minimise stays an ordinary one, so the window can always
    // be found again.
    minimizeOnSysTray_ = layout_->trayCheckBox->isChecked() ? 1 : 0;
    if (minimizeOnSysTray_ == 0 || !tray_.available()) return;
    // Hidden once the state change has been handled, not in the middle of it.
    QMetaObject::invokeMethod(this, &CKestrunDlg::hideIntoTray, Qt::QueuedConnection);
}

void CKestrunDlg::hideIntoTray() {
    if (!isMinimized() || tornDown_) return;
    setWindowState(windowState() & ~Qt::WindowMinimized);
    hide();
    if (!trayIconShown_) {
        tray_.add();
        trayIconShown_ = true;
    }
}

void CKestrunDlg::restoreFromTray() {
    showNormal();
    raise();
    activateWindow();
    removeTrayIcon();
}

void CKestrunDlg::removeTrayIcon() {
    if (!trayIconShown_) return;
    trayIconShown_ = false;
    tray_.remove();
}

void CKestrunDlg::showTrayMenu(const QPoint& globalPos) {
    layout_->trayMenu->popup(globalPos);
    layout_->trayMenu->raise();
    layout_->trayMenu->activateWindow();
}

}  // namespace kestrun::ui
