/*
 * Turns messages into modal boxes and file dialogs, and reduces what the user does to an Answer or
 * an optional path. The three questions differ in the buttons, the escape button and the button
 * words they give to runBox, while both file choosers share chooseRuleFile and so its filter and
 * suffix. The boxes and dialogs block the caller in exec(), but events are still handled there, so
 * other code of the window can run before the answer is back.
 */
#include "ui/prompter.h"

#include <QAbstractButton>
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

// Any button without a case here reads as Ok, so a box given a new kind of button needs a case for
// it.
Answer answerOf(int button) {
    switch (button) {
        case QMessageBox::Yes:
            return Answer::Yes;
        case QMessageBox::No:
            return Answer::No;
        case QMessageBox::Cancel:
            return Answer::Cancel;
        default:
            return Answer::Ok;
    }
}

// Shows the box with these buttons, Yes and No named by choices when given.
// Esc and the close button press `escape`; a box that ends without a button
// (rejected) answers as `escape` too.
Answer runBox(QWidget* owner, const FormattedMessage& message, QMessageBox::StandardButtons buttons,
              QMessageBox::StandardButton escape, const Choices* choices = nullptr) {
    // fromUtf8 gets a bare pointer and reads up to the terminating null, so every caption must end
    // in one.
    QMessageBox box(iconOf(message.kind), QString::fromUtf8(captionOf(message.kind).data()),
                    QString::fromStdString(message.text), buttons, owner);
    box.setEscapeButton(escape);
    // Choices may only come with both Yes and No among the buttons, as button() returns null for
    // one the box lacks.
    if (choices != nullptr) {
        box.button(QMessageBox::Yes)->setText(choices->yes);
        box.button(QMessageBox::No)->setText(choices->no);
        box.setDefaultButton(escape);
    }
    const int result = box.exec();
    // A rejected box can end with 0, which is NoButton, and a result may also be no button of this
    // box. Both count as escape: 0 from a Yes, No and Cancel box becomes Answer::Cancel.
    const bool pressed =
        result != QMessageBox::NoButton && buttons.testFlag(QMessageBox::StandardButton(result));
    return answerOf(pressed ? result : escape);
}

}  // namespace

Answer DesktopPrompter::show(const FormattedMessage& message) {
    if (message.kind == MessageKind::Confirmation) {
        // No is the escape button, so closing the box is never taken as consent.
        return runBox(owner_, message, QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    }
    // The result is dropped because a box with a single OK button can only answer Ok.
    runBox(owner_, message, QMessageBox::Ok, QMessageBox::Ok);
    return Answer::Ok;
}

Answer DesktopPrompter::askYesNoCancel(const FormattedMessage& message) {
    return runBox(owner_, message, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                  QMessageBox::Cancel);
}

Answer DesktopPrompter::askChoice(const FormattedMessage& message, const Choices& choices) {
    return runBox(owner_, message, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                  QMessageBox::Cancel, &choices);
}

std::optional<QString> DesktopPrompter::chooseFileToOpen() {
    return chooseRuleFile(QFileDialog::AcceptOpen);
}

std::optional<QString> DesktopPrompter::chooseFileToSave(const QString& current) {
    // The save dialog asks before an existing file is replaced.
    return chooseRuleFile(QFileDialog::AcceptSave, current);
}

// True means that the address was handed over, not that the page was loaded.
bool DesktopPrompter::openWebPage(const QUrl& url) { return QDesktopServices::openUrl(url); }

std::optional<QString> DesktopPrompter::chooseRuleFile(int acceptMode, const QString& current) {
    QFileDialog dialog(owner_);
    // acceptMode carries a QFileDialog::AcceptMode as an int, which spares the header that
    // include; any value but AcceptOpen is treated as saving.
    const bool open = acceptMode == QFileDialog::AcceptOpen;
    dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog.setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog.setNameFilter(kFilter);
    // When saving, "office" becomes "office.Kestrun", while "office.txt" keeps its own suffix.
    dialog.setDefaultSuffix(QStringLiteral("Kestrun"));
    // The file's folder, and its name in the name box.
    if (!current.isEmpty()) dialog.selectFile(current);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    // Both file modes allow a single file only, so the first entry is the whole choice.
    return dialog.selectedFiles().front();
}

}  // namespace kestrun::ui
