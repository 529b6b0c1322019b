// The main window's commands: the menus of the four menu buttons, the recent
// files, the list's context menu and the tray icon's menu, and the table that
// runs a command by its id.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <initializer_list>
#include <utility>

#include "ui/command_ids.h"
#include "ui/kestrun_dlg.h"

namespace kestrun::ui {

namespace {

// One entry of a menu; a null text is a separator.
struct MenuEntry {
    const char* text;
    int id;
    // SP_CustomBase stands for no icon, so entries that name just a text and an id get none.
    QStyle::StandardPixmap icon = QStyle::SP_CustomBase;  // no icon
};

// Adds an entry to menu, carrying its command id.
QAction* addEntry(QMenu* menu, const MenuEntry& entry, const QStyle* style) {
    // Separators carry no data, which is how menuAction tells them from commands.
    if (entry.text == nullptr) return menu->addSeparator();
    QAction* action = menu->addAction(QString::fromLatin1(entry.text));
    action->setData(entry.id);
    if (entry.icon != QStyle::SP_CustomBase) action->setIcon(style->standardIcon(entry.icon));
    return action;
}

// Triggering the action runs its command on the window.
void runOnTrigger(CKestrunDlg* window, QAction* action) {
    // The id is read from the action once, here, so addEntry must have stored it before this call.
    // The window is the connection's context, so the connection ends with the window.
    QObject::connect(action, &QAction::triggered, window,
                     [window, id = action->data().toInt()] { window->runCommand(id); });
}

// Adds an entry to menu that runs its command on the window.
QAction* addCommand(CKestrunDlg* window, QMenu* menu, const MenuEntry& entry) {
    QAction* action = addEntry(menu, entry, window->style());
    if (!action->isSeparator()) runOnTrigger(window, action);
    return action;
}

void addCommands(CKestrunDlg* window, QMenu* menu, std::initializer_list<MenuEntry> entries) {
    for (const MenuEntry& entry : entries) addCommand(window, menu, entry);
}

QString recentEntryText(int place, const std::string& path) {
    // Long paths are shortened in the middle so the menu stays readable.
    const QString full = QDir::toNativeSeparators(QString::fromStdString(path));
    // Shortening to 420 pixels comes before the ampersands are doubled, so the doubling neither
    // counts towards the width nor gets cut in half.
    QString shown = QFontMetrics(QApplication::font()).elidedText(full, Qt::ElideMiddle, 420);
    // An & of the name shows as itself, not as a shortcut letter.
    shown.replace(u'&', QStringLiteral("&&"));
    // Place 0 with "/r/R&D.Kestrun" gives "&1 /r/R&&D.Kestrun", so the digit is the shortcut
    // letter. The path goes in last, so a "%1" in a file name is not taken for a placeholder.
    return QStringLiteral("&%1 %2").arg(place + 1).arg(shown);
}

}  // namespace

// Needs the four buttons to exist and the notification flags to be read from the settings already,
// because the check marks start from those flags.
void CKestrunDlg::buildMenus() {
    fileMenu_ = new QMenu(QStringLiteral("File"), this);
    addCommand(this, fileMenu_, {"&Open...", command::kFileOpen, QStyle::SP_DialogOpenButton});
    recentMenu_ = fileMenu_->addMenu(QStringLiteral("&Recent Files"));
    // Stays greyed until refreshRecentFilesMenu or rememberFile enables it.
    recentMenu_->setEnabled(false);
    addCommands(this, fileMenu_,
                {{"Save &As...", command::kFileSaveAs, QStyle::SP_DialogSaveButton},
                 {"E&xit", command::kFileExit}});

    actionMenu_ = new QMenu(QStringLiteral("Action"), this);
    addCommands(this, actionMenu_,
                {{"&Edit", command::kActionEdit, QStyle::SP_FileDialogDetailedView},
                 {"&New", command::kActionNew, QStyle::SP_FileIcon},
                 {"&Delete", command::kActionDelete, QStyle::SP_DialogDiscardButton}});

    notificationMenu_ = new QMenu(QStringLiteral("Notifications"), this);
    const std::pair<MenuEntry, bool> notifications[] = {
        {{"&Incoming translation", command::kNotifyIncoming}, notifyIncomingTranslation_},
        {{"&Outgoing translation", command::kNotifyOutgoing}, notifyOutgoingTranslation_},
        {{"&Reflection", command::kNotifyReflection}, notifyReflection_}};
    for (const auto& [entry, on] : notifications) {
        QAction* action = addCommand(this, notificationMenu_, entry);
        action->setCheckable(true);
        // setChecked does not emit triggered, so setting the initial mark does not run the command
        // and flip the flag.
        action->setChecked(on);
    }
    addCommand(this, notificationMenu_, {"Connection &Log...", command::kConnectionLog});

    helpMenu_ = new QMenu(QStringLiteral("Help"), this);
    addCommands(this, helpMenu_,
                {{"&Help Topics", command::kHelpTopics},
                 {"&Online Help...", command::kOnlineHelp},
                 {"&Check for Updates...", command::kCheckForUpdates},
                 {"&About", command::kAbout}});

    // setMenu takes no ownership; the menus belong to the window, which was passed as their
    // parent.
    fileButton_->setMenu(fileMenu_);
    actionButton_->setMenu(actionMenu_);
    notificationButton_->setMenu(notificationMenu_);
    helpButton_->setMenu(helpMenu_);
}

// The tray entries have ids of their own, and runCommand leads About and Exit to the same methods
// as the window's menus.
void CKestrunDlg::buildTrayMenu() {
    trayMenu_ = new QMenu(this);
    addCommands(this, trayMenu_,
                {{"Open", command::kTrayOpen},
                 {nullptr, 0},
                 {"About", command::kTrayAbout},
                 {nullptr, 0},
                 {"Exit", command::kTrayExit}});
}

// Uses addEntry rather than addCommand, so triggering an entry runs nothing by itself. Connecting
// the actions as well would run the chosen command twice.
void CKestrunDlg::showRuleContextMenu(const QPoint& globalPos) {
    QMenu menu(this);
    // The chosen entry runs once the menu has closed.
    for (const MenuEntry& entry :
         {MenuEntry{"&New", command::kContextNew}, MenuEntry{"&Delete", command::kContextDelete},
          MenuEntry{"&Edit", command::kContextEdit}}) {
        addEntry(&menu, entry, style());
    }
    // exec returns null when the menu is dismissed without a choice. The id is read while the
    // local menu, which owns the action, still exists.
    if (QAction* chosen = menu.exec(globalPos)) runCommand(chosen->data().toInt());
}

// Rebuilds the whole submenu, because each entry's id is derived from its place and a reordered
// list would leave old ids pointing at other files.
void CKestrunDlg::refreshRecentFilesMenu() {
    recentMenu_->clear();
    for (std::size_t place = 0; place < recentFiles_.size(); ++place) {
        QAction* action = recentMenu_->addAction(
            recentEntryText(static_cast<int>(place), recentFiles_.at(place)));
        // Place 2 gets kRecentFile1 + 2, which runCommand turns back into index 2. The recent file
        // ids therefore have to stay consecutive.
        action->setData(command::kRecentFile1 + static_cast<int>(place));
        runOnTrigger(this, action);
    }
    // Greyed until place 0 holds a path; once enabled it stays enabled.
    if (!recentFiles_.at(0).empty()) recentMenu_->setEnabled(true);
}

// Returns the first action with the id, or null when no menu has it. The context menu is not
// searched, since it exists just while it is open. All six menus must have been built before this
// is called.
QAction* CKestrunDlg::menuAction(int commandId) const {
    for (QMenu* menu :
         {fileMenu_, recentMenu_, actionMenu_, notificationMenu_, helpMenu_, trayMenu_}) {
        for (QAction* action : menu->actions()) {
            // The validity test comes first because missing data converts to 0, which would make
            // separators and the submenu's own entry match an id of 0.
            if (action->data().isValid() && action->data().toInt() == commandId) return action;
        }
    }
    return nullptr;
}

// The one entry point for menu commands, the tray menu and F1.
void CKestrunDlg::runCommand(int id) {
    // A file handed over meanwhile waits for the command to end.
    struct Running {
        // A count rather than a flag, because a command that shows a modal box runs an event loop
        // in which another command can start. The destructor lowers it on every way out, including
        // the early return for recent files.
        int& count;
        explicit Running(int& c) : count(++c) {}
        ~Running() { --count; }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    } running(commandsRunning_);
    // The range is tested ahead of the switch, since its ids carry an index.
    if (id >= command::kRecentFile1 && id <= command::kRecentFile4) {
        openRecentFile(id - command::kRecentFile1);
        return;
    }
    switch (id) {
        case command::kFileOpen:
            openRuleFile();
            break;
        case command::kFileSaveAs:
            saveRuleFileAs();
            break;
        case command::kFileExit:
        case command::kTrayExit:
            exitProgram();
            break;
        case command::kActionNew:
        case command::kContextNew:
            newRule();
            break;
        case command::kActionEdit:
        case command::kContextEdit:
            editSelectedRule();
            break;
        case command::kActionDelete:
        case command::kContextDelete:
            deleteSelectedRule();
            break;
        case command::kNotifyIncoming:
        case command::kNotifyOutgoing:
        case command::kNotifyReflection:
            flipNotification(id);
            break;
        case command::kConnectionLog:
            showConnectionLog();
            break;
        case command::kHelpTopics:
        case command::kHelp:
            showHelpTopics();
            break;
        case command::kOnlineHelp:
            openWebPage(kOnlineHelpPath);
            break;
        case command::kCheckForUpdates:
            openWebPage(kProductPagePath);
            break;
        case command::kAbout:
        case command::kTrayAbout:
            showAboutBox();
            break;
        case command::kTrayOpen:
            restoreFromTray();
            break;
        // An id without a case is ignored.
        default:
            break;
    }
}

// An id that is neither incoming nor outgoing flips the reflection flag, so callers must pass one
// of the three notification ids. The new value reaches the driver at the next apply().
void CKestrunDlg::flipNotification(int commandId) {
    bool* flag = commandId == command::kNotifyIncoming   ? &notifyIncomingTranslation_
                 : commandId == command::kNotifyOutgoing ? &notifyOutgoingTranslation_
                                                         : &notifyReflection_;
    *flag = !*flag;
    // A click has already toggled the checkable action, while a direct runCommand call has not.
    // Setting the mark from the flag makes both cases agree.
    if (QAction* action = menuAction(commandId)) action->setChecked(*flag);
}

}  // namespace kestrun::ui
