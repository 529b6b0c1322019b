#include "ui/kestrun_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSizePolicy>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/messages.h"
#include "driver/apply.h"
#include "rules/rule_file.h"
#include "rules/rule_text.h"
#include "ui/about_dlg.h"
#include "ui/apply_worker.h"
#include "ui/command_ids.h"
#include "ui/connection_log_model.h"
#include "ui/connection_log_wnd.h"
#include "ui/counts_poller.h"
#include "ui/desktop_messages.h"
#include "ui/dialog_units.h"
#include "ui/kestrun_icons.h"
#include "ui/queued_alerts.h"
#include "ui/queued_connections.h"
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

bool isEnter(const QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// How often a hand-over that waits for a modal box to close looks again.
constexpr int kHandOverRetryMs = 200;

// How often the rule list's connection counts are asked for.
constexpr int kCountsRefreshMs = 1000;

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
      connectionLog_(std::make_unique<ConnectionLogModel>()),
      queuedConnections_(std::make_unique<QueuedConnections>()),
      presence_(context.alerts == nullptr ? *ownAlerts_ : *context.alerts),
      monitor_(context.alerts == nullptr ? *ownAlerts_ : *context.alerts) {
    // Not opened here: the open waits on the driver's answer. Apply and the
    // count poller open a closed device, each on its own thread.
    countsPoller_ = std::make_unique<CountsPoller>(driverDevice_);
    connect(countsPoller_.get(), &CountsPoller::countsReady, this,
            [this](const ConnectionCounts& counts) {
                ruleModel_->setCounts(counts.ports, counts.advice);
            });
    applyWorker_ = std::make_unique<ApplyWorker>(driverDevice_);
    connect(applyWorker_.get(), &ApplyWorker::finished, this, &CKestrunDlg::finishApply);
    if (ownAlerts_) {
        connect(ownAlerts_.get(), &QueuedAlerts::alertReady, this, &CKestrunDlg::showDesktopAlert);
    }
    connect(queuedConnections_.get(), &QueuedConnections::windowReady, this,
            [this](const ConnectionWindow& window) {
                connectionLog_->addWindow(window.connections, window.missed);
            });
    monitor_.setConnectionSink(queuedConnections_.get());
    monitor_.setPresenceSink(&presence_);
    initDialog();
}

CKestrunDlg::~CKestrunDlg() {
    // Their threads call on the device; they end before anything else goes.
    // A running Apply is waited for (each call on the driver is bounded).
    countsPoller_->stop();
    applyWorker_.reset();
    std::string error;
    if (!teardownWindow(&error)) std::fprintf(stderr, "kestrun: %s\n", error.c_str());
    removeTrayIcon();
    // The list goes before the model it shows.
    delete ruleList_;
    ruleList_ = nullptr;
    delete connectionLogWnd_.data();
    driverDevice_.close();
    // The monitor, a later member, is destroyed first and stops its threads.
}

void CKestrunDlg::initDialog() {
    setCurrentFile(QString());
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(dialogFont());
    setWindowIcon(appIcon());

    const settings::Preferences stored = settings::readPreferences(settings_);
    notifyIncomingTranslation_ = stored.notifyIncomingTranslation;
    notifyOutgoingTranslation_ = stored.notifyOutgoingTranslation;
    notifyReflection_ = stored.notifyReflection;
    minimizeOnSysTray_ = stored.minimizeOnSysTray ? 1 : 0;
    trayIconShown_ = false;

    fileButton_ = new QPushButton(QStringLiteral("&File"), this);
    actionButton_ = new QPushButton(QStringLiteral("&Action"), this);
    notificationButton_ = new QPushButton(QStringLiteral("&Notification"), this);
    helpButton_ = new QPushButton(QStringLiteral("&Help"), this);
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
    connect(ruleList_, &CRuleListCtrl::togglePressed, this, &CKestrunDlg::toggleRowEnabled);
    connect(ruleList_, &CRuleListCtrl::editPressed, this, &CKestrunDlg::editSelectedRule);
    connect(ruleList_, &CRuleListCtrl::rowDoubleClicked, this, &CKestrunDlg::editSelectedRule);
    connect(ruleList_, &CRuleListCtrl::contextMenuAt, this, &CKestrunDlg::showRuleContextMenu);
    connectTray();
    // F1 is the application's Help command.
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, [this] { runCommand(command::kHelp); });
    // F10, and Alt pressed and let go alone, open the first menu.
    auto* menus = new QShortcut(QKeySequence(Qt::Key_F10), this);
    connect(menus, &QShortcut::activated, this, &CKestrunDlg::openFirstMenu);

    trayCheckBox_->setChecked(minimizeOnSysTray_ != 0);

    // The counts, at most once a second; a tick while the poller still asks
    // makes one more answer after it, never a queue of them.
    auto* countsTimer = new QTimer(this);
    countsTimer->setInterval(kCountsRefreshMs);
    connect(countsTimer, &QTimer::timeout, this, &CKestrunDlg::refreshCounts);
    countsTimer->start();

    if (fileToOpen_) loadRuleFile(*fileToOpen_);
    ruleList_->setFocus();
}

void CKestrunDlg::refreshCounts() {
    if (isVisible() && !isMinimized()) countsPoller_->request();
}

void CKestrunDlg::placeControls() {
    const QScreen* where = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    fitToArea(where != nullptr ? where->availableGeometry() : QRect());
}

void CKestrunDlg::fitToArea(const QRect& available) {
    const DialogUnits du(font());
    // As wide as the list's columns need, and never narrower than the
    // layout's own 382 units; within the area, the list takes what is left.
    int columns = 0;
    for (int column = 0; column < ruleModel_->columnCount(); ++column) {
        columns += ruleList_->columnWidth(column);
    }
    const int listWanted = columns + 2 * ruleList_->frameWidth() +
                           style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, ruleList_);
    QSize size(std::max(du.x(382), listWanted + du.x(14)), du.y(158));
    if (available.isValid()) size = size.boundedTo(available.size());
    const int width = size.width();
    const int height = size.height();

    // The menu buttons stand apart as a layout would space them.
    int spacing = style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, this);
    if (spacing < 0) {
        spacing = style()->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton,
                                         Qt::Horizontal, nullptr, this);
    }
    if (spacing < 0) spacing = du.x(4);
    QRect menuButton = du.rect(7, 7, 0, 14);
    const std::pair<QPushButton*, int> menuButtons[] = {
        {fileButton_, 50}, {actionButton_, 50}, {notificationButton_, 63}};
    for (const auto& [menuBtn, units] : menuButtons) {
        menuButton.setWidth(std::max(du.x(units), menuBtn->sizeHint().width()));
        menuBtn->setGeometry(menuButton);
        menuButton.moveLeft(menuButton.right() + 1 + spacing);
    }
    // Help and Apply keep to the right edge, the box and Apply to the bottom.
    const QRect rightButton = du.rect(325, 7, 50, 14);
    const int right = width - du.x(7);
    helpButton_->setGeometry(right - rightButton.width(), rightButton.top(), rightButton.width(),
                             rightButton.height());
    const int bottom = height - du.y(7);
    applyButton_->setGeometry(right - rightButton.width(), bottom - du.y(14), rightButton.width(),
                              du.y(14));
    const int listTop = du.y(26);
    ruleList_->setGeometry(du.x(7), listTop, right - du.x(7),
                           std::max(0, bottom - du.y(16) - listTop));
    // The box is as wide as its text needs, so the text is never cut off.
    QRect box = du.rect(7, 0, 92, 10);
    box.moveTop(bottom - du.y(13));
    box.setWidth(std::max(box.width(), trayCheckBox_->sizeHint().width()));
    trayCheckBox_->setGeometry(box);
    setFixedSize(size);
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

settings::Preferences CKestrunDlg::preferences() const {
    return {notifyIncomingTranslation_, notifyOutgoingTranslation_, notifyReflection_,
            trayCheckBox_->isChecked()};
}

bool CKestrunDlg::addRule(const rules::ForwardingRule* rule) {
    if (rule == nullptr) return false;
    ruleModel_->appendRule(*rule);
    setRulesModified(true);
    return true;
}

void CKestrunDlg::setRulesModified(bool modified) {
    rulesModified_ = modified;
    setWindowModified(modified);
}

void CKestrunDlg::setCurrentFile(const QString& path) {
    currentFile_ = path;
    // "[*]" is the title's place for the modified mark; one in the file's
    // name is doubled so that it shows as it is.
    QString name = QFileInfo(path).fileName();
    name.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
    setWindowTitle(name.isEmpty() ? QStringLiteral("Kestrun[*]")
                                  : name + QStringLiteral("[*] - Kestrun"));
}

void CKestrunDlg::showMessage(const FormattedMessage& message) { prompter_.show(message); }

bool CKestrunDlg::loadRuleFile(const QString& path) {
    rules::RuleSet loaded;
    std::vector<std::uint8_t> bytes;
    const rules::LoadResult result = rules::loadRuleFile(path.toStdString(), loaded, bytes);
    if (const std::optional<FormattedMessage> message = rules::messageFor(result)) {
        showMessage(*message);
    }
    if (result != rules::LoadResult::Ok) return false;
    openedFile_.remember(path, std::move(bytes));
    ruleModel_->replaceAll(std::move(loaded));
    setRulesModified(false);
    setCurrentFile(path);
    rememberFile(path);
    return true;
}

SaveEnd CKestrunDlg::writeRuleFile(const QString& path) {
    const SaveEnd end = openedFile_.save(path, rules_);
    if (end == SaveEnd::Reopened) return loadRuleFile(path) ? end : SaveEnd::NotSaved;
    if (end != SaveEnd::Saved) return end;
    if (rules_.hasAddresses()) showMessage(messages::kRuleFileNeedsTargetAddresses);
    setRulesModified(false);
    setCurrentFile(path);
    rememberFile(path);
    return end;
}

SaveEnd CKestrunDlg::saveRuleFileAs() {
    const std::optional<QString> path = prompter_.chooseFileToSave();
    return path ? writeRuleFile(*path) : SaveEnd::NotSaved;
}

bool CKestrunDlg::promptSaveChanges() {
    // The user goes on only by saving or by answering No; Cancel, Esc and
    // the box's close button go back with nothing changed.
    while (rulesModified_) {
        switch (prompter_.askYesNoCancel(messages::kSaveChanges)) {
            case Answer::Yes:
                // A save that reopened the file in its place ends here, the
                // disk's rules shown, as the user chose.
                if (saveRuleFileAs() == SaveEnd::Reopened) return false;
                break;
            case Answer::No:
                return true;
            default:
                return false;
        }
    }
    return true;
}

void CKestrunDlg::openRuleFile() {
    if (!promptSaveChanges()) return;
    if (const std::optional<QString> path = prompter_.chooseFileToOpen()) loadRuleFile(*path);
}

void CKestrunDlg::openRecentFile(int index) {
    if (index < 0) return;
    const std::string path = recentFiles_.at(static_cast<std::size_t>(index));
    if (path.empty()) return;
    if (!promptSaveChanges()) return;
    if (loadRuleFile(QString::fromStdString(path))) return;
    if (prompter_.show(messages::kRemoveFromRecentFiles) != Answer::Yes) return;
    // A save at the question may have moved the entry: it is found again.
    const std::vector<std::string>& entries = recentFiles_.entries();
    const auto place = std::find(entries.begin(), entries.end(), path);
    if (place == entries.end()) return;
    if (recentFiles_.remove(static_cast<std::size_t>(place - entries.begin()))) {
        settings_.writeRecentFiles(recentFiles_.entries());
        refreshRecentFilesMenu();
    }
}

void CKestrunDlg::openHandedOverFile(const QString& path) {
    handedOverFile_ = path;
    takeHandedOverFile();
}

void CKestrunDlg::takeHandedOverFile() {
    if (!handedOverFile_ || tornDown_) return;
    // Not in the middle of a command, a question or the rule editor: the
    // rules they work on stay theirs until they end.
    if (commandsRunning_ > 0 || QApplication::activeModalWidget() != nullptr) {
        if (!handOverRetryDue_) {
            handOverRetryDue_ = true;
            QTimer::singleShot(kHandOverRetryMs, this, [this] {
                handOverRetryDue_ = false;
                takeHandedOverFile();
            });
        }
        return;
    }
    const QString path = *std::exchange(handedOverFile_, std::nullopt);
    ++commandsRunning_;
    restoreFromTray();
    if (promptSaveChanges()) loadRuleFile(path);
    --commandsRunning_;
}

void CKestrunDlg::rememberFile(const QString& path) {
    recentFiles_.add(path.toStdString());
    settings_.writeRecentFiles(recentFiles_.entries());
    recentMenu_->setEnabled(true);
    refreshRecentFilesMenu();
}

void CKestrunDlg::newRule() {
    const rules::ForwardingRule rule = rules::makeNewRule(rules_);
    if (!addRule(&rule)) return;
    const int row = ruleModel_->rowCount() - 1;
    ruleList_->setSelectionMark(row);
    ruleList_->scrollTo(ruleModel_->index(row, 0));
}

void CKestrunDlg::deleteSelectedRule() {
    const int mark = ruleList_->selectionMark();
    if (mark < 0) return;
    if (prompter_.show(messages::kDeleteSelectedRule) != Answer::Yes) return;
    if (!ruleModel_->removeRuleAt(mark)) return;
    ruleList_->viewport()->repaint();
    setRulesModified(true);
}

void CKestrunDlg::editSelectedRule() {
    const int mark = ruleList_->selectionMark();
    if (mark < 0) return;
    if (!ruleModel_->ruleIdAt(mark)) return;

    CRulePropertiesDlg dialog(prompter_, this);
    dialog.workingRule = rules_[static_cast<std::size_t>(mark)];
    dialog.workingAddress = rules_.addressAt(static_cast<std::size_t>(mark));
    dialog.propertyGrid.fillFromRule(&dialog.workingRule, dialog.workingAddress);
    if (dialog.exec() != QDialog::Accepted) return;

    if (!ruleModel_->replaceRuleAt(mark, dialog.workingRule, dialog.workingAddress)) return;
    ruleModel_->refreshRuleRow(mark);
    setRulesModified(true);
}

void CKestrunDlg::toggleRowEnabled(int row) {
    // Switching a rule on or off alone does not count as a change.
    ruleModel_->toggleEnabledAt(row);
}

void CKestrunDlg::onCellClicked(int row, int column) {
    if (row < 0) return;  // the list has cleared its selection mark
    const auto clicked = static_cast<rules::RuleColumn>(column);
    if (clicked == rules::RuleColumn::Enabled) {
        toggleRowEnabled(row);
    } else if (clicked == rules::RuleColumn::Delete) {
        deleteSelectedRule();
    }
}

void CKestrunDlg::apply() {
    if (applying_) return;
    const compiler::NotificationToggles toggles{notifyIncomingTranslation_,
                                                notifyOutgoingTranslation_, notifyReflection_};
    if (!applyWorker_->start(rules_, toggles)) return;
    applying_ = true;
    ++commandsRunning_;
    applyButton_->setEnabled(false);
}

void CKestrunDlg::finishApply(const AppliedRules& applied) {
    // The monitor starts here, on its controlling thread, after every call
    // of the pass, as driver::applyRules starts it.
    if (!tornDown_) {
        driver::ApplyOutcome outcome = applied.outcome;
        driver::startMonitor(applied.rules, driverDevice_, monitor_, outcome);
        if (outcome.message) showMessage(*outcome.message);
        if (outcome.firewallMessage) showMessage(*outcome.firewallMessage);
        if (outcome.monitorMessage) showMessage(*outcome.monitorMessage);
    }
    applyButton_->setEnabled(true);
    --commandsRunning_;
    applying_ = false;
}

void CKestrunDlg::exitProgram() {
    if (!promptSaveChanges()) return;
    removeTrayIcon();
    std::string error;
    if (!teardownWindow(&error)) showMessage(messages::unableToSaveSettings(error));
    done(1);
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

void CKestrunDlg::showConnectionLog() {
    if (!connectionLogWnd_) {
        connectionLogWnd_ = new CConnectionLogWnd(*connectionLog_, prompter_, this);
    }
    connectionLogWnd_->show();
    connectionLogWnd_->raise();
    connectionLogWnd_->activateWindow();
}

CConnectionLogWnd* CKestrunDlg::connectionLogWindow() const { return connectionLogWnd_.data(); }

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
    followAltKey(event);
    if (isEnterOrEscape(event)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CKestrunDlg::keyReleaseEvent(QKeyEvent* event) {
    followAltKey(event);
    QDialog::keyReleaseEvent(event);
}

bool CKestrunDlg::eventFilter(QObject* watched, QEvent* event) {
    // Enter on the list edits its current rule.
    if (isEnterOrEscape(event) && !(watched == ruleList_ && isEnter(event))) return true;
    followAltKey(event);
    return QDialog::eventFilter(watched, event);
}

void CKestrunDlg::followAltKey(const QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress: {
            const auto* key = static_cast<const QKeyEvent*>(event);
            // Alt's own press carries the Alt modifier on some desktops only.
            altAlone_ = key->key() == Qt::Key_Alt && (key->modifiers() & ~Qt::AltModifier) == 0;
            break;
        }
        case QEvent::ShortcutOverride:
            // A key pressed with Alt, such as a button's shortcut letter.
            if (static_cast<const QKeyEvent*>(event)->key() != Qt::Key_Alt) altAlone_ = false;
            break;
        case QEvent::KeyRelease: {
            const auto* key = static_cast<const QKeyEvent*>(event);
            if (key->key() == Qt::Key_Alt && std::exchange(altAlone_, false)) {
                QMetaObject::invokeMethod(this, &CKestrunDlg::openFirstMenu, Qt::QueuedConnection);
            }
            break;
        }
        case QEvent::MouseButtonPress:
        case QEvent::FocusOut:
            altAlone_ = false;
            break;
        default:
            break;
    }
}

void CKestrunDlg::openFirstMenu() { fileButton_->showMenu(); }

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
