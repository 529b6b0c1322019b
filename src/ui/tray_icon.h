// The notification-area icon of the main window, behind a small interface so
// the window's tray behaviour can be driven where the desktop has no tray.
//
// The window adds the icon when it hides itself into the tray and removes it
// when it comes back; it learns of clicks through `activated`.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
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
};

// A QSystemTrayIcon with the application icon and the tip "Kestrun".
class SystemTrayIcon final : public TrayIcon {
    Q_OBJECT

  public:
    SystemTrayIcon(const QIcon& icon, const QString& toolTip, QObject* parent = nullptr);
    ~SystemTrayIcon() override;

    bool available() const override;
    void add() override;
    void remove() override;
    bool shown() const override;
    QString toolTip() const override;

  private:
    std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace kestrun::ui
