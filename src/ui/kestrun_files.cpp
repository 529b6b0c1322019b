// The main window's rule files: loading and saving them, the save-changes
// question, File > Open, the recent files, a file handed over by a later
// start, and the title that names the file.
#include <QApplication>
#include <QFileInfo>
#include <QMenu>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "common/messages.h"
#include "rules/rule_file.h"
#include "ui/desktop_messages.h"
#include "ui/kestrun_dlg.h"
#include "ui/rule_list_model.h"

namespace kestrun::ui {

namespace {

// How often a hand-over that waits for a modal box to close looks again.
constexpr int kHandOverRetryMs = 200;

// The name the messages give a file.
std::string fileNameOf(const QString& path) { return QFileInfo(path).fileName().toStdString(); }

}  // namespace

void CKestrunDlg::connectDocument() {
    connect(&document_, &RuleDocument::fileChanged, this, &CKestrunDlg::showFileInTitle);
    connect(&document_, &RuleDocument::modifiedChanged, this, &QWidget::setWindowModified);
    connect(&document_, &RuleDocument::recentFilesChanged, this, [this] {
        settings_.writeRecentFiles(document_.recentFiles().entries());
        refreshRecentFilesMenu();
    });
}

bool CKestrunDlg::loadRuleFile(const QString& path) {
    const rules::LoadResult result = document_.open(path);
    if (const std::optional<FormattedMessage> message =
            rules::messageFor(result, fileNameOf(path))) {
        showMessage(*message);
    }
    return result == rules::LoadResult::Ok;
}

SaveEnd CKestrunDlg::writeRuleFile(const QString& path) {
    const SaveEnd end = document_.save(path);
    if (end == SaveEnd::Reopened) return loadRuleFile(path) ? end : SaveEnd::NotSaved;
    if (end == SaveEnd::Saved && document_.rules().hasAddresses()) {
        showMessage(messages::kRuleFileNeedsTargetAddresses);
    } else if (end == SaveEnd::Saved && document_.rules().hasOptions()) {
        showMessage(messages::kRuleFileNeedsRuleOptions);
    }
    return end;
}

SaveEnd CKestrunDlg::saveRuleFileAs() {
    const std::optional<QString> path = prompter_.chooseFileToSave(document_.currentFile());
    return path ? writeRuleFile(*path) : SaveEnd::NotSaved;
}

bool CKestrunDlg::promptSaveChanges() {
    // The user goes on only by saving or by answering No; Cancel, Esc and
    // the box's close button go back with nothing changed.
    while (document_.modified()) {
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
    const std::string path = document_.recentFiles().at(static_cast<std::size_t>(index));
    if (path.empty()) return;
    if (!promptSaveChanges()) return;
    // One question, naming the file: what went wrong with it, and whether
    // to take it off the list.
    const QString file = QString::fromStdString(path);
    const rules::LoadResult result = document_.open(file);
    if (result == rules::LoadResult::Ok) return;
    const std::string name = fileNameOf(file);
    const FormattedMessage problem =
        result == rules::LoadResult::OpenFailed
            ? messages::unableToOpenFile(name)
            : rules::messageFor(result, name).value_or(messages::unableToOpenFile(name));
    if (prompter_.show(messages::removeFromRecentFiles(problem)) != Answer::Yes) return;
    // A save at the question may have moved the entry: it is looked up by
    // its path.
    document_.removeRecentFile(path);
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

void CKestrunDlg::showFileInTitle(const QString& path) {
    // "[*]" is the title's place for the modified mark; one in the file's
    // name is doubled so that it shows as it is.
    QString name = QFileInfo(path).fileName();
    name.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
    setWindowTitle(name.isEmpty() ? QStringLiteral("Kestrun[*]")
                                  : name + QStringLiteral("[*] - Kestrun"));
}

}  // namespace kestrun::ui
