// CKestrunDlg: the main window. A fixed-size dialog, sized from its font and
// kept within the screen, that owns the rule set, the driver device and the
// translation monitor, shows the rules in the list,
// and offers every command through the four drop-down menu buttons "File",
// "Action", "Notification" and "Help", the "Apply" button and the list.
//
// The rules, the rule file, the modified mark and the recent files are the
// window's RuleDocument's: the window changes them only through it, and
// follows its signals. The title names the rule file last loaded or saved
// ("mixed.Kestrun[*] - Kestrun", "Kestrun[*]" before any), and shows the
// modified mark while the rules have unsaved changes.
//
// The device is opened off the user-interface thread, by the first Apply or
// the first count poll, and opened again by either when the driver was
// absent or restarted; an Apply without a driver says so. Apply's calls on
// the driver run on a thread of their own (ApplyWorker), and the window
// keeps painting and answering meanwhile. The preferences are read once
// when the window is set up and written once when it is torn down. Every
// message box goes through the window's Prompter.
//
// Minimised with "Minimize on system tray" ticked, the window hides itself
// into the tray icon, if the desktop has a tray; the icon's double click and
// its menu's "Open" bring it back, and so does the tray going away meanwhile. The monitor's alerts
// show as desktop alert pop-ups, handed over to the user-interface thread; the connections they
// report go, in the same way, to the connection log, which the Notification menu's "Connection
// Log..." shows in a window of its own.
//
// The window itself is in kestrun_dlg.cpp, its rule files in
// kestrun_files.cpp, what its commands do in kestrun_commands.cpp, its life
// in the tray in kestrun_tray.cpp. Its controls, menus and sizes are
// MainWindowLayout's, its keyboard MainWindowKeys's, its commands the named
// actions of WindowActions.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "driver/device_channel.h"
#include "driver/driver_device.h"
#include "notify/alert_sink.h"
#include "notify/translation_monitor.h"
#include "rules/rule_set.h"
#include "settings/preferences.h"
#include "settings/recent_files.h"
#include "ui/desktop_alert_wnd.h"
#include "ui/help.h"
#include "ui/main_window_layout.h"
#include "ui/opened_rule_file.h"
#include "ui/prompter.h"
#include "ui/queued_alerts.h"
#include "ui/rule_document.h"
#include "ui/tray_icon.h"

class QAction;
class QCheckBox;
class QMenu;
class QPushButton;

namespace kestrun::ui {

class ApplyWorker;
struct AppliedRules;
class CConnectionLogWnd;
class CountsPoller;
class ConnectionLogModel;
class CRuleListCtrl;
class HelpViewer;
class QueuedConnections;
class RuleListModel;
class WindowActions;

// What the window is given by the program around it. All of it must outlive
// the window.
struct KestrunDlgContext {
    driver::DeviceChannel& channel;
    settings::SettingsStore& settings;
    settings::RecentFiles& recentFiles;
    // Where the monitor's alerts go, called on the monitor's thread; the
    // window's own desktop alert pop-ups when null.
    notify::AlertSink* alerts = nullptr;
    // The window's own message boxes and file dialogs when null.
    Prompter* prompter = nullptr;
    // A rule file named on the command line, loaded when the window is set up.
    std::optional<QString> fileToOpen;
    // The notification-area icon; the desktop's own when null.
    TrayIcon* tray = nullptr;
    // The base address of the product's web pages.
    QString webAddress = QString::fromLatin1(kDefaultWebAddress);
};

class CKestrunDlg final : public QDialog {
    Q_OBJECT

  public:
    explicit CKestrunDlg(const KestrunDlgContext& context);
    ~CKestrunDlg() override;

    // Runs a command of the menus, the context menu or the tray by its id,
    // as triggering its named action does; any other id does nothing.
    void runCommand(int id);

    // The add-rule operation of the file reader and of New: a row at the end,
    // the rule appended, the set marked modified. False without a rule.
    bool addRule(const rules::ForwardingRule* rule);

    // Rule files. loadRuleFile replaces the rules only when the whole file
    // reads; both show their own messages (a file that is not a rule file,
    // or is cut short, says so). A save over the file last opened or saved
    // that another program changed since asks first (OpenedRuleFile); its
    // "Reopen" reads the file again in place of the save.
    bool loadRuleFile(const QString& path);
    SaveEnd writeRuleFile(const QString& path);
    SaveEnd saveRuleFileAs();
    // While the rules are modified, asks "Would you like to save the
    // changes?" with Yes, No and Cancel until they are saved or the answer
    // is No. False when cancelled, or when the save reopened the file from
    // disk in its place: the caller then changes nothing more.
    bool promptSaveChanges();
    // File > Open and Recent Files: the save question first; a cancel, a
    // cancelled dialog or a file that does not read leaves the rules and the
    // file shown as they were.
    void openRuleFile();
    void openRecentFile(int index);
    // A rule file handed over by a later start of Kestrun: the window comes
    // back (out of the tray, too) and opens it as File > Open would. While
    // a modal box or dialog is up, or a command runs, it waits for that to
    // end; a later hand-over replaces one that waits.
    void openHandedOverFile(const QString& path);
    // The file the title names: the last loaded or saved; empty before any.
    const QString& currentFile() const { return document_.currentFile(); }

    // The rule commands of the list. New selects the new rule and scrolls to
    // it. Edit and Delete act on the selected rule; with none selected, on
    // the current row (the one the list frames), as Space and Return do. A
    // click below the rows leaves neither.
    void newRule();
    void deleteSelectedRule();
    void editSelectedRule();
    void toggleRowEnabled(int row);

    // Apply: compiles, checks the driver, sends both programs and restarts
    // the monitor; every outcome is shown, rules that do not fit in a
    // program with the table and its limit. The compiling and the driver's
    // calls run off the user-interface thread on a copy of the rules and the
    // toggles; the monitor's start and the messages come back here, in the
    // order they always came. While a pass runs, and until its messages have
    // been shown, the Apply button is greyed and apply() does nothing; a file
    // handed over waits for it. A pass that ends after the exit sequence
    // starts nothing and shows nothing.
    void apply();
    bool applying() const { return applying_; }

    // The exit sequence: the save-changes prompt while the rules are
    // modified (a cancel ends the sequence there, the window as it was), the
    // tray icon taken away, the settings saved (a failure is shown), then the
    // window ends with 1.
    void exitProgram();

    // The tray: restoreFromTray shows the window normally and takes the icon
    // away (the tray menu's "Open"); the menu offers "Open", "About", "Exit".
    void restoreFromTray();
    void showTrayMenu(const QPoint& globalPos);
    bool trayIconShown() const { return trayIconShown_; }
    QMenu* trayMenu() const { return layout_->trayMenu; }

    // The About box, modal; does nothing while one is showing.
    void showAboutBox();
    bool aboutBoxOpen() const { return aboutBoxOpen_; }

    // Help Topics opens the bundled help page in the help viewer; the two web
    // pages open with the desktop's handler.
    void showHelpTopics();
    void openWebPage(const char* path);
    HelpViewer* helpViewer() const { return helpViewer_.data(); }

    // The connection log's window, non-modal, made at its first showing; its
    // close box only hides it.
    void showConnectionLog();
    CConnectionLogWnd* connectionLogWindow() const;
    // Every connection the monitor reported since the start, within its cap.
    ConnectionLogModel& connectionLog() const { return *connectionLog_; }

    // One desktop alert with the batch text, at the lower-right corner of
    // the screen's available area.
    void showDesktopAlert(const QString& text);
    const AlertStack& desktopAlerts() const { return desktopAlerts_; }

    bool rulesModified() const { return document_.modified(); }
    const rules::RuleSet& rules() const { return document_.rules(); }
    RuleDocument& document() { return document_; }
    settings::Preferences preferences() const;
    driver::DriverDevice& driverDevice() { return driverDevice_; }

    // The rule list's Connections column: while the window is shown, neither
    // minimised nor hidden in the tray, a timer asks the poller for the
    // driver's counts once a second, off the user-interface thread, and each
    // answer goes to the list. refreshCounts is what the timer runs.
    void refreshCounts();
    CountsPoller& countsPoller() { return *countsPoller_; }

    // Sizes the window from its font: wide enough for every column of the
    // list, capped to available (the screen's available area when the window
    // is built; no cap when invalid), with the list taking what is left and
    // every button inside the window.
    void fitToArea(const QRect& available) { layout_->fitToArea(available); }

    // The controls, for the program around the window and for tests.
    CRuleListCtrl* ruleList() const { return layout_->ruleList; }
    RuleListModel* ruleModel() const { return ruleModel_.get(); }
    QPushButton* button(int controlId) const { return layout_->button(controlId); }
    QCheckBox* trayCheckBox() const { return layout_->trayCheckBox; }
    // The entry of one of the menus that carries this command id, or null.
    QAction* menuAction(int commandId) const;
    QMenu* recentFilesMenu() const { return layout_->recentMenu; }

  protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void initDialog();
    void onCellClicked(int row, int column);
    // The row Edit and Delete act on, or -1.
    int ruleRowToActOn() const;

    // The rule files (kestrun_files.cpp): the title, the mark and the recent
    // files follow the document.
    void connectDocument();
    void showFileInTitle(const QString& path);
    void takeHandedOverFile();

    // The commands (kestrun_commands.cpp): the actions and the list's
    // requests connected to what they do.
    void connectCommands();
    void refreshRecentFilesMenu();
    void showRuleContextMenu(const QPoint& globalPos);
    // Flips one of the three notification toggles, and its tick with it.
    void flipNotification(bool& flag);

    // The tray (kestrun_tray.cpp).
    void connectTray();
    void hideIntoTray();
    void removeTrayIcon();
    // Writes the preferences once; false with the reason when the store
    // could not be saved.
    bool teardownWindow(std::string* error);
    void showMessage(const FormattedMessage& message);
    // The end of an Apply, on the user-interface thread.
    void finishApply(const AppliedRules& applied);

    driver::DriverDevice driverDevice_;
    bool aboutBoxOpen_ = false;
    bool notifyIncomingTranslation_ = false;
    bool notifyOutgoingTranslation_ = false;
    bool notifyReflection_ = false;
    int minimizeOnSysTray_ = 0;
    bool trayIconShown_ = false;

    settings::SettingsStore& settings_;
    std::unique_ptr<Prompter> ownPrompter_;
    Prompter& prompter_;
    std::optional<QString> fileToOpen_;
    bool tornDown_ = false;
    // The rules and their file; before the model that shows them.
    RuleDocument document_;
    // A hand-over that waits, and whether a retry is due.
    std::optional<QString> handedOverFile_;
    bool handOverRetryDue_ = false;
    // Commands running, nested ones counted, an Apply that runs among them.
    int commandsRunning_ = 0;
    bool applying_ = false;
    std::unique_ptr<TrayIcon> ownTray_;
    TrayIcon& tray_;
    QString webAddress_;
    QImage alertImage_;
    AlertStack desktopAlerts_;
    QPointer<HelpViewer> helpViewer_;

    std::unique_ptr<RuleListModel> ruleModel_;
    // The controls and menus, children of the window.
    std::unique_ptr<MainWindowLayout> layout_;
    // A child of the window.
    WindowActions* actions_ = nullptr;
    // Stopped first of all in the destructor, before the device closes.
    std::unique_ptr<CountsPoller> countsPoller_;
    // Likewise: its pass ends, and its outcome is dropped.
    std::unique_ptr<ApplyWorker> applyWorker_;
    // The pop-ups' hand-over from the monitor's thread; before the monitor,
    // which is destroyed first and stops calling it.
    std::unique_ptr<QueuedAlerts> ownAlerts_;
    // The log and its hand-over from the monitor's thread, likewise before
    // the monitor; the window over the log goes before the log.
    std::unique_ptr<ConnectionLogModel> connectionLog_;
    std::unique_ptr<QueuedConnections> queuedConnections_;
    QPointer<CConnectionLogWnd> connectionLogWnd_;
    // What the monitor says when the driver goes away and comes back, as
    // alerts; before the monitor likewise.
    AlertPresence presence_;
    notify::TranslationMonitor monitor_;
};

}  // namespace kestrun::ui
