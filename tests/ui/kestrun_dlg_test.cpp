// The main window, driven through its real widgets on the offscreen platform:
// the rule commands, files, recent files, preferences, Apply and the exit.

#include "ui/kestrun_dlg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include "common/le_bytes.h"
#include "compiler/program_request.h"
#include "driver/control_codes.h"
#include "rules/rule_file.h"
#include "rules/target_address.h"
#include "support/fake_channel.h"
#include "support/processes.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"
#include "ui/command_ids.h"
#include "ui/rule_list_ctrl.h"
#include "ui/rule_list_model.h"
#include "ui/rule_properties_ctrl.h"
#include "ui/rule_properties_dlg.h"
#include "ui/window_fixture.h"

namespace kestrun::ui {
namespace {

using kestrun::testing::rule;
using kestrun::testing::TempDir;
using ::testing::ElementsAre;

// Drives the main window with mouse clicks, key presses and command ids, then checks the rule set,
// the list model and the boxes asked for. A test usually writes rule files, calls open(), scripts
// the prompter, acts and compares. Answers and paths must be scripted before the action, because
// the boxes are answered while it runs. Derived fixtures hand in a fake channel or an alert sink
// in SetUp(), ahead of open(). Tests that need a real driver start the program at this path, which
// the build supplies as a macro.
const std::string kHalvornd = HALVORND_PATH;

// The window with alerts that go nowhere, and a folder for the test's rule
// files.
class KestrunDlgTest : public kestrun::testing::FileWindowFixture {
  protected:
    // The texts of a row, columns 1 to 6.
    std::vector<std::string> rowTexts(int row) const {
        std::vector<std::string> texts;
        RuleListModel* model = window->ruleModel();
        // Column 0 holds the enable box and column 7 the red cross, so neither is read. The result
        // counts from zero: rowTexts(2)[4] is column 5 of the third row.
        for (int column = 1; column <= 6; ++column) {
            texts.push_back(model->index(row, column).data().toString().toStdString());
        }
        return texts;
    }

    // visualRect() answers in viewport coordinates, so the click goes to the viewport and not to
    // the list widget around it. The row must be scrolled into view, or the centre of its cell
    // lies outside the viewport.
    void clickCell(int row, int column) {
        CRuleListCtrl* list = window->ruleList();
        const QRect cell = list->visualRect(window->ruleModel()->index(row, column));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
    }

    // The ids 3, 9, 4 are out of order on purpose: a next id taken from the last rule would be 5,
    // one taken from the highest is 10. Other tests rely on the rule in row 2 being disabled and
    // having id 4, so a change here reaches them.
    rules::RuleSet threeRules() {
        rules::RuleSet set;
        set.append(rule(
            {.outgoing = true, .first = 5000, .last = 5009, .to = 6000, .single = false, .id = 3}));
        set.append(rule({.tcp = false, .first = 53, .last = 53, .to = 5353, .id = 9}));
        set.append(rule({.first = 8080, .last = 8080, .to = 80, .enabled = false, .id = 4}));
        return set;
    }
};

TEST_F(KestrunDlgTest, InsertOnAnEmptyListAddsTheDefaultRowAndTheExitAsksToSave) {
    open();
    QTest::keyClick(window->ruleList(), Qt::Key_Insert);
    ASSERT_EQ(window->ruleModel()->rowCount(), 1);
    EXPECT_EQ(rowTexts(0), (std::vector<std::string>{"1", "Outgoing", "TCP", "0 - 0", "0", "No"}));
    EXPECT_FALSE(window->rules()[0].isEnabled());
    EXPECT_TRUE(window->rulesModified());

    // No answer is scripted, so the fake prompter says No: the window closes without a save
    // dialog, and the question is asked a single time.
    window->runCommand(command::kFileExit);
    EXPECT_THAT(prompter.texts(), ElementsAre("Would you like to save the changes?"));
    EXPECT_FALSE(window->isVisible());
}

TEST_F(KestrunDlgTest, TheCloseBoxRunsTheExitSequence) {
    open();
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(prompter.shown.empty()) << "nothing to save, nothing asked";

    // The first half left no boxes in prompter.shown, so the exact match below still sees only the
    // question of this second window.
    open();
    window->newRule();
    prompter.answers = {Answer::No};
    window->close();
    EXPECT_THAT(prompter.texts(), ElementsAre("Would you like to save the changes?"));
    EXPECT_FALSE(window->isVisible());
}

TEST_F(KestrunDlgTest, TogglingARowsBoxTwiceAsksNothingAtExit) {
    writeFile(pathIn("three.Kestrun"), threeRules());
    open(pathIn("three.Kestrun"));
    // Row 2 starts disabled, so the clicks take it on and then off again. The modified state has
    // to notice that the second click undid the first; a flag merely raised by each click would
    // still ask at the exit.
    clickCell(2, 0);
    EXPECT_TRUE(window->rules()[2].isEnabled());
    clickCell(2, 0);
    EXPECT_FALSE(window->rules()[2].isEnabled());
    EXPECT_FALSE(window->rulesModified());
    window->runCommand(command::kFileExit);
    EXPECT_TRUE(prompter.shown.empty());
}

TEST_F(KestrunDlgTest, TheRedCrossOfAnUnselectedRowAsksToDeleteThatRow) {
    writeFile(pathIn("three.Kestrun"), threeRules());
    open(pathIn("three.Kestrun"));
    // The mark is on row 0 while the cross clicked is in row 1. A deletion that followed the
    // selection would remove id 3 and leave 9 and 4 instead of 3 and 4.
    window->ruleList()->setSelectionMark(0);
    prompter.answers = {Answer::Yes};
    clickCell(1, 7);
    EXPECT_THAT(prompter.texts(),
                ElementsAre("Are you sure you want to delete the selected rule?"));
    ASSERT_EQ(window->rules().size(), 2u);
    EXPECT_EQ(window->rules()[0].ruleId, 3u);
    EXPECT_EQ(window->rules()[1].ruleId, 4u);
    EXPECT_EQ(window->ruleModel()->rowCount(), 2);
    EXPECT_TRUE(window->rulesModified());
}

TEST_F(KestrunDlgTest, DeleteAnsweredNoAndDeleteWithoutASelectionChangeNothing) {
    writeFile(pathIn("three.Kestrun"), threeRules());
    open(pathIn("three.Kestrun"));
    // prompter.answers stays empty, which the fake prompter treats as No, so the Delete key asks
    // its question and then removes nothing.
    window->ruleList()->setSelectionMark(1);
    QTest::keyClick(window->ruleList(), Qt::Key_Delete);  // answered No
    EXPECT_EQ(window->rules().size(), 3u);

    // A click below the last row clears the selection mark.
    CRuleListCtrl* list = window->ruleList();
    // The point is three pixels above the bottom of the viewport, so this works only while the
    // window is tall enough to leave empty space below three rows.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      QPoint(30, list->viewport()->height() - 3));
    EXPECT_EQ(list->selectionMark(), -1);
    // Drops the question asked by the first Delete, so that the emptiness check below covers only
    // the two commands that follow.
    prompter.shown.clear();
    QTest::keyClick(list, Qt::Key_Delete);
    // With nothing selected the commands fall back on the current row, so silence here also means
    // that the click left none. No timer is queued to close an editor: if one opened, the test
    // would hang in its modal loop.
    window->runCommand(command::kActionEdit);
    EXPECT_TRUE(prompter.shown.empty());
    EXPECT_EQ(window->rules().size(), 3u);
    EXPECT_FALSE(window->rulesModified());
}

// What a user does to one row of the list.
enum class RowAction { Box, Edit, RedCross, DeleteKey };

// The name is used twice, as the suffix of the generated test and as the text printed on a
// failure. It must therefore be unique within the suite and made of characters that GoogleTest
// accepts in a test name.
struct RowActionCase {
    const char* name;
    RowAction action;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RowActionCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const RowActionCase& c, std::ostream* os) { *os << c.name; }

// Runs one test body for each way to act on a row. act() does it through the widgets and
// expectedAfter() computes the outcome independently, by position, so a lookup by id in the window
// shows up as a difference.
class RowActionTest : public KestrunDlgTest, public ::testing::WithParamInterface<RowActionCase> {
  protected:
    // Three rules sharing one id, as a rule file may hold them.
    static rules::RuleSet sameIdThrice() {
        rules::RuleSet set;
        // The ports differ while the id stays 7. If the window acted on the first rule with id 7
        // instead of the row given, the ports left in the set would reveal it.
        for (const std::uint16_t port : {100, 200, 300}) {
            set.append(rule({.first = port, .last = port, .to = port, .id = 7}));
        }
        return set;
    }

    // Does the action to row; Edit sets the target port to 8000 and commits.
    void act(RowAction action, int row) {
        switch (action) {
            case RowAction::Box:
                clickCell(row, 0);
                return;
            case RowAction::Edit:
                window->ruleList()->setSelectionMark(row);
                // The edit command does not return until the modal editor closes. The zero timer
                // is queued first and fires inside the editor's own event loop, which is the only
                // chance to reach the dialog.
                QTimer::singleShot(0, [] {
                    auto* editor =
                        qobject_cast<CRulePropertiesDlg*>(QApplication::activeModalWidget());
                    // A fatal assertion leaves only this lambda, not the test: the failure is
                    // recorded and the code after runCommand() still runs.
                    ASSERT_NE(editor, nullptr);
                    EXPECT_TRUE(editor->propertyGrid.setValueText(
                        rule_property::kTranslateFirstPort, QStringLiteral("8000")));
                    QTest::mouseClick(editor->commitButton(), Qt::LeftButton);
                });
                window->runCommand(command::kActionEdit);
                return;
            case RowAction::RedCross:
                // The question is asked during the click, so its answer has to be in place
                // beforehand. Assigning the deque also throws away answers left from an earlier
                // round.
                prompter.answers = {Answer::Yes};
                clickCell(row, 7);
                return;
            case RowAction::DeleteKey:
                window->ruleList()->setSelectionMark(row);
                prompter.answers = {Answer::Yes};
                QTest::keyClick(window->ruleList(), Qt::Key_Delete);
                return;
        }
    }

    // The set after the action to the rule at position, and to it alone.
    static rules::RuleSet expectedAfter(RowAction action, rules::RuleSet set,
                                        std::size_t position) {
        // Works by position because the ids are all equal. A red cross on position 1 of ports 100,
        // 200, 300 skips the middle rule and gives 100, 300; Edit there gives 100, 200 with target
        // 8000, 300.
        rules::RuleSet result;
        for (std::size_t i = 0; i < set.size(); ++i) {
            rules::ForwardingRule r = set[i];
            if (i == position) {
                if (action == RowAction::RedCross || action == RowAction::DeleteKey) continue;
                // The rules of sameIdThrice() start enabled, so a single click on the box can only
                // switch one off.
                if (action == RowAction::Box) r.enabled = 0;
                if (action == RowAction::Edit) r.translateFirstPort = 8000;
            }
            result.append(r);
        }
        return result;
    }
};

TEST_P(RowActionTest, ActsOnTheRowItWasGivenAmongRulesSharingAnId) {
    writeFile(pathIn("same.Kestrun"), sameIdThrice());
    // Each round opens the file again, so an earlier action does not carry over and the
    // expectation can start from the full set. Rows 1 and 2 are the telling ones, since a search
    // by id would stop at row 0.
    for (const int row : {1, 2, 0}) {
        SCOPED_TRACE(row);
        open(pathIn("same.Kestrun"));
        act(GetParam().action, row);
        EXPECT_EQ(window->rules(),
                  expectedAfter(GetParam().action, sameIdThrice(), static_cast<std::size_t>(row)));
        // The rule set and the list model are checked apart: a deletion that reached the rules but
        // not the view would pass the comparison above.
        EXPECT_EQ(window->ruleModel()->rowCount(), static_cast<int>(window->rules().size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, RowActionTest,
                         ::testing::Values(RowActionCase{"Box", RowAction::Box},
                                           RowActionCase{"Edit", RowAction::Edit},
                                           RowActionCase{"RedCross", RowAction::RedCross},
                                           RowActionCase{"DeleteKey", RowAction::DeleteKey}),
                         [](const ::testing::TestParamInfo<RowActionCase>& param) {
                             // Supplies the last part of the test name, so a failing case can be
                             // picked by its action, such as RedCross, and not by an index.
                             return param.param.name;
                         });

// Edit and Delete, from the keyboard and the Action menu, act on the selected
// rule; with none selected, on the row the list frames as current.
TEST_F(KestrunDlgTest, EditAndDeleteActOnTheCurrentRowWhenNoneIsSelected) {
    enum class How { DeleteKey, ActionDelete, ActionEdit };
    struct Case {
        const char* name;
        How how;
        int selected;  // -1: none
        int current;
        int actedOn;
    };
    // The first three cases select nothing, so the current row must be acted on. In the last three
    // the selected and current rows differ, as with 0 and 2, and the selected one must win.
    const Case cases[] = {
        {"Delete key, current row only", How::DeleteKey, -1, 1, 1},
        {"Action > Delete, current row only", How::ActionDelete, -1, 2, 2},
        {"Action > Edit, current row only", How::ActionEdit, -1, 1, 1},
        {"Delete key, a selected row", How::DeleteKey, 0, 2, 0},
        {"Action > Delete, a selected row", How::ActionDelete, 2, 0, 2},
        {"Action > Edit, a selected row", How::ActionEdit, 0, 1, 0},
    };
    writeFile(pathIn("three.Kestrun"), threeRules());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(pathIn("three.Kestrun"));
        CRuleListCtrl* list = window->ruleList();
        list->setSelectionMark(c.selected);
        // NoUpdate moves the current index without touching the selection. A plain change of the
        // current row could select it too, and the cases without a selection would then test
        // nothing.
        list->selectionModel()->setCurrentIndex(window->ruleModel()->index(c.current, 0),
                                                QItemSelectionModel::NoUpdate);
        // Confirms the starting state of the case before acting: a mark of -1 has to mean an empty
        // selection even though a row is current.
        ASSERT_EQ(list->selectionModel()->hasSelection(), c.selected >= 0);
        rules::RuleSet expected;
        for (std::size_t i = 0; i < threeRules().size(); ++i) {
            rules::ForwardingRule r = threeRules()[i];
            if (static_cast<int>(i) == c.actedOn) {
                // Both ways to delete drop the rule from the expected set; only the edit case goes
                // on to change its target port and keep it.
                if (c.how != How::ActionEdit) continue;
                r.translateFirstPort = 8000;
            }
            expected.append(r);
        }
        // The edit case asks nothing and leaves this answer unused. As the deque is assigned anew
        // each round, the leftover does not reach the next case.
        prompter.answers = {Answer::Yes};
        switch (c.how) {
            case How::DeleteKey:
                QTest::keyClick(list, Qt::Key_Delete);
                break;
            case How::ActionDelete:
                window->runCommand(command::kActionDelete);
                break;
            case How::ActionEdit:
                // Queued ahead of the command for the same reason as in act(): runCommand() stays
                // in the editor's event loop until the commit button is clicked.
                QTimer::singleShot(0, [] {
                    auto* editor =
                        qobject_cast<CRulePropertiesDlg*>(QApplication::activeModalWidget());
                    ASSERT_NE(editor, nullptr);
                    EXPECT_TRUE(editor->propertyGrid.setValueText(
                        rule_property::kTranslateFirstPort, QStringLiteral("8000")));
                    QTest::mouseClick(editor->commitButton(), Qt::LeftButton);
                });
                window->runCommand(command::kActionEdit);
                // In the case with no selection the mark was -1 before the edit, so here the edit
                // itself must have selected row 1.
                EXPECT_EQ(list->selectionMark(), c.actedOn) << "the edited row is selected";
                break;
        }
        EXPECT_EQ(window->rules(), expected);
        EXPECT_TRUE(window->rulesModified());
    }
}

// Ids on both sides of 0x80000000: a new rule takes an id of its own, and its
// box switches that rule and no other.
TEST_F(KestrunDlgTest, ANewRuleAfterLargeIdsTakesAnIdNoRuleHas) {
    rules::RuleSet set;
    // The two ids sit on either side of the signed 32-bit limit. Read as signed, 0x80000000 is
    // negative, the highest id would seem to be 0x7FFFFFFF, and the next one would collide with
    // the second rule.
    set.append(rule({.enabled = false, .id = 0x7FFFFFFFu}));
    set.append(rule({.enabled = false, .id = 0x80000000u}));
    writeFile(pathIn("large.Kestrun"), set);
    open(pathIn("large.Kestrun"));
    window->newRule();
    window->newRule();
    ASSERT_EQ(window->rules().size(), 4u);
    EXPECT_EQ(window->rules()[2].ruleId, 0x80000001u);
    EXPECT_EQ(window->rules()[3].ruleId, 0x80000002u);
    // 0x80000001 is 2147483649 when shown unsigned; a signed conversion on the way to the list
    // would show a negative number.
    EXPECT_EQ(rowTexts(2)[0], "2147483649");

    // New rules start disabled, as does the rule with id 0x80000000. One click must switch on row
    // 2 and leave row 1 off, which fails if the two are confused by id.
    clickCell(2, 0);
    EXPECT_FALSE(window->rules()[1].isEnabled());
    EXPECT_TRUE(window->rules()[2].isEnabled());
}

TEST_F(KestrunDlgTest, ADoubleClickEditsThatRowAndCommitWritesItBack) {
    writeFile(pathIn("three.Kestrun"), threeRules());
    open(pathIn("three.Kestrun"));
    // Set inside the timer after its assertion, and checked once the double click returns. If no
    // editor came up the flag stays false, and the test stops before it compares rules.
    bool sawEditor = false;
    QTimer::singleShot(0, [&] {
        auto* editor = qobject_cast<CRulePropertiesDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(editor, nullptr);
        sawEditor = true;
        // Id 4 belongs to the third rule, so this proves that the editor was given the row clicked
        // on and not the first one.
        EXPECT_EQ(editor->workingRule.ruleId, 4u);
        EXPECT_TRUE(
            editor->propertyGrid.setValueText(rule_property::kEnabled, QStringLiteral("True")));
        EXPECT_TRUE(editor->propertyGrid.setValueText(rule_property::kTranslateFirstPort,
                                                      QStringLiteral("8000")));
        QTest::mouseClick(editor->commitButton(), Qt::LeftButton);
    });
    CRuleListCtrl* list = window->ruleList();
    // Column 3 is a plain text cell. Columns 0 and 7 would not do, as a click there toggles the
    // rule or asks to delete it.
    const QPoint cell = list->visualRect(window->ruleModel()->index(2, 3)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, cell);
    ASSERT_TRUE(sawEditor);
    EXPECT_TRUE(window->rulesModified());
    // Starts from the original rule and changes the two edited fields, so the comparison also
    // proves that the commit left the other fields alone.
    rules::ForwardingRule expected = threeRules()[2];
    expected.enabled = 1;
    expected.translateFirstPort = 8000;
    EXPECT_EQ(window->rules()[2], expected);
    EXPECT_EQ(rowTexts(2)[4], "8000");
}

// Differs on purpose from toggling a box twice: pressing commit marks the rules as modified even
// though the set still equals the one in the file.
TEST_F(KestrunDlgTest, CommitWithoutAChangeStillCountsAsAChange) {
    writeFile(pathIn("three.Kestrun"), threeRules());
    open(pathIn("three.Kestrun"));
    window->ruleList()->setSelectionMark(0);
    QTimer::singleShot(0, [] {
        if (auto* editor = qobject_cast<CRulePropertiesDlg*>(QApplication::activeModalWidget())) {
            QTest::mouseClick(editor->commitButton(), Qt::LeftButton);
        }
    });
    window->runCommand(command::kActionEdit);
    EXPECT_TRUE(window->rulesModified());
    EXPECT_EQ(window->rules(), threeRules());
}

TEST_F(KestrunDlgTest, ACancelledEditChangesNothing) {
    writeFile(pathIn("three.Kestrun"), threeRules());
    open(pathIn("three.Kestrun"));
    window->ruleList()->setSelectionMark(0);
    QTimer::singleShot(0, [] {
        // Any modal widget will do here, since Escape needs nothing of the editor's own class. If
        // it were not closed, runCommand() below would not return.
        if (QWidget* editor = QApplication::activeModalWidget()) {
            QTest::keyClick(editor, Qt::Key_Escape);
        }
    });
    window->runCommand(command::kContextEdit);
    EXPECT_FALSE(window->rulesModified());
    EXPECT_EQ(window->rules(), threeRules());
}

TEST_F(KestrunDlgTest, AFileSavedAndOpenedAgainShowsTheSameRows) {
    writeFile(pathIn("three.Kestrun"), threeRules());
    open(pathIn("three.Kestrun"));
    EXPECT_FALSE(window->rulesModified());
    window->newRule();
    prompter.savePaths = {pathIn("saved.Kestrun")};
    window->runCommand(command::kFileSaveAs);
    EXPECT_FALSE(window->rulesModified());
    // Rules and row texts are copied before close(), because the second window is compared with
    // what the first one showed, not with threeRules(): the set now has a fourth, new rule.
    const rules::RuleSet saved = window->rules();
    std::vector<std::vector<std::string>> rows;
    for (int row = 0; row < 4; ++row) rows.push_back(rowTexts(row));
    close();

    open();
    prompter.openPaths = {pathIn("saved.Kestrun")};
    window->runCommand(command::kFileOpen);
    EXPECT_EQ(window->rules(), saved);
    ASSERT_EQ(window->ruleModel()->rowCount(), 4);
    for (int row = 0; row < 4; ++row) EXPECT_EQ(rowTexts(row), rows[static_cast<std::size_t>(row)]);
    // Ids go on from the highest, 9, and not from the last, 4. The text also shows that the id
    // given to the new rule survived the file.
    EXPECT_EQ(rowTexts(3)[0], "10") << "the next rule after ids 3, 9, 4";
}

TEST_F(KestrunDlgTest, OpeningATruncatedFileLeavesTheRowsUntouched) {
    writeFile(pathIn("three.Kestrun"), threeRules());
    open(pathIn("three.Kestrun"));
    // Adds an unsaved fourth row, so the checks at the end can tell rows left alone from rows read
    // again from three.Kestrun, which has three.
    window->newRule();
    const std::vector<std::uint8_t> bytes = rules::encodeRuleFile(threeRules());
    // Leaves off the last five bytes, so the header still counts three rules while the last record
    // is incomplete. The stream is a temporary, closed at the end of this statement, so the bytes
    // are on disk before the load.
    std::ofstream(pathIn("cut.Kestrun").toStdString(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size() - 5));
    EXPECT_FALSE(window->loadRuleFile(pathIn("cut.Kestrun")));
    EXPECT_THAT(prompter.texts(),
                ElementsAre("Unable to read the rule file cut.Kestrun!\nThe file ends inside a "
                            "rule record."));
    EXPECT_EQ(window->ruleModel()->rowCount(), 4);
    EXPECT_TRUE(window->rulesModified());
    // The one entry is three.Kestrun: a file that could not be read must not enter the recent
    // list.
    EXPECT_EQ(recent->size(), 1u);
}

// A file whose header claims 0xFFFFFFFF rules, more than Kestrun reads, is
// refused as a truncated one is: the rows as they were, and a message that
// says why (it used to be refused without one).
TEST_F(KestrunDlgTest, OpeningAFileClaimingTooManyRulesLeavesTheRowsUntouched) {
    writeFile(pathIn("three.Kestrun"), threeRules());
    open(pathIn("three.Kestrun"));
    window->newRule();
    std::vector<std::uint8_t> bytes = rules::encodeRuleFile(threeRules());
    // Fills the four bytes of the count with 0xFF, which reads as 4294967295 in either byte order,
    // far over the 10000000 allowed. The three records behind it stay whole, so the count alone
    // causes the refusal.
    std::fill_n(bytes.begin() + rules::rule_file_layout::kCountOffset, 4, 0xFF);
    std::ofstream(pathIn("claims.Kestrun").toStdString(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    EXPECT_FALSE(window->loadRuleFile(pathIn("claims.Kestrun")));
    EXPECT_EQ(window->ruleModel()->rowCount(), 4);
    EXPECT_TRUE(window->rulesModified());
    EXPECT_THAT(prompter.texts(),
                ElementsAre("Unable to read the rule file claims.Kestrun!\nThe file holds more "
                            "rules than "
                            "Kestrun reads (at most 10000000)."));
    EXPECT_EQ(recent->size(), 1u);
}

TEST_F(KestrunDlgTest, TheSavePromptReturnsUntilSavedOrAnsweredNo) {
    open();
    window->newRule();
    // Yes, then the save dialog is cancelled: asked again; Yes, saving to a
    // folder that does not exist fails: asked again; No ends the prompt.
    prompter.answers = {Answer::Yes, Answer::Yes, Answer::No};
    // A path is taken only when a save dialog opens, that is after each Yes: the first Yes meets
    // the cancelled dialog, the second the missing folder.
    prompter.savePaths = {std::nullopt, pathIn("missing/x.Kestrun")};
    window->exitProgram();
    // Four boxes but three answers: the fake prompter hands out a scripted answer only for a
    // question, and the failed save is a report between two of them.
    EXPECT_THAT(prompter.texts(), ElementsAre("Would you like to save the changes?",
                                              "Would you like to save the changes?",
                                              "Unable to open the file x.Kestrun for writing!",
                                              "Would you like to save the changes?"));
    EXPECT_TRUE(window->rulesModified());
}

TEST_F(KestrunDlgTest, ARecentFileThatIsGoneCanBeTakenOffTheList) {
    writeFile(pathIn("a.Kestrun"), threeRules());
    writeFile(pathIn("b.Kestrun"), rules::RuleSet{});
    open();
    EXPECT_FALSE(window->recentFilesMenu()->isEnabled());
    window->loadRuleFile(pathIn("a.Kestrun"));
    window->loadRuleFile(pathIn("b.Kestrun"));
    EXPECT_TRUE(window->recentFilesMenu()->isEnabled());
    ASSERT_EQ(window->recentFilesMenu()->actions().size(), 2);
    std::filesystem::remove(pathIn("a.Kestrun").toStdString());

    // One box, naming the file.
    prompter.answers = {Answer::Yes};
    // The newest file comes first, so b.Kestrun is entry one and the deleted a.Kestrun is entry
    // two, one past kRecentFile1.
    window->runCommand(command::kRecentFile1 + 1);
    EXPECT_THAT(prompter.texts(),
                ElementsAre("Unable to open the file a.Kestrun!\nRemove from the most recently "
                            "used list?"));
    // The failure and the offer to remove the entry share one box, so its kind must be
    // Confirmation; for another kind the fake prompter would return Ok and leave the Yes unused.
    EXPECT_EQ(prompter.shown[0].kind, MessageKind::Confirmation);
    EXPECT_EQ(recent->size(), 1u);
    EXPECT_EQ(window->recentFilesMenu()->actions().size(), 1);
    EXPECT_EQ(window->ruleModel()->rowCount(), 0) << "the rules of b stay";
}

// A recent file that no longer reads: one box says why, naming the file, and
// asks; No keeps it on the list.
TEST_F(KestrunDlgTest, ARecentFileThatNoLongerReadsIsOneQuestionNamingIt) {
    writeFile(pathIn("a.Kestrun"), threeRules());
    open();
    window->loadRuleFile(pathIn("a.Kestrun"));
    // Makes the rules modified, so opening the recent file first has to ask about saving, before
    // it finds out that the file no longer reads.
    window->newRule();
    std::ofstream(pathIn("a.Kestrun").toStdString()) << "#!/bin/sh\n";
    prompter.answers = {Answer::No, Answer::No};  // not saved; kept on the list
    window->runCommand(command::kRecentFile1);
    EXPECT_THAT(prompter.texts(),
                ElementsAre("Would you like to save the changes?",
                            "Unable to read the rule file a.Kestrun!\nNot a Kestrun rule "
                            "file.\nRemove from the most recently used list?"));
    EXPECT_EQ(recent->size(), 1u);
    // Three rules from the file and the new one. Declining to save must not discard them in
    // advance, because the load that follows fails and they are all the window has.
    EXPECT_EQ(window->rules().size(), 4u);
    EXPECT_TRUE(window->rulesModified());
}

// An & in a file name is part of the name in Recent Files, never a shortcut
// letter, and the entry still opens that file.
TEST_F(KestrunDlgTest, ARecentFileNamedWithAnAmpersandShowsItsNameAsItIs) {
    // The names cover a single ampersand inside a word, a doubled one with another before a digit,
    // and one at the very end, where no letter follows that it could mark.
    for (const char* name : {"a&b.Kestrun", "R&&D &1.Kestrun", "ends&.Kestrun"}) {
        SCOPED_TRACE(name);
        writeFile(pathIn(name), threeRules());
        // Opened after the named file, this one pushes it down to entry two and empties the
        // window, so the rules seen after the trigger can only come from the entry.
        writeFile(pathIn("empty.Kestrun"), rules::RuleSet{});
        open();
        ASSERT_TRUE(window->loadRuleFile(pathIn(name)));
        ASSERT_TRUE(window->loadRuleFile(pathIn("empty.Kestrun")));
        // At least two, not exactly two: the recent list outlives close(), so later rounds also
        // carry entries of earlier ones. The two files just loaded are still the first two.
        ASSERT_GE(window->recentFilesMenu()->actions().size(), 2);
        // The text a menu shows: & marks the shortcut letter and && an &.
        QAction* entry = window->recentFilesMenu()->actions()[1];
        EXPECT_TRUE(entry->iconText().startsWith(QStringLiteral("2 ")))
            << entry->iconText().toStdString();
        EXPECT_TRUE(entry->iconText().endsWith(QString::fromUtf8(name)))
            << entry->iconText().toStdString();

        entry->trigger();
        EXPECT_EQ(window->rules(), threeRules());
        // Opening through the menu moves the file from second place to the head of the list, under
        // its plain path without any doubled ampersand.
        EXPECT_EQ(recent->at(0), pathIn(name).toStdString());
        close();
        std::filesystem::remove(pathIn(name).toStdString());
    }
}

TEST_F(KestrunDlgTest, PreferencesAndRecentFilesSurviveARestart) {
    writeFile(pathIn("a.Kestrun"), threeRules());
    open();
    EXPECT_EQ(window->preferences(), (settings::Preferences{true, true, true, false}));
    window->runCommand(command::kNotifyOutgoing);
    // Run twice, so reflection must come back to its starting value, while outgoing, run once,
    // ends up off. After the restart the two can be told apart.
    window->runCommand(command::kNotifyReflection);
    window->runCommand(command::kNotifyReflection);
    window->trayCheckBox()->setChecked(true);
    window->loadRuleFile(pathIn("a.Kestrun"));
    close();

    open();
    // Against the defaults above, the second value (outgoing) and the fourth (the tray box) have
    // changed. The restart must bring back both, and the menu ticks and the check box must agree
    // with them.
    EXPECT_EQ(window->preferences(), (settings::Preferences{true, false, true, true}));
    EXPECT_FALSE(window->menuAction(command::kNotifyOutgoing)->isChecked());
    EXPECT_TRUE(window->menuAction(command::kNotifyIncoming)->isChecked());
    EXPECT_TRUE(window->trayCheckBox()->isChecked());
    EXPECT_TRUE(window->recentFilesMenu()->isEnabled());
    EXPECT_EQ(recent->at(0), pathIn("a.Kestrun").toStdString());
    close();

    // Reads the store directly and not through a window, after close() has let the window write.
    // This pins the key names and the form of the values, 0 and 1.
    QSettings written(QString::fromLatin1(kOrganization), QString::fromLatin1(kApplication));
    EXPECT_EQ(written.value("Settings/NotifyOutgoingTranslation").toInt(), 0);
    EXPECT_EQ(written.value("Settings/NotifyReflection").toInt(), 1);
    EXPECT_EQ(written.value("Settings/MinimizeOnSysTray").toInt(), 1);
}

TEST_F(KestrunDlgTest, AFileNamedAtStartIsShownUnmodifiedAndHeadsTheRecentFiles) {
    writeFile(pathIn("three.Kestrun"), threeRules());
    open(pathIn("three.Kestrun"));
    EXPECT_EQ(window->ruleModel()->rowCount(), 3);
    EXPECT_FALSE(window->rulesModified());
    EXPECT_EQ(recent->at(0), pathIn("three.Kestrun").toStdString());
}

TEST_F(KestrunDlgTest, EnterAndEscapeDoNothing) {
    writeFile(pathIn("three.Kestrun"), threeRules());
    open(pathIn("three.Kestrun"));
    // On the list Enter edits its current rule (window_access_test.cpp); Esc
    // does nothing there either.
    window->ruleList()->setFocus();
    QTest::keyClick(window->ruleList(), Qt::Key_Escape);
    // The element type is spelled out because the three pointers have different classes, from
    // which a braced list could not deduce one.
    for (QWidget* target : std::initializer_list<QWidget*>{
             window.get(), window->button(control::kApplyButton), window->trayCheckBox()}) {
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Return);
        QTest::keyClick(target, Qt::Key_Escape);
    }
    EXPECT_TRUE(window->isVisible());
    // An Apply would show itself here: without a driver it puts up an error box, as the next test
    // checks, so an empty record means that none was tried.
    EXPECT_TRUE(prompter.shown.empty()) << "Enter on Apply would have applied";
}

TEST_F(KestrunDlgTest, ApplyWithoutADriverSaysSo) {
    open();
    // No driver was started for this test, so the device cannot be opened and the rules are not
    // sent. The one box is an error.
    clickApply();
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].text, "Unable to open the device!");
    EXPECT_EQ(prompter.shown[0].kind, MessageKind::Error);
}

// A window whose device's socket kept this user out when it opened it.
class RefusedDeviceTest : public KestrunDlgTest {
  protected:
    // The base class sets up first, and otherChannel is filled in before a test calls open(), so
    // that the window works with this channel from its start.
    void SetUp() override {
        KestrunDlgTest::SetUp();
        refusing.setPresent(false, false);
        // The user and the group given here come back in the message the test expects, in the
        // command "sudo adduser jo halvorn".
        refusing.setOpenFailure({driver::OpenFailure::Reason::Forbidden, "jo", "halvorn"});
        otherChannel = &refusing;
    }

    kestrun::testing::FakeChannel refusing;
};

// The box says which group to join, on its second line.
TEST_F(RefusedDeviceTest, ApplySaysWhichGroupToJoin) {
    open();
    clickApply();
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].text,
              "Unable to open the device!\nhalvornd is running, but this user may not use it: "
              "join the group halvorn (sudo adduser jo halvorn) and log in again.");
    EXPECT_EQ(prompter.shown[0].kind, MessageKind::Error);
}

// A window whose driver says another firewall may drop the connections of
// an incoming UDP rule.
class AdvisingDriverTest : public KestrunDlgTest {
  protected:
    void SetUp() override {
        KestrunDlgTest::SetUp();
        advising.answerVersion(driver::kNewestDriverVersion);
        // The features answer is eight bytes, low byte first, in the same form that le::putU64
        // builds in the fixtures below; this one has the value 2.
        advising.setFeaturesAnswer(std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0});
        // One record: ip filter INPUT, policy drop, UDP port 53.
        std::vector<std::uint8_t> answer{1, 0, 0, 0, 2, 1, 17, 0};
        // Each text goes in as a two-byte length, low byte first, and then its characters without
        // a terminator: "filter" becomes 6, 0 and six letters. The high byte is fixed at 0, so a
        // text must stay under 256 bytes.
        for (const std::string text : {"filter", "INPUT", "policy drop"}) {
            answer.insert(answer.end(), {static_cast<std::uint8_t>(text.size()), 0});
            answer.insert(answer.end(), text.begin(), text.end());
        }
        // The port stands here twice, each time in two bytes with the low one first, so 53 is
        // written 53, 0.
        answer.insert(answer.end(), {1, 0, 53, 0, 53, 0});
        advising.setAdviceAnswer(answer);
        otherChannel = &advising;
    }

    kestrun::testing::FakeChannel advising;
};

// The warning comes in a box of its own, after the success.
TEST_F(AdvisingDriverTest, ApplyShowsTheFirewallsWarningAfterTheSuccess) {
    rules::RuleSet set;
    // Protocol, direction and port agree with the advice record of the fixture, which is why the
    // warning can name rule 9. Changing either side alone would lose the second box.
    set.append(rule({.tcp = false, .first = 53, .last = 53, .to = 5353, .id = 9}));
    writeFile(pathIn("udp.Kestrun"), set);
    open(pathIn("udp.Kestrun"));
    clickApply();
    // Exactly two boxes, in this order: the rules did go in, so the warning must not replace the
    // success or come before it.
    ASSERT_EQ(prompter.shown.size(), 2u);
    EXPECT_EQ(prompter.shown[0].text, "Rules have been applied successfully!");
    EXPECT_EQ(prompter.shown[1].text,
              "The rules are in force, but another firewall may drop the connections of rule 9: "
              "table ip filter, chain INPUT (input hook) drops what it does not accept.");
    EXPECT_EQ(prompter.shown[1].kind, MessageKind::Warning);
}

// A driver that refuses rules-1 and says why: the reason is the box's
// second line.
class ReasoningDriverTest : public KestrunDlgTest {
  protected:
    void SetUp() override {
        KestrunDlgTest::SetUp();
        reasoning.answerVersion(driver::kNewestDriverVersion);
        std::vector<std::uint8_t> features(8);
        // The driver announces that it knows target addresses, which the rule of the test carries,
        // and that it can give reasons for a refusal, which lets the window ask for one.
        le::putU64(features.data(),
                   driver::kFeatureTargetAddresses | driver::kFeatureRefusalReasons);
        reasoning.setFeaturesAnswer(features);
        // Refuses each program whatever its id, so the Apply already fails at the first one, and
        // the message names rules-1.
        reasoning.setAcceptProgram([](std::uint32_t) { return false; });
        std::vector<std::uint8_t> answer(4);
        // The answer is a four-byte length followed by the text without a terminator. The length
        // is taken from kReason, so the wording can change without touching this.
        le::putU32(answer.data(), static_cast<std::uint32_t>(kReason.size()));
        answer.insert(answer.end(), kReason.begin(), kReason.end());
        reasoning.setRefusalAnswer(answer);
        otherChannel = &reasoning;
    }

    static constexpr std::string_view kReason =
        "198.18.0.2 is an address of this computer: a rule that sends connections to it should "
        "leave the address out, which keeps them here.";
    kestrun::testing::FakeChannel reasoning;
};

TEST_F(ReasoningDriverTest, ARefusedApplyShowsTheDriversReason) {
    rules::RuleSet set;
    // The target is the same address that kReason speaks of. The parsed value is dereferenced
    // unchecked, so the literal must remain a valid address.
    set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}),
               *rules::parseTargetAddress("198.18.0.2"));
    writeFile(pathIn("own.Kestrun"), set);
    open(pathIn("own.Kestrun"));
    clickApply();
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].text,
              "Unable to apply rules-1 to the device!\n" + std::string(kReason));
    EXPECT_EQ(prompter.shown[0].kind, MessageKind::Error);
}

// A driver that goes away with rules-1 before it answers it.
class LosingDriverTest : public KestrunDlgTest {
  protected:
    void SetUp() override {
        KestrunDlgTest::SetUp();
        losing.answerVersion(driver::kNewestDriverVersion);
        // Loses only the answer to the first table. From the window's side the driver may or may
        // not have taken it, which is why the box is a warning and not a failure.
        losing.loseAnswerTo(compiler::kTable1RequestId);
        otherChannel = &losing;
    }

    kestrun::testing::FakeChannel losing;
};

// Not "Unable to apply...": a warning that the rules may be the new ones.
TEST_F(LosingDriverTest, ApplyWarnsThatTheRulesMayBeTheNewOnes) {
    // No file is needed: Apply sends its tables for an empty rule set as well, so the lost answer
    // is met all the same.
    open();
    clickApply();
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].text,
              "The driver stopped before it answered: the rules in force may be the new ones. "
              "kestrunctl status shows which.");
    EXPECT_EQ(prompter.shown[0].kind, MessageKind::Warning);
}

// A driver that counts and advises: the rule list's Connections column, asked
// off the user-interface thread.
class CountingDriverTest : public KestrunDlgTest {
  protected:
    void SetUp() override {
        KestrunDlgTest::SetUp();
        counting.answerVersion(0x0004002700000000);
        std::vector<std::uint8_t> features(8);
        le::putU64(features.data(), driver::kFeatureCounts | driver::kFeatureAdvice);
        counting.setFeaturesAnswer(features);
        // Incoming TCP 8080: 2 connections, none answered; 9000: 5 and 5.
        std::vector<std::uint8_t> counts(4 + 2 * 20);
        le::putU32(counts.data(), 2);
        // Within a record the protocol is at offset 0 (6 is TCP), the direction at 1, the port at
        // 2, the connections at 4 and the answered ones at 12. The second record thus has its
        // answered count at 24 + 12 = 36 and ends at 44.
        for (const auto& [at, port, connections, answered] :
             {std::tuple{4, 8080, 2, 0}, std::tuple{24, 9000, 5, 5}}) {
            counts[at] = 6;
            counts[at + 1] = 1;
            le::putU16(counts.data() + at + 2, static_cast<std::uint16_t>(port));
            le::putU64(counts.data() + at + 4, static_cast<std::uint64_t>(connections));
            le::putU64(counts.data() + at + 12, static_cast<std::uint64_t>(answered));
        }
        counting.setCountsAnswer(counts);
        // One record: ip filter INPUT, policy drop, TCP port 8080.
        std::vector<std::uint8_t> advice{1, 0, 0, 0, 2, 1, 6, 0};
        for (const std::string text : {"filter", "INPUT", "policy drop"}) {
            advice.insert(advice.end(), {static_cast<std::uint8_t>(text.size()), 0});
            advice.insert(advice.end(), text.begin(), text.end());
        }
        // 8080 is 0x1F90, written low byte first as 0x90, 0x1F, and given twice like port 53 in
        // the fixture above.
        advice.insert(advice.end(), {1, 0, 0x90, 0x1f, 0x90, 0x1f});
        counting.setAdviceAnswer(advice);
        // Runs on whichever thread is calling the channel and notes its id, so the test can check
        // that the driver was not asked on the user-interface thread.
        counting.setDuringControl([this] {
            std::lock_guard guard(threadsLock);
            callingThreads.push_back(std::this_thread::get_id());
        });
        otherChannel = &counting;
    }

    kestrun::testing::FakeChannel counting;
    // Guards callingThreads, which the channel's callers append to from their own threads while
    // the test reads it from its own.
    std::mutex threadsLock;
    std::vector<std::thread::id> callingThreads;
};

TEST_F(CountingDriverTest, TheConnectionsColumnShowsTheCountsAndMarksTheUnansweredRule) {
    rules::RuleSet set;
    // The incoming ports 8080 and 9000 are those of the two count records; a rule on another port
    // would have no count to show.
    set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
    set.append(rule({.first = 9000, .last = 9000, .to = 90, .id = 2}));
    writeFile(pathIn("counted.Kestrun"), set);
    open(pathIn("counted.Kestrun"));
    RuleListModel& model = *window->ruleModel();
    const int column = RuleListModel::kConnectionsColumn;
    window->refreshCounts();
    // The counts arrive from another thread after refreshCounts() has returned. qWaitFor() keeps
    // the event loop running meanwhile, for up to ten seconds; a plain sleep would block the
    // update of the model.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.index(1, column).data().toString().isEmpty(); },
                                10000));
    EXPECT_EQ(model.index(0, column).data().toString(), "2 / 0 answered");
    EXPECT_EQ(model.index(1, column).data().toString(), "5 / 5 answered");
    // The hint joins two sources: port 80 is the rule's own target port, and the chain comes from
    // the advice record, which matches this rule because it names TCP 8080.
    EXPECT_EQ(model.index(0, column).data(Qt::ToolTipRole).toString(),
              "Connections to this rule were translated but none was answered: nothing may be "
              "listening on port 80 of this computer, or table ip filter, chain INPUT (input "
              "hook) may drop them.");
    // All 5 connections of this rule were answered, so it must not be marked; the first rule, with
    // 2 and 0, is the one that is.
    EXPECT_TRUE(model.index(1, column).data(RuleListModel::kUnansweredRole).toString().isEmpty());
    {
        // The lock is taken although the counts are already shown, since a further call to the
        // channel could still be adding its thread id.
        std::lock_guard guard(threadsLock);
        ASSERT_FALSE(callingThreads.empty());
        for (const std::thread::id id : callingThreads)
            EXPECT_NE(id, std::this_thread::get_id()) << "the driver is asked off this thread";
    }
}

TEST_F(KestrunDlgTest, ApplyAgainstHalvorndPutsTheRulesInForce) {
    // A real driver on the fixture's device folder, running before the window opens. It stops when
    // this local object goes out of scope.
    kestrun::testing::Daemon daemon(kHalvornd, deviceDir.path());
    writeFile(pathIn("three.Kestrun"), threeRules());
    open(pathIn("three.Kestrun"));
    clickApply();
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].text, "Rules have been applied successfully!");
    EXPECT_EQ(prompter.shown[0].kind, MessageKind::Information);
}

// A window that meets its driver whenever it needs it: started before the
// driver, and over a driver that restarts (with the programs it kept).
class DriverComesAndGoesTest : public KestrunDlgTest {
  protected:
    class RecordedAlerts final : public notify::AlertSink {
      public:
        // Takes the lock because an alert may be raised on another thread than the one on which
        // the test reads the texts.
        void showAlert(const std::string& text) override {
            std::lock_guard guard(lock_);
            texts_.push_back(text);
        }
        // Returns a copy made under the lock, so the caller can search it while further alerts
        // arrive.
        std::vector<std::string> texts() const {
            std::lock_guard guard(lock_);
            return texts_;
        }

      private:
        mutable std::mutex lock_;
        std::vector<std::string> texts_;
    };

    void SetUp() override {
        KestrunDlgTest::SetUp();
        alerts = &recorded;
    }

    // Each start gets the same device and state folders, which is how a restarted driver finds the
    // programs of the one before. The new Daemon is made before the old object is destroyed, so a
    // running driver must be stopped before this is called again.
    void startDriver() {
        daemon = std::make_unique<kestrun::testing::Daemon>(
            kHalvornd, deviceDir.path(),
            std::vector<std::string>{"--state-dir", stateDir.path().string()});
    }

    // Clears the record first, so the text returned belongs to this Apply and not to an earlier
    // one. Only the first box is returned, and the result is empty if none was shown.
    std::string applyAndSay() {
        prompter.shown.clear();
        clickApply();
        return prompter.shown.empty() ? "" : prompter.shown[0].text;
    }

    // Waits up to ten seconds with the event loop running. The recorded texts are never cleared,
    // so an alert that came before the call counts too, and a repeat of the same text cannot be
    // told from the first.
    bool alerted(const std::string& text) {
        return QTest::qWaitFor(
            [&] {
                const auto texts = recorded.texts();
                return std::find(texts.begin(), texts.end(), text) != texts.end();
            },
            10000);
    }

    RecordedAlerts recorded;
    TempDir stateDir;
    // Declared after stateDir and therefore destroyed before it, so the driver is gone while its
    // state folder still exists.
    std::unique_ptr<kestrun::testing::Daemon> daemon;
};

TEST_F(DriverComesAndGoesTest, AWindowStartedBeforeTheDriverAppliesOnceItRunsAndAfterARestart) {
    open(QStringLiteral(KESTRUN_SOURCE_DIR "/examples/mixed.Kestrun"));
    // The same window goes through all the steps below: a failed attempt to open the device must
    // not keep a later Apply from trying again.
    EXPECT_EQ(applyAndSay(), "Unable to open the device!");
    startDriver();
    EXPECT_EQ(applyAndSay(), "Rules have been applied successfully!");
    EXPECT_EQ(daemon->stop(), 0);
    startDriver();
    EXPECT_EQ(applyAndSay(), "Rules have been applied successfully!");
    daemon->stop();
    // A connection left from the last success must not pass for a driver: once it has stopped,
    // Apply reports the device again.
    EXPECT_EQ(applyAndSay(), "Unable to open the device!");
}

// The alerts say once that the driver stopped, and that it is back, when the
// stream is taken up again: a connection then raises its alert.
TEST_F(DriverComesAndGoesTest, AlertsSayTheDriverStoppedAndGoOnWhenItIsBack) {
    startDriver();
    open(QStringLiteral(KESTRUN_SOURCE_DIR "/examples/mixed.Kestrun"));
    ASSERT_EQ(applyAndSay(), "Rules have been applied successfully!");
    EXPECT_EQ(daemon->stop(), 0);
    // Waits until the window has noticed the stop. If the driver were started again at once, the
    // break could pass before it was reported.
    ASSERT_TRUE(alerted("The driver stopped: alerts will not be shown until it is back."));
    startDriver();
    // The simulated connection comes only after this alert, because until the stream is taken up
    // again its alert could be missed.
    ASSERT_TRUE(alerted("The driver is back: alerts are shown again."));
    // Runs the driver's own program once more, with the command simulate, to pass one incoming TCP
    // connection for port 8080 to the running driver. No Apply came after the restart, so it meets
    // the rules that the driver kept.
    const kestrun::testing::ProgramResult simulated = kestrun::testing::runProgram(
        {kHalvornd, "simulate", "--device-dir", deviceDir.path().string(), "tcp", "incoming",
         "8080", "198.18.0.7"});
    ASSERT_EQ(simulated.exitCode, 0) << simulated.err;
    ASSERT_TRUE(alerted("Incoming TCP translated 198.18.0.7 : 8080"));
    // An exact list, so each message must come once and in this order; a notice repeated on each
    // attempt to reconnect would fail here.
    EXPECT_THAT(recorded.texts(),
                ElementsAre("The driver stopped: alerts will not be shown until it is back.",
                            "The driver is back: alerts are shown again.",
                            "Incoming TCP translated 198.18.0.7 : 8080"));
}

// The counts are asked of a driver that restarted under the window: its
// connection is opened again, without an Apply.
TEST_F(DriverComesAndGoesTest, TheConnectionsColumnCountsAgainAfterARestart) {
    rules::RuleSet set;
    set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
    writeFile(pathIn("one.Kestrun"), set);
    startDriver();
    open(pathIn("one.Kestrun"));
    ASSERT_EQ(applyAndSay(), "Rules have been applied successfully!");
    EXPECT_EQ(daemon->stop(), 0);
    startDriver();
    const kestrun::testing::ProgramResult simulated = kestrun::testing::runProgram(
        {kHalvornd, "simulate", "--device-dir", deviceDir.path().string(), "tcp", "incoming",
         "8080", "198.18.0.7"});
    ASSERT_EQ(simulated.exitCode, 0) << simulated.err;
    // The index is taken once and read again on each poll below, which works as long as the rows
    // of the model are not rebuilt meanwhile.
    const QModelIndex cell = window->ruleModel()->index(0, RuleListModel::kConnectionsColumn);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Asked again on each poll, since an early request may still meet the broken
            // connection. Only the start "1 / " is compared: one connection was simulated, and how
            // many were answered is not the point.
            window->refreshCounts();
            return cell.data().toString().startsWith(QStringLiteral("1 / "));
        },
        10000))
        << cell.data().toString().toStdString();
}

TEST_F(KestrunDlgTest, TheMenusHoldTheirCommands) {
    open();
    const std::pair<int, const char*> items[] = {
        {command::kFileOpen, "&Open..."},
        {command::kFileSaveAs, "Save &As..."},
        {command::kFileExit, "E&xit"},
        {command::kActionEdit, "&Edit"},
        {command::kActionNew, "&New"},
        {command::kActionDelete, "&Delete"},
        {command::kNotifyIncoming, "&Incoming translation"},
        {command::kNotifyOutgoing, "&Outgoing translation"},
        {command::kNotifyReflection, "&Reflection"},
        {command::kHelpTopics, "&Help Topics"},
        {command::kOnlineHelp, "&Online Help..."},
        {command::kCheckForUpdates, "&Check for Updates..."},
        {command::kAbout, "&About"}};
    for (const auto& [id, text] : items) {
        QAction* action = window->menuAction(id);
        ASSERT_NE(action, nullptr) << id;
        // text() keeps the ampersand that marks the shortcut letter, so a changed or lost shortcut
        // fails here too.
        EXPECT_EQ(action->text().toStdString(), text);
    }
    // Qt shows an asterisk in place of [*] while the window is modified; windowTitle() returns the
    // placeholder as it was set.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Kestrun[*]")) << "no file, and the mark";
    for (int id : {control::kFileButton, control::kActionButton, control::kNotificationButton,
                   control::kHelpButton}) {
        EXPECT_NE(window->button(id)->menu(), nullptr);
    }
    // Toggling a notification twice leaves it as it was.
    window->runCommand(command::kNotifyOutgoing);
    window->runCommand(command::kNotifyOutgoing);
    EXPECT_TRUE(window->menuAction(command::kNotifyOutgoing)->isChecked());
    EXPECT_TRUE(window->preferences().notifyOutgoingTranslation);
}

TEST_F(KestrunDlgTest, TheContextMenusChosenEntryRunsOnceAfterTheMenuHasClosed) {
    open();
    QMenu* shown = nullptr;
    QTimer poll;
    poll.setInterval(5);
    // The menu runs its own event loop inside the signal emitted below, so it can only be reached
    // from a timer. Polling waits until the popup is really up, which a single shot might come too
    // early for.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            // Stops the timer before the key press, so that another tick cannot press N a second
            // time while events are handled.
            poll.stop();
            shown = menu;
            QTest::keyClick(menu, Qt::Key_N);  // "&New"
        }
    });
    poll.start();
    emit window->ruleList()->contextMenuAt(window->ruleList()->mapToGlobal(QPoint(20, 20)));
    poll.stop();
    ASSERT_NE(shown, nullptr);
    // One row means that the entry ran once. Handling both the action's own signal and the result
    // of the menu would add two.
    EXPECT_EQ(window->ruleModel()->rowCount(), 1);
    EXPECT_TRUE(window->rulesModified());
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(KestrunDlgTest, ANotificationEntryTriggeredInItsMenuFlipsThePreferenceWithItsTick) {
    open();
    QAction* reflection = window->menuAction(command::kNotifyReflection);
    ASSERT_NE(reflection, nullptr);
    const bool before = window->preferences().notifyReflection;
    ASSERT_EQ(reflection->isChecked(), before);
    // trigger() flips the tick of a checkable action by itself, while runCommand() starts from the
    // command id. Both ways must leave tick and preference equal; flipping the tick again in the
    // handler would undo the first.
    reflection->trigger();
    EXPECT_EQ(window->preferences().notifyReflection, !before);
    EXPECT_EQ(reflection->isChecked(), !before);
    window->runCommand(command::kNotifyReflection);
    EXPECT_EQ(window->preferences().notifyReflection, before);
    EXPECT_EQ(reflection->isChecked(), before);
}

// One entry of a menu as the user meets it: its command (0 for a separator,
// -1 for a submenu), text, whether it shows an icon, and its tick and state.
struct MenuEntry {
    int id;
    std::string text;
    bool icon = false;
    bool checkable = false;
    bool checked = false;
    bool enabled = true;
    // Compares all six fields. The defaults describe a plain enabled entry without icon or tick,
    // so an expected entry names only what differs.
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// Lets a failed comparison print the fields of an entry by name, where GoogleTest would otherwise
// show its bytes.
void PrintTo(const MenuEntry& e, std::ostream* out) {
    *out << '{' << e.id << ", \"" << e.text << "\", icon " << e.icon << ", checkable "
         << e.checkable << ", checked " << e.checked << ", enabled " << e.enabled << '}';
}

// Keeps the order of the menu, which the expected lists depend on. Separators and submenus are
// recognised first, since only an ordinary entry has its command id read from the action's data.
std::vector<MenuEntry> entriesOf(const QMenu* menu) {
    std::vector<MenuEntry> entries;
    for (const QAction* action : menu->actions()) {
        const int id = action->isSeparator()       ? 0
                       : action->menu() != nullptr ? -1
                                                   : action->data().toInt();
        entries.push_back({id, action->text().toStdString(), !action->icon().isNull(),
                           action->isCheckable(), action->isChecked(), action->isEnabled()});
    }
    return entries;
}

TEST_F(KestrunDlgTest, TheMenusListTheirEntriesInOrderWithTheirIconsAndTicks) {
    open();
    window->runCommand(command::kNotifyOutgoing);  // stored at the exit, read at the next start
    close();
    open();
    // Takes the menu from the button that opens it, so a menu attached to the wrong button fails
    // as well.
    const auto menuOf = [this](int button) { return window->button(button)->menu(); };
    // Recent Files is expected as a submenu (-1) and disabled, the last value, because no rule
    // file has been opened in this test.
    EXPECT_THAT(entriesOf(menuOf(control::kFileButton)),
                ElementsAre(MenuEntry{command::kFileOpen, "&Open...", true},
                            MenuEntry{-1, "&Recent Files", false, false, false, false},
                            MenuEntry{command::kFileSaveAs, "Save &As...", true},
                            MenuEntry{command::kFileExit, "E&xit"}));
    EXPECT_THAT(entriesOf(menuOf(control::kActionButton)),
                ElementsAre(MenuEntry{command::kActionEdit, "&Edit", true},
                            MenuEntry{command::kActionNew, "&New", true},
                            MenuEntry{command::kActionDelete, "&Delete", true}));
    EXPECT_EQ(menuOf(control::kNotificationButton)->title(), QStringLiteral("Notifications"));
    // Only outgoing is unticked: it was switched off in the first window, and this second one must
    // build its menu from the stored value.
    EXPECT_THAT(
        entriesOf(menuOf(control::kNotificationButton)),
        ElementsAre(
            MenuEntry{command::kNotifyIncoming, "&Incoming translation", false, true, true},
            MenuEntry{command::kNotifyOutgoing, "&Outgoing translation", false, true, false},
            MenuEntry{command::kNotifyReflection, "&Reflection", false, true, true},
            MenuEntry{command::kConnectionLog, "Connection &Log..."}));
    EXPECT_THAT(entriesOf(menuOf(control::kHelpButton)),
                ElementsAre(MenuEntry{command::kHelpTopics, "&Help Topics"},
                            MenuEntry{command::kOnlineHelp, "&Online Help..."},
                            MenuEntry{command::kCheckForUpdates, "&Check for Updates..."},
                            MenuEntry{command::kAbout, "&About"}));
    // The tray menu's two separators appear as id 0 with an empty text, so their places between
    // the commands are checked too.
    EXPECT_THAT(entriesOf(window->trayMenu()),
                ElementsAre(MenuEntry{command::kTrayOpen, "Open"}, MenuEntry{0, ""},
                            MenuEntry{command::kTrayAbout, "About"}, MenuEntry{0, ""},
                            MenuEntry{command::kTrayExit, "Exit"}));
}

}  // namespace
}  // namespace kestrun::ui
