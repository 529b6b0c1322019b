#include "ui/prompter.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>

namespace kestrun::ui {

namespace {

const QString kFilter = QStringLiteral("Kestrun Files (*.Kestrun);;All Files (*.*)");

QMessageBox::Icon iconOf(MessageKind kind) {
    switch (kind) {
        case MessageKind::Error:
            return QMessageBox::Critical;
        case MessageKind::Warning:
            return QMessageBox::Warning;
        case MessageKind::Confirmation:
            return QMessageBox::Question;
        case MessageKind::Information:
            return QMessageBox::Information;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

Answer DesktopPrompter::show(const FormattedMessage& message) {
    const bool question = message.kind == MessageKind::Confirmation;
    QMessageBox box(iconOf(message.kind), QString::fromUtf8(captionOf(message.kind).data()),
                    QString::fromStdString(message.text),
                    question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, owner_);
    if (question) box.setEscapeButton(QMessageBox::No);
    const int result = box.exec();
    if (!question) return Answer::Ok;
    return result == QMessageBox::Yes ? Answer::Yes : Answer::No;
}

std::optional<QString> DesktopPrompter::chooseFileToOpen() {
    return chooseRuleFile(QFileDialog::AcceptOpen);
}

std::optional<QString> DesktopPrompter::chooseFileToSave() {
    // The save dialog asks before an existing file is replaced.
    return chooseRuleFile(QFileDialog::AcceptSave);
}

bool DesktopPrompter::openWebPage(const QUrl& url) { return QDesktopServices::openUrl(url); }

std::optional<QString> DesktopPrompter::chooseRuleFile(int acceptMode) {
    QFileDialog dialog(owner_);
    const bool open = acceptMode == QFileDialog::AcceptOpen;
    dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog.setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog.setNameFilter(kFilter);
    dialog.setDefaultSuffix(QStringLiteral("Kestrun"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().front();
}

}  // namespace kestrun::ui
