// The window's file and Apply flows as a new user meets them: nothing fails
// silently and no edit is lost. Apply with more rules than a program holds,
// the save question before Open and Recent Files, its Cancel everywhere,
// files that do not read, a file handed over by a second start, the new
// rule's row and the title.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "rules/rule_file.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"
#include "ui/about_dlg.h"
#include "ui/command_ids.h"
#include "ui/rule_list_ctrl.h"
#include "ui/rule_list_model.h"
#include "ui/window_fixture.h"

namespace kestrun::ui {
namespace {

using kestrun::testing::rule;
using kestrun::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Compared with the prompter's text by equality, so a change of even one character in the window's
// wording fails the tests that use it.
constexpr const char* kSaveQuestion = "Would you like to save the changes?";

// The prompter stands in for the user. Answers and paths are put in its queues before a command
// runs, because the command asks its questions and acts on them before it returns. The tests then
// read back what was shown. openWithAnUnsavedChange() sets the starting state and the snapshot in
// `before`; expectNothingLost() compares the window with both.
class WindowFiles : public kestrun::testing::FileWindowFixture {
  protected:
    // Writes past the rule encoder, so a test can make files that the encoder would not produce.
    // The stream is a temporary and closes at the end of the statement, so the bytes are on disk
    // before the window opens the file. An empty vector leaves an empty file.
    void writeBytes(const QString& path, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(path.toStdString(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    // `count` switched-on rules of one protocol, ids from 1.
    static rules::RuleSet manyRules(int count, bool tcp) {
        rules::RuleSet set;
        for (int i = 0; i < count; ++i) {
            // Ports run from 1000 to 60999 and then start again, which keeps them inside 16 bits:
            // rule 60000 (counted from 0) is back at port 1000. Large sets therefore repeat ports,
            // but their ids stay unique.
            const auto port = static_cast<std::uint16_t>(1000 + i % 60000);
            set.append(rule({.tcp = tcp,
                             .first = port,
                             .last = port,
                             .to = 80,
                             .id = static_cast<std::uint32_t>(i + 1)}));
        }
        return set;
    }

    // One TCP and one UDP rule, so a file made from it carries both protocols.
    static rules::RuleSet twoRules() {
        rules::RuleSet set;
        set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
        set.append(rule({.tcp = false, .first = 53, .last = 53, .to = 5353, .id = 2}));
        return set;
    }

    // The window with a.Kestrun (two rules) loaded and one unsaved new rule;
    // b.Kestrun, an empty rule file, is in the recent files behind it.
    void openWithAnUnsavedChange() {
        // The loading order matters: b goes first and a second, so a is the current file and tops
        // the recent files, with b at the second place. Tests reach b as kRecentFile1 + 1.
        writeFile(pathIn("a.Kestrun"), twoRules());
        writeFile(pathIn("b.Kestrun"), rules::RuleSet{});
        open();
        ASSERT_TRUE(window->loadRuleFile(pathIn("b.Kestrun")));
        ASSERT_TRUE(window->loadRuleFile(pathIn("a.Kestrun")));
        window->newRule();
        ASSERT_TRUE(window->rulesModified());
        // Taken after newRule(), so the snapshot holds three rules: the two from the file and the
        // unsaved one.
        before = window->rules();
    }

    // What the title bar shows: the title with the modified mark filled in.
    QString shownTitle() const { return window->windowHandle()->title(); }

    // Only meaningful after openWithAnUnsavedChange(), as it expects that helper's file name, its
    // snapshot and the star in the title.
    void expectNothingLost() {
        EXPECT_TRUE(window->rulesModified());
        EXPECT_EQ(window->rules(), before);
        EXPECT_EQ(window->currentFile(), pathIn("a.Kestrun"));
        EXPECT_EQ(shownTitle(), QStringLiteral("a.Kestrun* - Kestrun"));
    }

    // The rules as they stood with the unsaved change, filled by openWithAnUnsavedChange(). Tests
    // that do not call it must not compare with this.
    rules::RuleSet before;
};

// --- 1. Apply with more switched-on rules than a program holds ---------------

struct TooManyCase {
    const char* name;
    int tcpRules;
    int udpRules;
    bool alertsOn;
    std::string message;
};

// GoogleTest finds this by argument type and prints the case's name in its output in place of the
// struct's raw bytes.
void PrintTo(const TooManyCase& c, std::ostream* os) { *os << c.name; }

class ApplyTooMany : public WindowFiles, public ::testing::WithParamInterface<TooManyCase> {};

TEST_P(ApplyTooMany, SaysWhichTableIsTooFullAndItsLimit) {
    rules::RuleSet set = manyRules(GetParam().tcpRules, true);
    for (const rules::ForwardingRule& r : manyRules(GetParam().udpRules, false)) {
        rules::ForwardingRule udp = r;
        udp.ruleId += static_cast<std::uint32_t>(GetParam().tcpRules);
        set.append(udp);
    }
    writeFile(pathIn("many.Kestrun"), set);
    open(pathIn("many.Kestrun"));
    if (!GetParam().alertsOn) {
        for (int id :
             {command::kNotifyIncoming, command::kNotifyOutgoing, command::kNotifyReflection}) {
            window->runCommand(id);
        }
    }
    ASSERT_EQ(window->preferences().notifyReflection, GetParam().alertsOn);

    // No driver answers: the rules are refused before the driver is asked.
    clickApply();
    ASSERT_EQ(prompter.shown.size(), 1u) << "one message, and not the device's";
    EXPECT_EQ(prompter.shown[0].text, GetParam().message);
    EXPECT_EQ(prompter.shown[0].kind, MessageKind::Error);
    EXPECT_EQ(window->rules(), set);
}

std::string tooManyTcp(int count) {
    return "Unable to apply: too many switched-on TCP rules: " + std::to_string(count) +
           " (at most 193 with no alert on, 77 with all three).";
}

INSTANTIATE_TEST_SUITE_P(
    Tables, ApplyTooMany,
    ::testing::Values(TooManyCase{"Tcp80AllAlerts", 80, 0, true, tooManyTcp(80)},
                      TooManyCase{"Tcp194NoAlerts", 194, 0, false, tooManyTcp(194)},
                      TooManyCase{"Udp250", 3, 250, true,
                                  "Unable to apply: too many switched-on UDP rules: 250 (at most "
                                  "249)."},
                      TooManyCase{"HundredThousand", 100000, 0, true, tooManyTcp(100000)}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// --- 2. and 3. The save question before Open and Recent Files, and its Cancel --

TEST_F(WindowFiles, OpenAsksToSaveFirstAndThenOpens) {
    openWithAnUnsavedChange();
    prompter.answers = {Answer::No};
    prompter.openPaths = {pathIn("b.Kestrun")};
    window->runCommand(command::kFileOpen);
    EXPECT_THAT(prompter.texts(), ElementsAre(kSaveQuestion));
    EXPECT_EQ(prompter.openDialogs, 1);
    // b.Kestrun is empty, so a size of zero shows that its rules replaced the three in the window.
    EXPECT_EQ(window->rules().size(), 0u);
    EXPECT_FALSE(window->rulesModified());
    EXPECT_EQ(window->currentFile(), pathIn("b.Kestrun"));
}

TEST_F(WindowFiles, OpenAnsweredYesSavesFirst) {
    openWithAnUnsavedChange();
    prompter.answers = {Answer::Yes};
    // Yes goes through the save dialog even though a.Kestrun is already the current file, so a
    // path has to be queued here.
    prompter.savePaths = {pathIn("saved.Kestrun")};
    prompter.openPaths = {pathIn("b.Kestrun")};
    window->runCommand(command::kFileOpen);
    EXPECT_THAT(prompter.texts(), ElementsAre(kSaveQuestion));
    rules::RuleSet saved;
    ASSERT_EQ(rules::loadRuleFile(pathIn("saved.Kestrun").toStdString(), saved),
              rules::LoadResult::Ok);
    // The saved file must hold all three rules, the new one included, before the window goes on to
    // the empty b.Kestrun.
    EXPECT_EQ(saved, before);
    EXPECT_EQ(window->rules().size(), 0u);
}

TEST_F(WindowFiles, ARecentFileAsksToSaveFirstAndThenOpens) {
    openWithAnUnsavedChange();
    prompter.answers = {Answer::No};
    window->runCommand(command::kRecentFile1 + 1);  // b.Kestrun
    EXPECT_THAT(prompter.texts(), ElementsAre(kSaveQuestion));
    EXPECT_EQ(window->rules().size(), 0u);
    EXPECT_EQ(window->currentFile(), pathIn("b.Kestrun"));
}

// A save at the question moves the recent files down; the entry chosen is
// still the one opened, and the one taken off the list when it is gone.
TEST_F(WindowFiles, ARecentFileChosenBeforeASaveIsStillTheOneOpened) {
    openWithAnUnsavedChange();
    std::filesystem::remove(pathIn("b.Kestrun").toStdString());
    prompter.answers = {Answer::Yes, Answer::Yes};
    prompter.savePaths = {pathIn("saved.Kestrun")};
    window->runCommand(command::kRecentFile1 + 1);  // b.Kestrun, then at place 2
    EXPECT_THAT(prompter.texts(), ElementsAre(kSaveQuestion,
                                              "Unable to open the file b.Kestrun!\nRemove from the "
                                              "most recently used list?"));
    EXPECT_THAT(recent->entries(), ElementsAre(pathIn("saved.Kestrun").toStdString(),
                                               pathIn("a.Kestrun").toStdString()));
    EXPECT_EQ(window->rules(), before);
}

TEST_F(WindowFiles, TheSaveQuestionOffersCancel) {
    openWithAnUnsavedChange();
    window->runCommand(command::kFileExit);
    // The prompter keeps the questions that offered Cancel in a list of their own, which is what
    // tells this one from a plain Yes or No question.
    ASSERT_EQ(prompter.askedWithCancel.size(), 1u);
    EXPECT_EQ(prompter.askedWithCancel[0].text, kSaveQuestion);
}

// Every way the question comes up goes back to the window on Cancel, with the
// rules, the file and the title as they were.
TEST_F(WindowFiles, CancelAtTheSaveQuestionLosesNothing) {
    struct Way {
        const char* name;
        std::function<void(CKestrunDlg&)> take;
    };
    // Each entry starts one route to the question. They are held as std::function because the last
    // one captures the fixture to build its path, so it cannot be a plain function pointer.
    const Way ways[] = {
        {"File > Exit", [](CKestrunDlg& w) { w.runCommand(command::kFileExit); }},
        {"close box", [](CKestrunDlg& w) { w.close(); }},
        {"File > Open", [](CKestrunDlg& w) { w.runCommand(command::kFileOpen); }},
        {"Recent Files", [](CKestrunDlg& w) { w.runCommand(command::kRecentFile1 + 1); }},
        {"a second start's file",
         [this](CKestrunDlg& w) { w.openHandedOverFile(pathIn("b.Kestrun")); }}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        openWithAnUnsavedChange();
        bool finished = false;
        QObject::connect(window.get(), &QDialog::finished, [&] { finished = true; });
        // The prompter outlives each turn's window, so its record and its dialog count are reset.
        // A path to b.Kestrun is queued although no dialog should appear: if Cancel were ignored,
        // File > Open would load b and the checks below would fail.
        prompter.shown.clear();
        prompter.answers = {Answer::Cancel};
        prompter.openPaths = {pathIn("b.Kestrun")};
        prompter.openDialogs = 0;
        way.take(*window);
        EXPECT_THAT(prompter.texts(), ElementsAre(kSaveQuestion));
        EXPECT_EQ(prompter.openDialogs, 0);
        EXPECT_FALSE(finished);
        EXPECT_TRUE(window->isVisible());
        expectNothingLost();
    }
}

TEST_F(WindowFiles, CancelAtTheTraysExitLeavesTheWindowInTheTray) {
    openWithAnUnsavedChange();
    window->trayCheckBox()->setChecked(true);
    window->showMinimized();
    // Minimising hides the window to the tray only as events are processed, so the test runs the
    // event loop until that has happened, for at most 10 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 10000));
    ASSERT_TRUE(tray.shown());
    bool finished = false;
    QObject::connect(window.get(), &QDialog::finished, [&] { finished = true; });
    prompter.answers = {Answer::Cancel};
    // Triggers the tray menu's own action, so its connection to the exit is tested as well.
    window->menuAction(command::kTrayExit)->trigger();
    EXPECT_THAT(prompter.texts(), ElementsAre(kSaveQuestion));
    EXPECT_FALSE(finished);
    EXPECT_TRUE(tray.shown());
    EXPECT_TRUE(window->trayIconShown());
    EXPECT_TRUE(window->rulesModified());
    EXPECT_EQ(window->rules(), before);
}

// Yes with the save dialog cancelled asks again; Cancel then ends the exit.
TEST_F(WindowFiles, CancelAfterACancelledSaveDialogStillGoesBack) {
    openWithAnUnsavedChange();
    prompter.answers = {Answer::Yes, Answer::Cancel};
    // An empty optional stands for a save dialog closed without a file. The exit must not take it
    // for a finished save, or the unsaved rule would be lost.
    prompter.savePaths = {std::nullopt};
    window->runCommand(command::kFileExit);
    EXPECT_THAT(prompter.texts(), ElementsAre(kSaveQuestion, kSaveQuestion));
    EXPECT_EQ(prompter.saveDialogs, 1);
    EXPECT_TRUE(window->isVisible());
    expectNothingLost();
}

// --- 4. Files that do not read -----------------------------------------------

struct BadFileCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

// A valid file of one rule without its last 5 bytes. The header stays whole and still announces
// one rule, so the reader fails in the record and not at the file type check.
std::vector<std::uint8_t> cutShort() {
    rules::RuleSet set;
    set.append(rule({.first = 1, .last = 1, .to = 2, .id = 7}));
    std::vector<std::uint8_t> bytes = rules::encodeRuleFile(set);
    bytes.resize(bytes.size() - 5);
    return bytes;
}

// An empty rule file whose four count bytes are all 0xFF, which reads as 4294967295 in either byte
// order. That is over the limit of 10000000, and the count has to be refused by itself: no records
// follow, so reading on would give the cut-short message.
std::vector<std::uint8_t> claimingTooMany() {
    std::vector<std::uint8_t> bytes = rules::encodeRuleFile(rules::RuleSet{});
    std::fill_n(bytes.begin() + rules::rule_file_layout::kCountOffset, 4, 0xFF);
    return bytes;
}

class OpenBadFile : public WindowFiles, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(OpenBadFile, SaysWhatIsWrongAndKeepsTheRules) {
    openWithAnUnsavedChange();
    writeBytes(pathIn("bad.Kestrun"), GetParam().bytes);
    prompter.answers = {Answer::No};
    prompter.openPaths = {pathIn("bad.Kestrun")};
    window->runCommand(command::kFileOpen);
    // The first message is the save question and the second is the read error. No gives up the
    // unsaved rule, yet expectNothingLost() still wants it: the old rules may go only once the new
    // file has been read in full.
    ASSERT_EQ(prompter.shown.size(), 2u);
    EXPECT_EQ(prompter.shown[1].text, GetParam().message);
    EXPECT_EQ(prompter.shown[1].kind, MessageKind::Error);
    expectNothingLost();
    EXPECT_EQ(recent->size(), 2u) << "a file that did not read is not a recent file";
}

INSTANTIATE_TEST_SUITE_P(
    Files, OpenBadFile,
    ::testing::Values(
        BadFileCase{"NotARuleFile",
                    {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 'e', 'x', 'i', 't'},
                    "Unable to read the rule file bad.Kestrun!\nNot a Kestrun rule file."},
        BadFileCase{
            "Empty", {}, "Unable to read the rule file bad.Kestrun!\nNot a Kestrun rule file."},
        BadFileCase{
            "CutShort", cutShort(),
            "Unable to read the rule file bad.Kestrun!\nThe file ends inside a rule record."},
        BadFileCase{"ClaimsTooManyRules", claimingTooMany(),
                    "Unable to read the rule file bad.Kestrun!\nThe file holds more rules than "
                    "Kestrun reads "
                    "(at most 10000000)."}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// --- 5. A file handed over by a second start ---------------------------------

TEST_F(WindowFiles, AHandedOverFileBringsTheWindowBackAndOpensAfterTheQuestion) {
    openWithAnUnsavedChange();
    window->trayCheckBox()->setChecked(true);
    window->showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 10000));
    prompter.answers = {Answer::No};
    // The window starts hidden in the tray here, so this call has to show it again and take the
    // tray icon away as well as open the file.
    window->openHandedOverFile(pathIn("b.Kestrun"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(tray.shown());
    EXPECT_THAT(prompter.texts(), ElementsAre(kSaveQuestion));
    EXPECT_EQ(window->rules().size(), 0u);
    EXPECT_EQ(window->currentFile(), pathIn("b.Kestrun"));
}

// While a modal box is up the file waits, and opens once the box has closed.
TEST_F(WindowFiles, AHandedOverFileWaitsForAModalBox) {
    writeFile(pathIn("a.Kestrun"), twoRules());
    open();
    // Starts at a value the window cannot have here, so the check for 0 fails if the timer's
    // function never gets as far as reading the size.
    std::size_t rulesWhileTheBoxShowed = 99;
    // Queued before the About command because that call does not return until the box closes. The
    // function runs inside the box's own event loop, hands the file over there, and closes the box
    // to let the test go on.
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(
            QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 10000));
        window->openHandedOverFile(pathIn("a.Kestrun"));
        // Gives a load that did not wait for the box the time to happen, so that the size read
        // next would show it.
        QTest::qWait(300);
        rulesWhileTheBoxShowed = window->rules().size();
        QApplication::activeModalWidget()->close();
    });
    window->runCommand(command::kAbout);
    EXPECT_EQ(rulesWhileTheBoxShowed, 0u);
    // The waiting file is opened from the event loop after the box has gone, so it may not be
    // loaded yet when runCommand() returns.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->rules().size() == 2; }, 10000));
    EXPECT_EQ(window->currentFile(), pathIn("a.Kestrun"));
}

// --- 6. The new rule's row and the title -----------------------------------------

TEST_F(WindowFiles, InsertSelectsTheNewRuleAndScrollsToIt) {
    writeFile(pathIn("forty.Kestrun"), manyRules(40, true));
    open(pathIn("forty.Kestrun"));
    CRuleListCtrl* list = window->ruleList();
    // Starting at the top puts the end of a 40-rule list out of sight, so the list has to scroll
    // for the new row to be seen. Rows count from 0, which makes the new one row 40 of 41.
    list->scrollToTop();
    ASSERT_EQ(list->verticalScrollBar()->value(), 0);
    QTest::keyClick(list, Qt::Key_Insert);
    ASSERT_EQ(window->ruleModel()->rowCount(), 41);
    EXPECT_EQ(list->selectionMark(), 40);
    const QModelIndexList selected = list->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].row(), 40);
    // Both rectangles are in viewport coordinates. contains() wants the whole cell inside, so a
    // row cut off at the lower edge fails.
    const QRect row = list->visualRect(window->ruleModel()->index(40, 1));
    EXPECT_TRUE(list->viewport()->rect().contains(row)) << "the new row is in sight";

    // Edit and Delete now work on it.
    prompter.answers = {Answer::Yes};
    window->runCommand(command::kActionDelete);
    EXPECT_EQ(window->ruleModel()->rowCount(), 40);
}

TEST_F(WindowFiles, TheTitleNamesTheFileAndMarksUnsavedChanges) {
    writeFile(pathIn("mixed.Kestrun"), twoRules());
    open();
    // windowTitle() gives the text as it was set, with Qt's "[*]" placeholder still in it. The
    // native window's title has the placeholder replaced: by a star when the window is modified,
    // by nothing when it is not.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Kestrun[*]"));
    EXPECT_EQ(shownTitle(), QStringLiteral("Kestrun"));
    window->newRule();
    EXPECT_TRUE(window->isWindowModified());
    EXPECT_EQ(shownTitle(), QStringLiteral("Kestrun*"));

    prompter.answers = {Answer::No};
    prompter.openPaths = {pathIn("mixed.Kestrun")};
    window->runCommand(command::kFileOpen);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("mixed.Kestrun[*] - Kestrun"));
    EXPECT_FALSE(window->isWindowModified());
    EXPECT_EQ(shownTitle(), QStringLiteral("mixed.Kestrun - Kestrun"));
    // Switching a rule on or off alone is not a change.
    window->toggleRowEnabled(0);
    EXPECT_EQ(shownTitle(), QStringLiteral("mixed.Kestrun - Kestrun"));

    window->newRule();
    EXPECT_EQ(shownTitle(), QStringLiteral("mixed.Kestrun* - Kestrun"));

    // Qt takes a single "[*]" in a title as the place of the modified mark and a doubled one as
    // literal text. A file name that holds it must be doubled to show whole. The missing star also
    // proves that Save As cleared the modified state.
    prompter.savePaths = {pathIn("odd [*] name.Kestrun")};
    window->runCommand(command::kFileSaveAs);
    EXPECT_EQ(shownTitle(), QStringLiteral("odd [*] name.Kestrun - Kestrun"));
    EXPECT_EQ(window->currentFile(), pathIn("odd [*] name.Kestrun"));

    // A file that does not read changes neither the title nor the file.
    EXPECT_FALSE(window->loadRuleFile(pathIn("missing.Kestrun")));
    EXPECT_EQ(shownTitle(), QStringLiteral("odd [*] name.Kestrun - Kestrun"));
}

// A file given at the start must leave the same title and unmodified state as one opened from the
// menu.
TEST_F(WindowFiles, AFileNamedAtStartIsInTheTitle) {
    writeFile(pathIn("mixed.Kestrun"), twoRules());
    open(pathIn("mixed.Kestrun"));
    EXPECT_EQ(shownTitle(), QStringLiteral("mixed.Kestrun - Kestrun"));
    EXPECT_FALSE(window->isWindowModified());
}

}  // namespace
}  // namespace kestrun::ui
