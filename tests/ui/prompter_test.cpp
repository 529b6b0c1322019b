// The desktop prompter: the message boxes and file dialogs as the user sees
// them, answered by a timer while they run.

#include "ui/prompter.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "support/temp_dir.h"

namespace kestrun::ui {
namespace {

// Runs `act` on the modal widget that `run` opens.
template <typename Widget>
void whenShown(std::function<void(Widget*)> act) {
    // The zero timer only fires once an event loop runs, so a test calls whenShown before the
    // prompter call that blocks in its dialog, and `act` runs inside that call. `act` is copied
    // into the timer because whenShown has returned by then. A failed ASSERT leaves just this
    // lambda, not the test.
    QTimer::singleShot(0, [act] {
        auto* widget = qobject_cast<Widget*>(QApplication::activeModalWidget());
        ASSERT_NE(widget, nullptr);
        act(widget);
    });
}

// One box to show and one way to answer it: the first four fields are what the box must look like,
// `pressed` is the button clicked and `answer` is what show() must then return.
struct BoxCase {
    MessageKind kind;
    const char* caption;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton pressed;
    Answer answer;
};

// Confirmation stands in the table twice, because its box has two ways out: Yes must come back as
// Answer::Yes and No as Answer::No. The other kinds have Ok alone.
TEST(DesktopPrompter, MessageBoxesTakeCaptionIconAndButtonsFromTheirKind) {
    const BoxCase cases[] = {
        {MessageKind::Error, "Error", QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok,
         Answer::Ok},
        {MessageKind::Warning, "Warning", QMessageBox::Warning, QMessageBox::Ok, QMessageBox::Ok,
         Answer::Ok},
        {MessageKind::Information, "Information", QMessageBox::Information, QMessageBox::Ok,
         QMessageBox::Ok, Answer::Ok},
        {MessageKind::Confirmation, "Confirmation", QMessageBox::Question,
         QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, Answer::Yes},
        {MessageKind::Confirmation, "Confirmation", QMessageBox::Question,
         QMessageBox::Yes | QMessageBox::No, QMessageBox::No, Answer::No},
    };
    QWidget owner;
    DesktopPrompter prompter(&owner);
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.caption);
        // Capturing by reference holds here because show() below does not return until the box is
        // closed, so `c` and `owner` are still alive when the lambda runs. The click at the end is
        // what closes the box; the checks have to come before it.
        whenShown<QMessageBox>([&](QMessageBox* box) {
            EXPECT_EQ(box->windowTitle().toStdString(), c.caption);
            EXPECT_EQ(box->text().toStdString(), "Some words");
            EXPECT_EQ(box->icon(), c.icon);
            EXPECT_EQ(box->standardButtons(), c.buttons);
            EXPECT_EQ(box->parentWidget(), &owner);
            box->button(c.pressed)->click();
        });
        EXPECT_EQ(prompter.show({"Some words", c.kind}), c.answer);
    }
}

// reject() is what Esc does to a dialog. No button is clicked, so the answer has to come from how
// the prompter treats a box left that way: with only Yes and No on offer it must count as the
// refusal.
TEST(DesktopPrompter, AQuestionClosedWithEscapeIsNo) {
    DesktopPrompter prompter(nullptr);
    whenShown<QMessageBox>([](QMessageBox* box) { box->reject(); });
    EXPECT_EQ(prompter.show({"Sure?", MessageKind::Confirmation}), Answer::No);
}

TEST(DesktopPrompter, AQuestionWithCancelHasYesNoAndCancel) {
    QWidget owner;
    DesktopPrompter prompter(&owner);
    const std::pair<QMessageBox::StandardButton, Answer> presses[] = {
        {QMessageBox::Yes, Answer::Yes},
        {QMessageBox::No, Answer::No},
        {QMessageBox::Cancel, Answer::Cancel}};
    // One prompter serves all three passes, so an answer left over from the box before would show
    // up as a wrong result in the next one.
    for (const auto& [pressed, answer] : presses) {
        whenShown<QMessageBox>([&](QMessageBox* box) {
            EXPECT_EQ(box->windowTitle().toStdString(), "Confirmation");
            EXPECT_EQ(box->text().toStdString(), "Would you like to save the changes?");
            EXPECT_EQ(box->icon(), QMessageBox::Question);
            EXPECT_EQ(box->standardButtons(),
                      QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            EXPECT_EQ(box->parentWidget(), &owner);
            box->button(pressed)->click();
        });
        EXPECT_EQ(prompter.askYesNoCancel(messages::kSaveChanges), answer);
    }
}

// Esc, the box's close button (or the window manager's Alt+F4) and a box
// rejected otherwise all answer Cancel: the user goes back, nothing is lost.
TEST(DesktopPrompter, AQuestionWithCancelLeftWithoutAChoiceIsCancel) {
    // With no owner the box has no parent widget; the prompter must accept that and still open a
    // modal box that whenShown can find.
    DesktopPrompter prompter(nullptr);
    const std::pair<const char*, std::function<void(QMessageBox*)>> ways[] = {
        {"Esc", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }},
        {"close box", [](QMessageBox* box) { box->close(); }},
        {"rejected", [](QMessageBox* box) { box->reject(); }}};
    for (const auto& [name, leave] : ways) {
        SCOPED_TRACE(name);
        // `leave` is handed over as it is, since each entry already has the signature whenShown
        // expects. It must close the box, or askYesNoCancel would never return.
        whenShown<QMessageBox>(leave);
        EXPECT_EQ(prompter.askYesNoCancel(messages::kSaveChanges), Answer::Cancel);
    }
}

// A question with named answers: its buttons say what they do, Cancel is
// the default, and each button, Enter, Esc and the close box answer as
// they say.
TEST(DesktopPrompter, AQuestionWithNamedAnswersHasThemAndCancel) {
    QWidget owner;
    DesktopPrompter prompter(&owner);
    // The ampersands mark the keyboard shortcuts and are part of the button text, so the
    // comparison with choices.yes and choices.no below includes them.
    const Choices choices{QStringLiteral("&Save Over"), QStringLiteral("&Reopen")};
    const FormattedMessage question{"Which one?", MessageKind::Confirmation};
    const std::pair<const char*, std::function<void(QMessageBox*)>> ways[] = {
        {"Save Over", [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); }},
        {"Reopen", [](QMessageBox* box) { box->button(QMessageBox::No)->click(); }},
        {"Cancel", [](QMessageBox* box) { box->button(QMessageBox::Cancel)->click(); }},
        {"Enter", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); }},
        {"Esc", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }},
        {"close box", [](QMessageBox* box) { box->close(); }}};
    // Runs parallel to `ways`, index by index: entry 3 is Enter, which presses the default button
    // and so gives Cancel, not Yes. A way added above needs its answer at the same place here.
    const Answer answers[] = {Answer::Yes,    Answer::No,     Answer::Cancel,
                              Answer::Cancel, Answer::Cancel, Answer::Cancel};
    for (std::size_t i = 0; i < std::size(ways); ++i) {
        SCOPED_TRACE(ways[i].first);
        whenShown<QMessageBox>([&](QMessageBox* box) {
            EXPECT_EQ(box->windowTitle().toStdString(), "Confirmation");
            EXPECT_EQ(box->text().toStdString(), "Which one?");
            EXPECT_EQ(box->icon(), QMessageBox::Question);
            EXPECT_EQ(box->standardButtons(),
                      QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            // The two named answers keep the standard Yes and No roles and change only their text,
            // which is why they can be looked up by QMessageBox::Yes and QMessageBox::No and come
            // back as Answer::Yes and Answer::No.
            EXPECT_EQ(box->button(QMessageBox::Yes)->text(), choices.yes);
            EXPECT_EQ(box->button(QMessageBox::No)->text(), choices.no);
            // defaultButton() gives a QPushButton and button() a QAbstractButton; the cast brings
            // both to one pointer type for the comparison.
            EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()),
                      box->button(QMessageBox::Cancel));
            EXPECT_EQ(box->parentWidget(), &owner);
            ways[i].second(box);
        });
        EXPECT_EQ(prompter.askChoice(question, choices), answers[i]);
    }
}

TEST(DesktopPrompter, TheSaveDialogOffersRuleFilesAndAddsTheSuffix) {
    kestrun::testing::TempDir dir;
    const QString folder = QString::fromStdString(dir.path().string());
    DesktopPrompter prompter(nullptr);
    whenShown<QFileDialog>([&](QFileDialog* dialog) {
        EXPECT_EQ(dialog->nameFilters(), (QStringList{QStringLiteral("Kestrun Files (*.Kestrun)"),
                                                      QStringLiteral("All Files (*.*)")}));
        EXPECT_EQ(dialog->selectedNameFilter(), QStringLiteral("Kestrun Files (*.Kestrun)"));
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        // The option is a negative one: false means that the dialog does ask before an existing
        // file is replaced.
        EXPECT_FALSE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
        dialog->setDirectory(folder);
        // The name is given without a suffix on purpose. The path expected below ends in
        // /rules.Kestrun, so the dialog has to add it.
        dialog->selectFile(QStringLiteral("rules"));
        // accept() is protected in QFileDialog, so it is called by name through the meta-object,
        // which runs it at once in this thread.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    EXPECT_EQ(prompter.chooseFileToSave(QString()), folder + QStringLiteral("/rules.Kestrun"));

    // A second timer for a second dialog, since each whenShown answers one widget only. A
    // dismissed dialog gives nullopt, which keeps it apart from a chosen path.
    whenShown<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
    EXPECT_EQ(prompter.chooseFileToOpen(), std::nullopt);
}

TEST(DesktopPrompter, TheSaveDialogStartsAtTheCurrentFile) {
    kestrun::testing::TempDir dir;
    const QString folder = QString::fromStdString(dir.path().string());
    const QString current = folder + QStringLiteral("/mixed.Kestrun");
    DesktopPrompter prompter(nullptr);
    // Set by the callback and checked at the end, so that the test cannot pass with the
    // expectations inside the callback never having run.
    bool shown = false;
    whenShown<QFileDialog>([&](QFileDialog* dialog) {
        shown = true;
        EXPECT_EQ(dialog->directory().absolutePath(), folder);
        // The full path passed in must arrive split: its folder as the directory, the file as the
        // selection. The file is never created in the temporary folder, so accepting it raises no
        // question about overwriting.
        EXPECT_EQ(dialog->selectedFiles(), QStringList{current});
        QMetaObject::invokeMethod(dialog, "accept");
    });
    EXPECT_EQ(prompter.chooseFileToSave(current), current);
    EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace kestrun::ui
