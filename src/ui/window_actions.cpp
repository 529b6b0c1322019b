/*
 * Builds the main window's commands as QAction objects and looks them up by number. The
 * constructor runs each action through makeAction or makeToggle, which store the command id as the
 * action's data and make the WindowActions object its parent. byId later walks those same children
 * and compares that data, so an action made elsewhere, or given another parent, would not be
 * found.
 */
#include "ui/window_actions.h"

#include <QAction>
#include <QStyle>

#include "ui/command_ids.h"

namespace kestrun::ui {

namespace {

// Marks "no icon": SP_CustomBase is where Qt's range for custom pixmaps begins, so no built-in
// icon asked for below is equal to it.
constexpr auto kNoIcon = QStyle::SP_CustomBase;

// The parent owns the new action and deletes it. An ampersand in the text marks the next letter as
// the mnemonic: "E&xit" answers to x.
QAction* makeAction(QObject* parent, const QStyle& style, const char* text, int commandId,
                    QStyle::StandardPixmap icon = kNoIcon) {
    auto* action = new QAction(QString::fromLatin1(text), parent);
    action->setData(commandId);
    if (icon != kNoIcon) action->setIcon(style.standardIcon(icon));
    return action;
}

QAction* makeToggle(QObject* parent, const QStyle& style, const char* text, int commandId) {
    QAction* action = makeAction(parent, style, text, commandId);
    action->setCheckable(true);
    return action;
}

}  // namespace

// The QObject base is complete before the members are initialised, so the actions can already take
// this as their parent.
WindowActions::WindowActions(const QStyle& style, QObject* parent)
    : QObject(parent),
      fileOpen(
          makeAction(this, style, "&Open...", command::kFileOpen, QStyle::SP_DialogOpenButton)),
      fileSaveAs(makeAction(this, style, "Save &As...", command::kFileSaveAs,
                            QStyle::SP_DialogSaveButton)),
      fileExit(makeAction(this, style, "E&xit", command::kFileExit)),
      actionEdit(makeAction(this, style, "&Edit", command::kActionEdit,
                            QStyle::SP_FileDialogDetailedView)),
      actionNew(makeAction(this, style, "&New", command::kActionNew, QStyle::SP_FileIcon)),
      actionDelete(makeAction(this, style, "&Delete", command::kActionDelete,
                              QStyle::SP_DialogDiscardButton)),
      notifyIncoming(makeToggle(this, style, "&Incoming translation", command::kNotifyIncoming)),
      notifyOutgoing(makeToggle(this, style, "&Outgoing translation", command::kNotifyOutgoing)),
      notifyReflection(makeToggle(this, style, "&Reflection", command::kNotifyReflection)),
      connectionLog(makeAction(this, style, "Connection &Log...", command::kConnectionLog)),
      helpTopics(makeAction(this, style, "&Help Topics", command::kHelpTopics)),
      onlineHelp(makeAction(this, style, "&Online Help...", command::kOnlineHelp)),
      checkForUpdates(makeAction(this, style, "&Check for Updates...", command::kCheckForUpdates)),
      about(makeAction(this, style, "&About", command::kAbout)),
      help(makeAction(this, style, "", command::kHelp)),
      contextNew(makeAction(this, style, "&New", command::kContextNew)),
      contextDelete(makeAction(this, style, "&Delete", command::kContextDelete)),
      contextEdit(makeAction(this, style, "&Edit", command::kContextEdit)),
      trayOpen(makeAction(this, style, "Open", command::kTrayOpen)),
      trayAbout(makeAction(this, style, "About", command::kTrayAbout)),
      trayExit(makeAction(this, style, "Exit", command::kTrayExit)) {
    // The ids of the recent files must follow one another from kRecentFile1: place 0 gets that id
    // itself, place 3 gets kRecentFile1 + 3.
    for (std::size_t place = 0; place < recentFiles.size(); ++place) {
        recentFiles[place] =
            makeAction(this, style, "", command::kRecentFile1 + static_cast<int>(place));
    }
}

// A linear search through the direct children; if two actions carried the same id, the first one
// found would be returned.
QAction* WindowActions::byId(int commandId) const {
    for (QAction* action : findChildren<QAction*>(Qt::FindDirectChildrenOnly)) {
        if (action->data().toInt() == commandId) return action;
    }
    return nullptr;
}

}  // namespace kestrun::ui
