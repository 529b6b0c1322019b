// The main window's commands: what each named action does, the list's own
// requests, the recent files' entries, the list's context menu, and the
// commands run by their id.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QMenu>
#include <QSignalBlocker>
#include <functional>

#include "ui/command_ids.h"
#include "ui/kestrun_dlg.h"
#include "ui/rule_list_ctrl.h"
#include "ui/window_actions.h"

namespace kestrun::ui {

namespace {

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

void CKestrunDlg::connectCommands() {
    // Each command counts as running while it runs: a file handed over
    // meanwhile waits for it to end.
    const auto on = [this](QAction* action, std::function<void()> command) {
        connect(action, &QAction::triggered, this, [this, command = std::move(command)] {
            struct Running {
                int& count;
                explicit Running(int& c) : count(++c) {}
                ~Running() { --count; }
                Running(const Running&) = delete;
                Running& operator=(const Running&) = delete;
            } running(commandsRunning_);
            command();
        });
    };
    WindowActions& a = *actions_;
    on(a.fileOpen, [this] { openRuleFile(); });
    on(a.fileSaveAs, [this] { saveRuleFileAs(); });
    for (QAction* exit : {a.fileExit, a.trayExit}) on(exit, [this] { exitProgram(); });
    for (QAction* add : {a.actionNew, a.contextNew}) on(add, [this] { newRule(); });
    for (QAction* edit : {a.actionEdit, a.contextEdit}) on(edit, [this] { editSelectedRule(); });
    for (QAction* del : {a.actionDelete, a.contextDelete}) {
        on(del, [this] { deleteSelectedRule(); });
    }
    on(a.notifyIncoming, [this] { flipNotification(notifyIncomingTranslation_); });
    on(a.notifyOutgoing, [this] { flipNotification(notifyOutgoingTranslation_); });
    on(a.notifyReflection, [this] { flipNotification(notifyReflection_); });
    on(a.connectionLog, [this] { showConnectionLog(); });
    for (QAction* help : {a.helpTopics, a.help}) on(help, [this] { showHelpTopics(); });
    on(a.onlineHelp, [this] { openWebPage(kOnlineHelpPath); });
    on(a.checkForUpdates, [this] { openWebPage(kProductPagePath); });
    for (QAction* about : {a.about, a.trayAbout}) on(about, [this] { showAboutBox(); });
    on(a.trayOpen, [this] { restoreFromTray(); });
    for (std::size_t place = 0; place < a.recentFiles.size(); ++place) {
        on(a.recentFiles[place], [this, place] { openRecentFile(static_cast<int>(place)); });
    }

    CRuleListCtrl* list = layout_->ruleList;
    connect(list, &CRuleListCtrl::cellClicked, this, &CKestrunDlg::onCellClicked);
    connect(list, &CRuleListCtrl::insertPressed, this, &CKestrunDlg::newRule);
    connect(list, &CRuleListCtrl::deletePressed, this, &CKestrunDlg::deleteSelectedRule);
    connect(list, &CRuleListCtrl::togglePressed, this, &CKestrunDlg::toggleRowEnabled);
    connect(list, &CRuleListCtrl::editPressed, this, &CKestrunDlg::editSelectedRule);
    connect(list, &CRuleListCtrl::rowDoubleClicked, this, &CKestrunDlg::editSelectedRule);
    connect(list, &CRuleListCtrl::contextMenuAt, this, &CKestrunDlg::showRuleContextMenu);
}

void CKestrunDlg::showRuleContextMenu(const QPoint& globalPos) {
    QMenu menu(this);
    menu.addActions({actions_->contextNew, actions_->contextDelete, actions_->contextEdit});
    // The chosen entry runs once the menu has closed.
    QAction* chosen = nullptr;
    {
        const QSignalBlocker newBlocked(actions_->contextNew);
        const QSignalBlocker deleteBlocked(actions_->contextDelete);
        const QSignalBlocker editBlocked(actions_->contextEdit);
        chosen = menu.exec(globalPos);
    }
    if (chosen != nullptr) chosen->trigger();
}

void CKestrunDlg::refreshRecentFilesMenu() {
    const settings::RecentFiles& recent = document_.recentFiles();
    layout_->recentMenu->clear();
    for (std::size_t place = 0; place < recent.size(); ++place) {
        QAction* action = actions_->recentFiles.at(place);
        action->setText(recentEntryText(static_cast<int>(place), recent.at(place)));
        layout_->recentMenu->addAction(action);
    }
    // Greyed until place 0 holds a path; once enabled it stays enabled.
    if (!recent.at(0).empty()) layout_->recentMenu->setEnabled(true);
}

QAction* CKestrunDlg::menuAction(int commandId) const { return layout_->menuAction(commandId); }

void CKestrunDlg::runCommand(int id) {
    if (QAction* action = actions_->byId(id)) action->trigger();
}

void CKestrunDlg::flipNotification(bool& flag) {
    flag = !flag;
    QAction* action = &flag == &notifyIncomingTranslation_   ? actions_->notifyIncoming
                      : &flag == &notifyOutgoingTranslation_ ? actions_->notifyOutgoing
                                                             : actions_->notifyReflection;
    action->setChecked(flag);
}

}  // namespace kestrun::ui
