// The window's questions and messages, through one small interface: the
// running program shows message boxes owned by the window; tests answer them.
#pragma once

#include <QString>
#include <QUrl>
#include <optional>

#include "common/messages.h"

class QWidget;

namespace kestrun::ui {

enum class Answer { Ok, Yes, No, Cancel };

// The words on the buttons of a question's two answers ("&Save Over").
struct Choices {
    QString yes;
    QString no;
};

class Prompter {
  public:
    virtual ~Prompter() = default;

    // Shows a message: caption and icon by its kind; a confirmation has Yes
    // and No, every other kind an OK button. A box closed without a choice
    // answers No (or Ok).
    virtual Answer show(const FormattedMessage& message) = 0;

    // Asks a confirmation that can be left without a choice: Yes, No and
    // Cancel. Esc and the box's close button answer Cancel.
    virtual Answer askYesNoCancel(const FormattedMessage& message) = 0;

    // Asks a question whose two answers are named on their buttons, yes's
    // (answering Yes) and no's (answering No), with Cancel beside them and
    // the default, so that Enter, Esc and the box's close button all answer
    // Cancel.
    virtual Answer askChoice(const FormattedMessage& message, const Choices& choices) = 0;

    // The file dialogs of rule files: a path, or nothing when cancelled. The
    // open dialog wants an existing file; the save dialog adds the ".Kestrun"
    // suffix to a name without one and asks before replacing a file. The
    // save dialog starts in current's folder with its name filled in; with
    // current empty, where the dialog starts by itself, with no name.
    virtual std::optional<QString> chooseFileToOpen() = 0;
    virtual std::optional<QString> chooseFileToSave(const QString& current) = 0;

    // Opens a web page with the desktop's default handler; false when none
    // would take it.
    virtual bool openWebPage(const QUrl& url) = 0;
};

// QMessageBox and QFileDialog, owned by a window.
class DesktopPrompter final : public Prompter {
  public:
    explicit DesktopPrompter(QWidget* owner) : owner_(owner) {}

    Answer show(const FormattedMessage& message) override;
    Answer askYesNoCancel(const FormattedMessage& message) override;
    Answer askChoice(const FormattedMessage& message, const Choices& choices) override;
    std::optional<QString> chooseFileToOpen() override;
    std::optional<QString> chooseFileToSave(const QString& current) override;
    bool openWebPage(const QUrl& url) override;

  private:
    std::optional<QString> chooseRuleFile(int acceptMode, const QString& current = QString());

    QWidget* owner_;
};

}  // namespace kestrun::ui
