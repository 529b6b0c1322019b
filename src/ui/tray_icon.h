// The notification-area icon of the main window, behind a small interface so
// the window's tray behaviour can be driven where the desktop has no tray.
//
// The window adds the icon when it hides itself into the tray and removes it
// when it comes back; it learns of clicks through `activated`, and of the
// notification area coming or going (its panel restarted, say) through
// `availabilityChanged`.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

class QSystemTrayIcon;

namespace kestrun::ui {

enum class TrayClick {
    Single,       // a single click of the main button: nothing happens
    DoubleClick,  // brings the window back
    Context,      // the menu button: shows the tray menu
    Other,
};

class TrayIcon : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;
    ~TrayIcon() override = default;

    // Whether the desktop has a notification area right now.
    virtual bool available() const = 0;
    virtual void add() = 0;
    virtual void remove() = 0;
    virtual bool shown() const = 0;
    virtual QString toolTip() const = 0;

  signals:
    void activated(TrayClick click);
    // The notification area came (true) or went (false) while the icon was
    // added.
    void availabilityChanged(bool available);
};

// A QSystemTrayIcon with the application icon and the tip "Kestrun".
//
// Qt announces nothing when the notification area goes, and on X11 goes on
// saying there is one after it went. So the icon asks itself: over D-Bus,
// whether a StatusNotifier host is registered, and on X11 also whether a
// tray manager owns the screen's tray selection (elsewhere it asks Qt).
// While the icon is added it asks every kTrayCheckMs, and announces a
// change; the bus's answer comes back later, so the window never waits on
// it.
class SystemTrayIcon final : public TrayIcon {
    Q_OBJECT

  public:
    static constexpr int kTrayCheckMs = 2000;

    // isAvailable asks whether the desktop has a notification area; the
    // icon's own asking (above) when empty.
    SystemTrayIcon(const QIcon& icon, const QString& toolTip, QObject* parent = nullptr,
                   std::function<bool()> isAvailable = {});
    ~SystemTrayIcon() override;

    // Asks for the availability, and announces it when it changed since
    // the last time (once the bus has answered); does nothing while the icon
    // is not added.
    void checkAvailability();

    bool available() const override;
    void add() override;
    void remove() override;
    bool shown() const override;
    QString toolTip() const override;

  private:
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::function<bool()> isAvailable_;
    void settle();

    QTimer checkTimer_;
    bool added_ = false;
    bool lastAvailable_ = false;
    // The StatusNotifier watcher's last answer, asked without waiting at
    // each check: a host is registered.
    bool busHost_ = false;
};

}  // namespace kestrun::ui
