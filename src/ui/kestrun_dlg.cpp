#include "ui/kestrun_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <cstdio>

#include "common/messages.h"
#include "driver/apply.h"
#include "rules/rule_file.h"
#include "ui/about_dlg.h"
#include "ui/command_ids.h"
#include "ui/desktop_messages.h"
#include "ui/dialog_units.h"
#include "ui/kestrun_icons.h"
#include "ui/queued_alerts.h"
#include "ui/rule_images.h"
#include "ui/rule_list_ctrl.h"
#include "ui/rule_list_model.h"
#include "ui/rule_properties_dlg.h"

namespace kestrun::ui {

namespace {

bool isEnterOrEscape(const QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

QString recentEntryText(int place, const std::string& path) {
    // Long paths are shortened in the middle so the menu stays readable.
    const QString full = QDir::toNativeSeparators(QString::fromStdString(path));
    const QString shown = QFontMetrics(QApplication::font()).elidedText(full, Qt::ElideMiddle, 420);
    return QStringLiteral("&%1 %2").arg(place + 1).arg(shown);
}

}  // namespace

CKestrunDlg::CKestrunDlg(const KestrunDlgContext& context)
    : QDialog(nullptr),
      driverDevice_(context.channel),
      settings_(context.settings),
      recentFiles_(context.recentFiles),
      ownPrompter_(context.prompter == nullptr ? std::make_unique<DesktopPrompter>(this) : nullptr),
      prompter_(context.prompter == nullptr ? *ownPrompter_ : *context.prompter),
      fileToOpen_(context.fileToOpen),
      ownTray_(context.tray == nullptr
                   ? std::make_unique<SystemTrayIcon>(appIcon(), QStringLiteral("Kestrun"))
                   : nullptr),
      tray_(context.tray == nullptr ? *ownTray_ : *context.tray),
      webAddress_(context.webAddress),
      alertImage_(drawAlertImage()),
      ruleModel_(std::make_unique<RuleListModel>(rules_)),
      ownAlerts_(context.alerts == nullptr ? std::make_unique<QueuedAlerts>() : nullptr),
      monitor_(context.alerts == nullptr ? *ownAlerts_ : *context.alerts) {
    driverDevice_.open();
    if (ownAlerts_) {
        connect(ownAlerts_.get(), &QueuedAlerts::alertReady, this, &CKestrunDlg::showDesktopAlert);
    }
    initDialog();
}

CKestrunDlg::~CKestrunDlg() {
    std::string error;
    if (!teardownWindow(&error)) std::fprintf(stderr, "kestrun: %s\n", error.c_str());
    if (trayIconShown_) {
        tray_.remove();
        trayIconShown_ = false;
    }
    // The list goes before the model it shows.
    delete ruleList_;
    ruleList_ = nullptr;
    driverDevice_.close();
    // The monitor, a later member, is destroyed first and stops its threads.
}

void CKestrunDlg::initDialog() {
    setWindowTitle(QStringLiteral("Kestrun"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(dialogFont());
    setWindowIcon(appIcon());

    const settings::Preferences stored = settings::readPreferences(settings_);
    notifyIncomingTranslation_ = stored.notifyIncomingTranslation;
    notifyOutgoingTranslation_ = stored.notifyOutgoingTranslation;
    notifyReflection_ = stored.notifyReflection;
    if (isVersion61Server()) {
        notifyIncomingTranslation_ = notifyOutgoingTranslation_ = notifyReflection_ = false;
    }
    minimizeOnSysTray_ = stored.minimizeOnSysTray ? 1 : 0;
    trayIconShown_ = false;

    fileButton_ = new QPushButton(QStringLiteral("File"), this);
    actionButton_ = new QPushButton(QStringLiteral("Action"), this);
    notificationButton_ = new QPushButton(QStringLiteral("Notification"), this);
    helpButton_ = new QPushButton(QStringLiteral("Help"), this);
    helpButton_->setIcon(style()->standardIcon(QStyle::SP_MessageBoxQuestion));
    ruleList_ = new CRuleListCtrl(this);
    ruleList_->setModel(ruleModel_.get());
    trayCheckBox_ = new QCheckBox(QStringLiteral("Minimize on system tray"), this);
    applyButton_ = new QPushButton(QStringLiteral("Apply"), this);
    applyButton_->setIcon(style()->standardIcon(QStyle::SP_DialogApplyButton));

    buildMenus();
    buildTrayMenu();
    refreshRecentFilesMenu();

    placeControls();

    // Enter and Esc do nothing anywhere in the window: no button is a
    // default one, and the keys are swallowed before a control sees them.
    for (QPushButton* b :
         {fileButton_, actionButton_, notificationButton_, helpButton_, applyButton_}) {
        b->setAutoDefault(false);
        b->setDefault(false);
        b->installEventFilter(this);
    }
    trayCheckBox_->installEventFilter(this);
    ruleList_->installEventFilter(this);
    ruleList_->viewport()->installEventFilter(this);

    connect(applyButton_, &QPushButton::clicked, this, &CKestrunDlg::apply);
    connect(ruleList_, &CRuleListCtrl::cellClicked, this, &CKestrunDlg::onCellClicked);
    connect(ruleList_, &CRuleListCtrl::insertPressed, this, &CKestrunDlg::newRule);
    connect(ruleList_, &CRuleListCtrl::deletePressed, this, &CKestrunDlg::deleteSelectedRule);
    connect(ruleList_, &CRuleListCtrl::rowDoubleClicked, this, &CKestrunDlg::editSelectedRule);
    connect(ruleList_, &CRuleListCtrl::contextMenuAt, this, &CKestrunDlg::showRuleContextMenu);
    connect(&tray_, &TrayIcon::activated, this, [this](TrayClick click) {
        if (click == TrayClick::DoubleClick) {
            restoreFromTray();
        } else if (click == TrayClick::Context) {
            showTrayMenu(QCursor::pos());
        }
    });
    // F1 is the application's Help command.
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, [this] { runCommand(command::kHelp); });

    trayCheckBox_->setChecked(minimizeOnSysTray_ != 0);

    if (fileToOpen_) loadRuleFile(*fileToOpen_);
    ruleList_->setFocus();
}

void CKestrunDlg::buildMenus() {
    const auto add = [this](QMenu* menu, const QString& text, int id,
                            QStyle::StandardPixmap icon = QStyle::SP_CustomBase) {
        QAction* action = menu->addAction(text);
        action->setData(id);
        if (icon != QStyle::SP_CustomBase) action->setIcon(style()->standardIcon(icon));
        connect(action, &QAction::triggered, this, [this, id] { runCommand(id); });
        return action;
    };

    fileMenu_ = new QMenu(QStringLiteral("File"), this);
    add(fileMenu_, QStringLiteral("Open..."), command::kFileOpen, QStyle::SP_DialogOpenButton);
    recentMenu_ = fileMenu_->addMenu(QStringLiteral("Recent Files"));
    recentMenu_->setEnabled(false);
    add(fileMenu_, QStringLiteral("Save As..."), command::kFileSaveAs, QStyle::SP_DialogSaveButton);
    add(fileMenu_, QStringLiteral("Exit"), command::kFileExit);

    actionMenu_ = new QMenu(QStringLiteral("Action"), this);
    add(actionMenu_, QStringLiteral("Edit"), command::kActionEdit,
        QStyle::SP_FileDialogDetailedView);
    add(actionMenu_, QStringLiteral("New"), command::kActionNew, QStyle::SP_FileIcon);
    add(actionMenu_, QStringLiteral("Delete"), command::kActionDelete,
        QStyle::SP_DialogDiscardButton);

    notificationMenu_ = new QMenu(QStringLiteral("Notifications"), this);
    const std::pair<const char*, int> notifications[] = {
        {"Incoming translation", command::kNotifyIncoming},
        {"Outgoing translation", command::kNotifyOutgoing},
        {"Reflection", command::kNotifyReflection}};
    const bool flags[] = {notifyIncomingTranslation_, notifyOutgoingTranslation_,
                          notifyReflection_};
    for (int i = 0; i < 3; ++i) {
        QAction* action = add(notificationMenu_, QString::fromLatin1(notifications[i].first),
                              notifications[i].second);
        action->setCheckable(true);
        action->setChecked(flags[i]);
        action->setEnabled(!isVersion61Server());
    }

    helpMenu_ = new QMenu(QStringLiteral("Help"), this);
    add(helpMenu_, QStringLiteral("Help Topics"), command::kHelpTopics);
    add(helpMenu_, QStringLiteral("Online Help..."), command::kOnlineHelp);
    add(helpMenu_, QStringLiteral("Check for Updates..."), command::kCheckForUpdates);
    add(helpMenu_, QStringLiteral("About"), command::kAbout);

    // The menu buttons never keep the keyboard focus: it stays with the window.
    for (QPushButton* b : {fileButton_, actionButton_, notificationButton_, helpButton_}) {
        b->setFocusPolicy(Qt::NoFocus);
    }
    fileButton_->setMenu(fileMenu_);
    actionButton_->setMenu(actionMenu_);
    notificationButton_->setMenu(notificationMenu_);
    helpButton_->setMenu(helpMenu_);
}

void CKestrunDlg::placeControls() {
    const DialogUnits du(font());
    fileButton_->setGeometry(du.rect(7, 7, 50, 14));
    actionButton_->setGeometry(du.rect(58, 7, 50, 14));
    notificationButton_->setGeometry(du.rect(108, 7, 63, 14));
    helpButton_->setGeometry(du.rect(325, 7, 50, 14));
    ruleList_->setGeometry(du.rect(7, 26, 368, 109));
    // The box is as wide as its text needs, so the text is never cut off.
    QRect box = du.rect(7, 138, 92, 10);
    box.setWidth(std::max(box.width(), trayCheckBox_->sizeHint().width()));
    trayCheckBox_->setGeometry(box);
    applyButton_->setGeometry(du.rect(325, 137, 50, 14));
    setFixedSize(du.size(382, 158));
}

QPushButton* CKestrunDlg::button(int controlId) const {
    switch (controlId) {
        case control::kFileButton:
            return fileButton_;
        case control::kActionButton:
            return actionButton_;
        case control::kNotificationButton:
            return notificationButton_;
        case control::kHelpButton:
            return helpButton_;
        case control::kApplyButton:
            return applyButton_;
        default:
            return nullptr;
    }
}

QAction* CKestrunDlg::menuAction(int commandId) const {
    for (QMenu* menu :
         {fileMenu_, recentMenu_, actionMenu_, notificationMenu_, helpMenu_, trayMenu_}) {
        for (QAction* action : menu->actions()) {
            if (action->data().isValid() && action->data().toInt() == commandId) return action;
        }
    }
    return nullptr;
}

settings::Preferences CKestrunDlg::preferences() const {
    return {notifyIncomingTranslation_, notifyOutgoingTranslation_, notifyReflection_,
            trayCheckBox_->isChecked()};
}

void CKestrunDlg::runCommand(int id) {
    if (id >= command::kRecentFile1 && id <= command::kRecentFile4) {
        openRecentFile(id - command::kRecentFile1);
        return;
    }
    switch (id) {
        case command::kFileOpen:
            if (const std::optional<QString> path = prompter_.chooseFileToOpen())
                loadRuleFile(*path);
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
        default:
            break;
    }
}

void CKestrunDlg::flipNotification(int commandId) {
    bool* flag = commandId == command::kNotifyIncoming   ? &notifyIncomingTranslation_
                 : commandId == command::kNotifyOutgoing ? &notifyOutgoingTranslation_
                                                         : &notifyReflection_;
    *flag = !*flag;
    if (QAction* action = menuAction(commandId)) action->setChecked(*flag);
}

bool CKestrunDlg::addRule(const rules::ForwardingRule* rule) {
    if (rule == nullptr) return false;
    ruleModel_->appendRule(*rule);
    rulesModified_ = true;
    return true;
}

void CKestrunDlg::showMessage(const FormattedMessage& message) { prompter_.show(message); }

bool CKestrunDlg::loadRuleFile(const QString& path) {
    rules::RuleSet loaded;
    const rules::LoadResult result = rules::loadRuleFile(path.toStdString(), loaded);
    if (const std::optional<Message> message = rules::messageFor(result)) showMessage(*message);
    if (result != rules::LoadResult::Ok) return false;
    ruleModel_->replaceAll(std::move(loaded));
    rulesModified_ = false;
    rememberFile(path);
    return true;
}

bool CKestrunDlg::writeRuleFile(const QString& path) {
    const rules::WriteResult result = rules::writeRuleFile(path.toStdString(), rules_);
    if (const std::optional<Message> message = rules::messageFor(result)) showMessage(*message);
    if (result != rules::WriteResult::Ok) return false;
    rulesModified_ = false;
    rememberFile(path);
    return true;
}

bool CKestrunDlg::saveRuleFileAs() {
    const std::optional<QString> path = prompter_.chooseFileToSave();
    return path && writeRuleFile(*path);
}

void CKestrunDlg::promptSaveChanges() {
    // The user leaves only by saving or by answering No.
    while (rulesModified_) {
        if (prompter_.show(messages::kSaveChanges) != Answer::Yes) return;
        saveRuleFileAs();
    }
}

void CKestrunDlg::openRecentFile(int index) {
    if (index < 0) return;
    const std::string path = recentFiles_.at(static_cast<std::size_t>(index));
    if (path.empty()) return;
    if (loadRuleFile(QString::fromStdString(path))) return;
    if (prompter_.show(messages::kRemoveFromRecentFiles) != Answer::Yes) return;
    if (recentFiles_.remove(static_cast<std::size_t>(index))) {
        settings_.writeRecentFiles(recentFiles_.entries());
        refreshRecentFilesMenu();
    }
}

void CKestrunDlg::rememberFile(const QString& path) {
    recentFiles_.add(path.toStdString());
    settings_.writeRecentFiles(recentFiles_.entries());
    recentMenu_->setEnabled(true);
    refreshRecentFilesMenu();
}

void CKestrunDlg::refreshRecentFilesMenu() {
    recentMenu_->clear();
    for (std::size_t place = 0; place < recentFiles_.size(); ++place) {
        const int id = command::kRecentFile1 + static_cast<int>(place);
        QAction* action = recentMenu_->addAction(
            recentEntryText(static_cast<int>(place), recentFiles_.at(place)));
        action->setData(id);
        connect(action, &QAction::triggered, this, [this, id] { runCommand(id); });
    }
    // Greyed until place 0 holds a path; once enabled it stays enabled.
    if (!recentFiles_.at(0).empty()) recentMenu_->setEnabled(true);
}

void CKestrunDlg::newRule() {
    const rules::ForwardingRule rule = rules::makeNewRule();
    addRule(&rule);
}

void CKestrunDlg::deleteSelectedRule() {
    const int mark = ruleList_->selectionMark();
    if (mark < 0) return;
    if (prompter_.show(messages::kDeleteSelectedRule) != Answer::Yes) return;
    const std::optional<std::uint32_t> id = ruleModel_->ruleIdAt(mark);
    if (!id || !ruleModel_->removeRuleById(*id)) return;
    ruleList_->viewport()->repaint();
    rulesModified_ = true;
}

void CKestrunDlg::editSelectedRule() {
    const int mark = ruleList_->selectionMark();
    if (mark < 0) return;
    const std::optional<std::uint32_t> id = ruleModel_->ruleIdAt(mark);
    if (!id) return;
    const std::optional<std::size_t> position = rules_.findById(*id);
    if (!position) return;

    CRulePropertiesDlg dialog(prompter_, this);
    dialog.workingRule = rules_[*position];
    dialog.propertyGrid.fillFromRule(&dialog.workingRule);
    if (dialog.exec() != QDialog::Accepted) return;

    const std::optional<std::uint32_t> sameId = ruleModel_->ruleIdAt(mark);
    if (!sameId) return;
    ruleModel_->replaceRuleById(*sameId, dialog.workingRule);
    ruleModel_->refreshRuleRow(mark);
    rulesModified_ = true;
}

void CKestrunDlg::toggleRowEnabled(int row) {
    // Switching a rule on or off alone does not count as a change.
    ruleModel_->toggleEnabledAt(row);
}

void CKestrunDlg::onCellClicked(int row, int column) {
    if (row < 0) return;  // the list has cleared its selection mark
    if (column == 0) {
        toggleRowEnabled(row);
    } else if (column == 7) {
        deleteSelectedRule();
    }
}

void CKestrunDlg::showRuleContextMenu(const QPoint& globalPos) {
    QMenu menu(this);
    const std::pair<const char*, int> items[] = {{"New", command::kContextNew},
                                                 {"Delete", command::kContextDelete},
                                                 {"Edit", command::kContextEdit}};
    for (const auto& [text, id] : items) {
        QAction* action = menu.addAction(QString::fromLatin1(text));
        action->setData(id);
    }
    if (QAction* chosen = menu.exec(globalPos)) runCommand(chosen->data().toInt());
}

void CKestrunDlg::apply() {
    const compiler::NotificationToggles toggles{notifyIncomingTranslation_,
                                                notifyOutgoingTranslation_, notifyReflection_};
    const driver::ApplyOutcome outcome =
        driver::applyRules(rules_, toggles, driverDevice_, monitor_);
    if (outcome.message) showMessage(*outcome.message);
}

void CKestrunDlg::exitProgram() {
    promptSaveChanges();
    if (trayIconShown_) {
        tray_.remove();
        trayIconShown_ = false;
    }
    std::string error;
    if (!teardownWindow(&error)) showMessage(messages::unableToSaveSettings(error));
    done(1);
}

void CKestrunDlg::buildTrayMenu() {
    trayMenu_ = new QMenu(this);
    const std::pair<const char*, int> items[] = {{"Open", command::kTrayOpen},
                                                 {nullptr, 0},
                                                 {"About", command::kTrayAbout},
                                                 {nullptr, 0},
                                                 {"Exit", command::kTrayExit}};
    for (const auto& [text, id] : items) {
        if (text == nullptr) {
            trayMenu_->addSeparator();
            continue;
        }
        QAction* action = trayMenu_->addAction(QString::fromLatin1(text));
        action->setData(id);
        connect(action, &QAction::triggered, this, [this, cid = id] { runCommand(cid); });
    }
}

void CKestrunDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
    // The box is read at the moment of the minimise. Without a tray on the
    // desktop the minimise stays an ordinary one, so the window can always
    // be found again.
    minimizeOnSysTray_ = trayCheckBox_->isChecked() ? 1 : 0;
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
    if (trayIconShown_) {
        trayIconShown_ = false;
        tray_.remove();
    }
}

void CKestrunDlg::showTrayMenu(const QPoint& globalPos) {
    trayMenu_->popup(globalPos);
    trayMenu_->raise();
    trayMenu_->activateWindow();
}

void CKestrunDlg::showAboutBox() {
    if (aboutBoxOpen_) return;
    CAboutDlg about(this);
    aboutBoxOpen_ = true;
    about.exec();
    aboutBoxOpen_ = false;
}

void CKestrunDlg::showHelpTopics() {
    const QString page = helpPagePath();
    if (page.isEmpty()) {
        showMessage(messages::kHelpNotInstalled);
        return;
    }
    if (!helpViewer_) helpViewer_ = new HelpViewer(this);
    helpViewer_->showPage(page);
    helpViewer_->show();
    helpViewer_->raise();
    helpViewer_->activateWindow();
}

void CKestrunDlg::openWebPage(const char* path) {
    const std::optional<QUrl> url = webPageUrl(webAddress_, path);
    if (!url) {
        showMessage(messages::invalidWebAddress(webAddress_.toStdString()));
        return;
    }
    if (!prompter_.openWebPage(*url)) showMessage(messages::kUnableToOpenWebPage);
}

void CKestrunDlg::showDesktopAlert(const QString& text) {
    const QScreen* where = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    if (where == nullptr) return;
    desktopAlerts_.show(alertImage_, text, where->availableGeometry());
}

void CKestrunDlg::keyPressEvent(QKeyEvent* event) {
    if (isEnterOrEscape(event)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool CKestrunDlg::eventFilter(QObject* watched, QEvent* event) {
    if (isEnterOrEscape(event)) return true;
    return QDialog::eventFilter(watched, event);
}

void CKestrunDlg::closeEvent(QCloseEvent* event) {
    // The close box and the window menu's Close run the exit sequence.
    event->ignore();
    exitProgram();
}

bool CKestrunDlg::teardownWindow(std::string* error) {
    if (tornDown_) return true;
    tornDown_ = true;
    minimizeOnSysTray_ = trayCheckBox_->isChecked() ? 1 : 0;
    settings::writePreferences(settings_, preferences());
    return settings_.sync(error);
}

}  // namespace kestrun::ui
