#include "ui/kestrun_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QIcon>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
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
#include "ui/main_window_keys.h"
#include "ui/main_window_layout.h"
#include "ui/queued_alerts.h"
#include "ui/queued_connections.h"
#include "ui/rule_images.h"
#include "ui/rule_list_ctrl.h"
#include "ui/rule_list_model.h"
#include "ui/rule_properties_dlg.h"
#include "ui/window_actions.h"

namespace kestrun::ui {

namespace {

// How often the rule list's connection counts are asked for.
constexpr int kCountsRefreshMs = 1000;

}  // namespace

CKestrunDlg::CKestrunDlg(const KestrunDlgContext& context)
    : QDialog(nullptr),
      driverDevice_(context.channel),
      settings_(context.settings),
      ownPrompter_(context.prompter == nullptr ? std::make_unique<DesktopPrompter>(this) : nullptr),
      prompter_(context.prompter == nullptr ? *ownPrompter_ : *context.prompter),
      fileToOpen_(context.fileToOpen),
      document_(context.recentFiles, prompter_),
      ownTray_(context.tray == nullptr
                   ? std::make_unique<SystemTrayIcon>(appIcon(), QStringLiteral("Kestrun"))
                   : nullptr),
      tray_(context.tray == nullptr ? *ownTray_ : *context.tray),
      webAddress_(context.webAddress),
      alertImage_(drawAlertImage()),
      ruleModel_(std::make_unique<RuleListModel>(document_)),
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
    delete layout_->ruleList;
    layout_->ruleList = nullptr;
    delete connectionLogWnd_.data();
    driverDevice_.close();
    // The monitor, a later member, is destroyed first and stops its threads.
}

void CKestrunDlg::initDialog() {
    showFileInTitle(QString());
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

    layout_ = std::make_unique<MainWindowLayout>(*this, *ruleModel_);
    actions_ = new WindowActions(*style(), this);
    actions_->notifyIncoming->setChecked(notifyIncomingTranslation_);
    actions_->notifyOutgoing->setChecked(notifyOutgoingTranslation_);
    actions_->notifyReflection->setChecked(notifyReflection_);
    layout_->buildMenus(*actions_);
    refreshRecentFilesMenu();
    connectDocument();

    layout_->fitToScreen();

    new MainWindowKeys(*this, *layout_, *actions_->help);
    connect(layout_->applyButton, &QPushButton::clicked, this, &CKestrunDlg::apply);
    connectCommands();
    connectTray();

    layout_->trayCheckBox->setChecked(minimizeOnSysTray_ != 0);

    // The counts, at most once a second; a tick while the poller still asks
    // makes one more answer after it, never a queue of them.
    auto* countsTimer = new QTimer(this);
    countsTimer->setInterval(kCountsRefreshMs);
    connect(countsTimer, &QTimer::timeout, this, &CKestrunDlg::refreshCounts);
    countsTimer->start();

    if (fileToOpen_) loadRuleFile(*fileToOpen_);
    layout_->ruleList->setFocus();
}

void CKestrunDlg::refreshCounts() {
    if (isVisible() && !isMinimized()) countsPoller_->request();
}

settings::Preferences CKestrunDlg::preferences() const {
    return {notifyIncomingTranslation_, notifyOutgoingTranslation_, notifyReflection_,
            layout_->trayCheckBox->isChecked()};
}

bool CKestrunDlg::addRule(const rules::ForwardingRule* rule) {
    if (rule == nullptr) return false;
    document_.appendRule(*rule);
    return true;
}

void CKestrunDlg::showMessage(const FormattedMessage& message) { prompter_.show(message); }

void CKestrunDlg::newRule() {
    const rules::ForwardingRule rule = rules::makeNewRule(document_.rules());
    if (!addRule(&rule)) return;
    const int row = ruleModel_->rowCount() - 1;
    layout_->ruleList->setSelectionMark(row);
    layout_->ruleList->scrollTo(ruleModel_->index(row, 0));
}

int CKestrunDlg::ruleRowToActOn() const {
    const CRuleListCtrl* list = layout_->ruleList;
    if (list->selectionMark() >= 0) return list->selectionMark();
    const QModelIndex current = list->currentIndex();
    return current.isValid() ? current.row() : -1;
}

void CKestrunDlg::deleteSelectedRule() {
    const int mark = ruleRowToActOn();
    if (mark < 0) return;
    if (prompter_.show(messages::kDeleteSelectedRule) != Answer::Yes) return;
    document_.removeRuleAt(mark);
}

void CKestrunDlg::editSelectedRule() {
    const int mark = ruleRowToActOn();
    if (!document_.ruleIdAt(mark)) return;
    // The current row is selected for its edit, as Return selects it.
    if (layout_->ruleList->selectionMark() < 0) layout_->ruleList->setSelectionMark(mark);

    CRulePropertiesDlg dialog(prompter_, this);
    dialog.workingRule = document_.rules()[static_cast<std::size_t>(mark)];
    dialog.workingAddress = document_.rules().addressAt(static_cast<std::size_t>(mark));
    dialog.workingOptions = document_.rules().optionsAt(static_cast<std::size_t>(mark));
    dialog.propertyGrid.fillFromRule(&dialog.workingRule, dialog.workingAddress,
                                     dialog.workingOptions);
    if (dialog.exec() != QDialog::Accepted) return;

    document_.replaceRuleAt(mark, dialog.workingRule, dialog.workingAddress, dialog.workingOptions);
}

void CKestrunDlg::toggleRowEnabled(int row) {
    // Switching a rule on or off alone does not count as a change.
    document_.toggleEnabledAt(row);
}

void CKestrunDlg::onCellClicked(int row, int column) {
    if (row < 0) {
        // The list has cleared its selection mark; no row is current either,
        // so Edit and Delete have nothing to act on.
        layout_->ruleList->selectionModel()->clearCurrentIndex();
        return;
    }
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
    if (!applyWorker_->start(document_.rules(), toggles)) return;
    applying_ = true;
    ++commandsRunning_;
    layout_->applyButton->setEnabled(false);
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
    layout_->applyButton->setEnabled(true);
    --commandsRunning_;
    applying_ = false;
}

void CKestrunDlg::exitProgram() {
    // Asked before anything is taken down, so that Cancel leaves the window fully working.
    if (!promptSaveChanges()) return;
    removeTrayIcon();
    std::string error;
    // A failure to save the settings is reported but does not stop the exit.
    if (!teardownWindow(&error)) showMessage(messages::unableToSaveSettings(error));
    done(1);
}

void CKestrunDlg::showAboutBox() {
    // The tray menu can ask for the box while it is already open; the flag keeps it to one.
    if (aboutBoxOpen_) return;
    CAboutDlg about(this);
    aboutBoxOpen_ = true;
    about.exec();
    aboutBoxOpen_ = false;
}

void CKestrunDlg::showHelpTopics() {
    // Looked up at each call, so a help page that appears or goes while the program runs is
    // noticed.
    const QString page = helpPagePath();
    if (page.isEmpty()) {
        showMessage(messages::kHelpNotInstalled);
        return;
    }
    // The viewer is made at first use and kept for later calls, with the window as its parent.
    if (!helpViewer_) helpViewer_ = new HelpViewer(this);
    helpViewer_->showPage(page);
    helpViewer_->show();
    helpViewer_->raise();
    helpViewer_->activateWindow();
}

void CKestrunDlg::showConnectionLog() {
    if (!connectionLogWnd_) {
        // The log window shows the model that has been collecting since the start, so earlier
        // connections are there when it first opens.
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
    if (!prompter_.openWebPage(*url)) {
        showMessage(messages::unableToOpenWebPage(url->toString().toStdString()));
    }
}

void CKestrunDlg::showDesktopAlert(const QString& text) {
    const QScreen* where = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    // With no screen there is nowhere to place the alert, and it is dropped.
    if (where == nullptr) return;
    desktopAlerts_.show(alertImage_, text, where->availableGeometry());
}

void CKestrunDlg::closeEvent(QCloseEvent* event) {
    // The close box and the window menu's Close run the exit sequence.
    event->ignore();
    // If the user cancels at the save question, the ignored event leaves the window open;
    // otherwise done() hides it.
    exitProgram();
}

bool CKestrunDlg::teardownWindow(std::string* error) {
    if (tornDown_) return true;
    tornDown_ = true;
    minimizeOnSysTray_ = layout_->trayCheckBox->isChecked() ? 1 : 0;
    settings::writePreferences(settings_, preferences());
    return settings_.sync(error);
}

}  // namespace kestrun::ui
