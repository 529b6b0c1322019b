// WindowActions: the main window's commands as named actions, made once
// with the window and shared by every place that offers them: the menus of
// the four menu buttons, the rule list's context menu, the tray icon's menu,
// the recent files and the F1 key. Each action carries its command's id
// (command_ids.h) as its data, by which byId finds it; what triggering one
// does is connected by the window (kestrun_commands.cpp), which owns this
// object as a child.
//
// The context menu and the tray menu keep entries of their own, without
// icons and with their own texts, as the menus have always shown them.
//
// User-interface thread only.
#pragma once

#include <QObject>
#include <array>

#include "settings/recent_files.h"

class QAction;
class QStyle;

namespace kestrun::ui {

class WindowActions final : public QObject {
    Q_OBJECT

  public:
    // The icons come from style.
    WindowActions(const QStyle& style, QObject* parent);

    // The action with this command id, or null.
    QAction* byId(int commandId) const;

    // File
    QAction* const fileOpen;
    QAction* const fileSaveAs;
    QAction* const fileExit;
    // The places of the recent files, 0 to 3; their texts follow the list.
    std::array<QAction*, settings::kRecentFilePlaces> recentFiles{};
    // Action
    QAction* const actionEdit;
    QAction* const actionNew;
    QAction* const actionDelete;
    // Notification: the three toggles are checkable.
    QAction* const notifyIncoming;
    QAction* const notifyOutgoing;
    QAction* const notifyReflection;
    QAction* const connectionLog;
    // Help, and the application's Help command (F1), in no menu.
    QAction* const helpTopics;
    QAction* const onlineHelp;
    QAction* const checkForUpdates;
    QAction* const about;
    QAction* const help;
    // The rule list's context menu
    QAction* const contextNew;
    QAction* const contextDelete;
    QAction* const contextEdit;
    // The tray icon's menu
    QAction* const trayOpen;
    QAction* const trayAbout;
    QAction* const trayExit;
};

}  // namespace kestrun::ui
