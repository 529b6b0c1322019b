// MainWindowLayout: the main window's controls and where they stand. It
// makes the four drop-down menu buttons "File", "Action", "Notification" and
// "Help", the rule list, the "Minimize on system tray" box and the "Apply"
// button as children of the window, in that order (the tab order), and the
// menus of the buttons and the tray icon from the window's named actions.
//
// fitToArea sizes the window from its font, in dialog units: wide enough for
// every column of the list, capped to the area given, the list taking what
// is left and every button inside the window; the window's size is then
// fixed.
//
// The window owns this object; the controls and menus are the window's
// children, which the window destroys (the list before the model it shows).
// User-interface thread only.
#pragma once

class QAction;
class QAbstractItemModel;
class QCheckBox;
class QDialog;
class QMenu;
class QPushButton;
class QRect;

namespace kestrun::ui {

class CRuleListCtrl;
class WindowActions;

class MainWindowLayout {
  public:
    // The controls, the list showing model.
    MainWindowLayout(QDialog& window, QAbstractItemModel& model);

    // The menus of the buttons and the tray; the toggles keep their ticks.
    void buildMenus(const WindowActions& actions);

    // Sizes the window within available (no cap when invalid); fitToScreen
    // within the available area of the window's screen.
    void fitToArea(const QRect& available);
    void fitToScreen();

    // The button with this control id (command_ids.h), or null.
    QPushButton* button(int controlId) const;
    // The entry with this command id in one of the menus, or null.
    QAction* menuAction(int commandId) const;

    QPushButton* fileButton = nullptr;
    QPushButton* actionButton = nullptr;
    QPushButton* notificationButton = nullptr;
    QPushButton* helpButton = nullptr;
    CRuleListCtrl* ruleList = nullptr;
    QCheckBox* trayCheckBox = nullptr;
    QPushButton* applyButton = nullptr;
    QMenu* fileMenu = nullptr;
    QMenu* recentMenu = nullptr;
    QMenu* actionMenu = nullptr;
    QMenu* notificationMenu = nullptr;
    QMenu* helpMenu = nullptr;
    QMenu* trayMenu = nullptr;

  private:
    QDialog& window_;
};

}  // namespace kestrun::ui
