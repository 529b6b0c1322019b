// The rule editor: its grid's rows and editors, and Commit's checks, driven
// through the real widgets.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QTreeWidgetItem>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/messages.h"
#include "rules/forwarding_rule.h"
#include "ui/dialog_units.h"
#include "ui/fake_prompter.h"
#include "ui/rule_properties_ctrl.h"
#include "ui/rule_properties_dlg.h"

namespace kestrun::ui {
namespace {

namespace id = rule_property;
using rules::ForwardingRule;

// Puts a rule into its fixed-size encoded form, so two rules can be compared whole with one
// EXPECT_EQ. The buffer starts zeroed, so a byte that encodeRule did not write would compare equal
// on both sides.
std::array<std::uint8_t, rules::rule_layout::kSize> bytesOf(const ForwardingRule& rule) {
    std::array<std::uint8_t, rules::rule_layout::kSize> bytes{};
    rules::encodeRule(rule, bytes);
    return bytes;
}

// A switched-on outgoing TCP rule for port 0, with a reserved byte that must
// survive every edit.
ForwardingRule plainRule() {
    // Fields not set below keep the defaults of ForwardingRule. The tests rely on the ports and
    // the reflection flag starting at zero: the range row reads "0, 0" and a first edit has a
    // known value to return to.
    ForwardingRule rule;
    rule.ruleId = 12;
    rule.enabled = 1;
    rule.isTcp = 1;
    rule.singlePort = 1;
    rule.outgoing = 1;
    rule.reserved = 0xA5;
    return rule;
}

// The shared fixture. gtest builds a new one for each test, so a rule edited or a warning recorded
// in one test never reaches the next.
class RulePropertiesTest : public ::testing::Test {
  protected:
    // Gives the dialog its own copy of the rule and fills the grid from the caller's. The two must
    // hold the same values, because Commit reads the grid back into workingRule and leaves the
    // fields without an editable row as they are there.
    void open(const ForwardingRule& rule) {
        dialog.workingRule = rule;
        ASSERT_TRUE(grid().fillFromRule(&rule));
        dialog.show();
        dialog.activateWindow();
        // QApplication::focusWidget() answers only for the active window, and focus changes end
        // edits, so the tests must not go on before the window is active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    }

    CRulePropertiesCtrl& grid() { return dialog.propertyGrid; }

    // Presses Commit as a user would, with any edit in progress ended first. An editor that loses
    // the focus finishes its edit, so its text has been taken or refused by the time the click
    // arrives.
    void clickCommit() {
        // Away from the grid first, as a click on the button takes the focus.
        dialog.commitButton()->setFocus();
        QTest::mouseClick(dialog.commitButton(), Qt::LeftButton);
    }

    // Looks at both visibility and result, because QDialog::Rejected is 0 and a new dialog's
    // result is 0 as well: the result alone cannot tell an open dialog from a cancelled one.
    bool stillOpen() const { return dialog.isVisible() && dialog.result() != QDialog::Accepted; }

    // Clicks the value cell of a row and answers the editor it opened, if any.
    template <typename Editor>
    Editor* clickValue(int dataId) {
        // An unknown id gives nullptr, the same answer as a row that opens no editor of the asked
        // type.
        QTreeWidgetItem* item = grid().findItemByData(dataId);
        if (item == nullptr) return nullptr;
        // The rectangle read next is in viewport coordinates, so the row has to be scrolled into
        // view first or the click could land outside the viewport.
        grid().scrollToItem(item);
        const QRect row = grid().visualItemRect(item);
        // Section 1 is the Value column. Its viewport position already allows for horizontal
        // scrolling, and 8 pixels more puts the click inside the cell, clear of the column border.
        const int x = grid().header()->sectionViewportPosition(1) + 8;
        QTest::mouseClick(grid().viewport(), Qt::LeftButton, {}, QPoint(x, row.center().y()));
        return openEditor<Editor>();
    }

    // Finds the visible editor of the given type, or nullptr when none is open. Called with
    // QWidget it matches an editor of any type.
    template <typename Editor>
    Editor* openEditor() {
        // A closed editor is hidden at once and deleted later.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Qt item views make their cell editors children of the viewport. Looking at direct
        // children only keeps out the widgets an editor has inside itself, such as the parts of a
        // combo box.
        for (Editor* editor :
             grid().viewport()->findChildren<Editor*>(Qt::FindDirectChildrenOnly)) {
            if (editor->isVisible()) return editor;
        }
        return nullptr;
    }

    // Column 1 holds the value. The row must exist, as the item is used without a null check.
    bool valueIsBold(int dataId) { return grid().findItemByData(dataId)->font(1).bold(); }

    // Whether the reason under the grid shows whole in its line.
    static bool reasonFits(const QLabel* line) {
        // The label wraps its text, so the height needed depends on the width. It is asked for at
        // the label's present width and compared with the height the layout gave it; a larger need
        // would mean a cut-off line.
        return line->heightForWidth(line->width()) <= line->height();
    }

    // Declared before the dialog, which is constructed with it. Members are destroyed in reverse
    // order, so the prompter also outlives the dialog.
    testing::FakePrompter prompter;
    CRulePropertiesDlg dialog{prompter};
};

// Checks the fixed layout before any rule is loaded. Positions are written in dialog units and
// converted with the dialog font, so the expected pixels follow the font in use.
TEST_F(RulePropertiesTest, LaysOutAToolDialogWithTheGridAndTheDefaultCommitButton) {
    const DialogUnits units(dialogFont());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Properties"));
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(dialog.isModal());
    // In units the parts add up as follows: the grid spans 7 to 145 of 152 across, leaving 7 on
    // each side; it ends at 135, the reason line runs from 137 to 153, and the button from 155 to
    // 169 of 176. The button is centred, with 51 on both sides of its 50.
    EXPECT_EQ(dialog.size(), units.size(152, 176));
    // Equal minimum and maximum sizes mean the user cannot resize the dialog.
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    EXPECT_EQ(grid().geometry(), units.rect(7, 7, 138, 128));
    // The line for a refused value's reason, empty until one is refused.
    EXPECT_EQ(dialog.reasonLine()->geometry(), units.rect(7, 137, 138, 16));
    EXPECT_TRUE(dialog.reasonLine()->wordWrap());
    EXPECT_TRUE(dialog.reasonLine()->text().isEmpty());
    EXPECT_EQ(dialog.commitButton()->geometry(), units.rect(51, 155, 50, 14));
    EXPECT_EQ(dialog.commitButton()->text(), QStringLiteral("Commit"));
    EXPECT_TRUE(dialog.commitButton()->isDefault());
    EXPECT_EQ(dialog.findChildren<QPushButton*>().size(), 1);  // no Cancel
    ASSERT_EQ(grid().columnCount(), 2);
    EXPECT_EQ(grid().headerItem()->text(0), QStringLiteral("Property"));
    EXPECT_EQ(grid().headerItem()->text(1), QStringLiteral("Value"));
    EXPECT_FALSE(grid().isHeaderHidden());
}

// Measures text against the real column widths, so a longer label or a changed width shows up here
// before it is cut off on screen.
TEST_F(RulePropertiesTest, EveryRowAndEveryValueFitsWithoutScrolling) {
    open(plainRule());
    CRulePropertiesCtrl& ctrl = grid();
    // Qt's item delegate leaves the focus frame margin plus one pixel on each side of a text,
    // hence the doubling.
    const int margins = 2 * (ctrl.style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
    QFont bold = ctrl.font();
    bold.setBold(true);  // a changed value is drawn bold
    const QFontMetrics names(ctrl.font());
    const QFontMetrics values(bold);
    // The list includes the widest pair of ports with its separator and the longest decimal a
    // signed 32-bit number can have. They are measured in bold, which is normally wider than the
    // plain font.
    for (const char* value : {"65535, 65535", "Outgoing", "Incoming", "Single Port", "Port Range",
                              "False", "-2147483648"}) {
        EXPECT_LE(values.horizontalAdvance(QString::fromUtf8(value)) + margins,
                  ctrl.header()->sectionSize(1))
            << value;
    }
    // Data ids run from 0 without gaps and kDstPortRange is the highest, so this loop reaches all
    // ten rows, including the two ports inside the group.
    for (int row = 0; row <= id::kDstPortRange; ++row) {
        const QTreeWidgetItem* item = ctrl.findItemByData(row);
        // A top-level name is indented one step and a port inside the group two, so First Port
        // needs its text, the margins and twice the indentation.
        const int depth = item->parent() != nullptr ? 2 : 1;
        EXPECT_LE(names.horizontalAdvance(item->text(0)) + margins + depth * ctrl.indentation(),
                  ctrl.header()->sectionSize(0))
            << row;
        EXPECT_LE(ctrl.visualItemRect(item).bottom(), ctrl.viewport()->height()) << row;
    }
    // The two columns fill the viewport exactly: a larger sum would bring up the horizontal scroll
    // bar and a smaller one would leave a gap at the right.
    EXPECT_EQ(ctrl.header()->sectionSize(0) + ctrl.header()->sectionSize(1),
              ctrl.viewport()->width());
    EXPECT_FALSE(ctrl.verticalScrollBar()->isVisible());
    EXPECT_FALSE(ctrl.horizontalScrollBar()->isVisible());
}

// A grid row as the tests compare it. The depth is 0 for a top-level row and 1 for a row inside
// the group; the defaulted comparison takes in all four fields.
struct Row {
    std::string name;
    int dataId;
    int depth;
    std::string value;
    friend bool operator==(const Row&, const Row&) = default;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Row.
// Without it a failed comparison would print raw bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << '{' << row.name << ", " << row.dataId << ", " << row.depth << ", " << row.value << '}';
}

// Lists the rows from top to bottom as they appear with the group expanded: a top-level row, then
// its children. It goes two levels deep, so a row nested further would not be listed.
std::vector<Row> rowsOf(const CRulePropertiesCtrl& grid) {
    std::vector<Row> rows;
    for (int i = 0; i < grid.topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = grid.topLevelItem(i);
        rows.push_back({item->text(0).toStdString(), item->data(0, Qt::UserRole).toInt(), 0,
                        item->text(1).toStdString()});
        for (int j = 0; j < item->childCount(); ++j) {
            const QTreeWidgetItem* child = item->child(j);
            rows.push_back({child->text(0).toStdString(), child->data(0, Qt::UserRole).toInt(), 1,
                            child->text(1).toStdString()});
        }
    }
    return rows;
}

// Ids and display order differ: from the top the ids run 0, 1, 7, 2, 9, 3, 4, 6, 5, 8. The
// expected rows hold them as plain numbers, so a renumbered constant fails here.
TEST_F(RulePropertiesTest, ShowsEveryFieldInDisplayOrderWithItsDataId) {
    const ForwardingRule fresh = rules::makeNewRule();
    ForwardingRule other;
    other.ruleId = 42;
    other.enabled = 2;  // any non-zero flag is true
    other.isTcp = 0;
    other.firstPort = 1000;
    other.lastPort = 1010;
    other.translateFirstPort = 2000;
    other.singlePort = 0;
    other.outgoing = 0;
    other.reflection = 7;
    // The id of a new rule comes from makeNewRule, so the expected text is built from the rule
    // itself and not written out.
    const std::string freshId = std::to_string(fresh.ruleId);
    const struct {
        const char* name;
        ForwardingRule rule;
        std::vector<Row> rows;
    } cases[] = {
        {"NewRule",
         fresh,
         {{"ID", 0, 0, freshId},
          {"Enabled", 1, 0, "False"},
          {"Traffic Direction", 7, 0, "Outgoing"},
          {"Protocol", 2, 0, "TCP"},
          {"Dst Port Range", 9, 0, "0, 0"},
          {"First Port", 3, 1, "0"},
          {"Last Port", 4, 1, "0"},
          {"Translate to First Port", 6, 0, "0"},
          {"Translated Coverage", 5, 0, "Single Port"},
          {"Traffic Reflection", 8, 0, "No"}}},
        {"EveryFieldSet",
         other,
         {{"ID", 0, 0, "42"},
          {"Enabled", 1, 0, "True"},
          {"Traffic Direction", 7, 0, "Incoming"},
          {"Protocol", 2, 0, "UDP"},
          {"Dst Port Range", 9, 0, "1000, 1010"},
          {"First Port", 3, 1, "1000"},
          {"Last Port", 4, 1, "1010"},
          {"Translate to First Port", 6, 0, "2000"},
          {"Translated Coverage", 5, 0, "Port Range"},
          {"Traffic Reflection", 8, 0, "Yes"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The grid is built without the dialog here, which shows that filling it needs nothing
        // from its owner.
        CRulePropertiesCtrl ctrl;
        ASSERT_TRUE(ctrl.fillFromRule(&c.rule));
        EXPECT_EQ(rowsOf(ctrl), c.rows);
        // A collapsed group would hide First Port and Last Port, so filling must leave it open.
        EXPECT_TRUE(ctrl.findItemByData(id::kDstPortRange)->isExpanded());
        // Filling again replaces the rows.
        ASSERT_TRUE(ctrl.fillFromRule(&c.rule));
        EXPECT_EQ(rowsOf(ctrl), c.rows);
    }
}

// A null rule is refused in both directions. The grid is filled before the null read, so that
// refusal cannot come from the grid being empty.
TEST_F(RulePropertiesTest, NoRuleAddsNothingAndReadsNothing) {
    CRulePropertiesCtrl ctrl;
    EXPECT_FALSE(ctrl.fillFromRule(nullptr));
    EXPECT_EQ(ctrl.topLevelItemCount(), 0);
    const ForwardingRule rule = plainRule();
    ASSERT_TRUE(ctrl.fillFromRule(&rule));
    EXPECT_FALSE(ctrl.readIntoRule(nullptr));
}

// One set of values typed into the grid and what Commit should make of it. The first six members
// are required; the rest default to an outgoing rule without reflection and no warning. A
// currentRow of -1 means the current row must not move, which holds for accepted rules and for the
// reflection warning alike.
struct CommitCase {
    const char* name;
    const char* firstPort;
    const char* lastPort;
    const char* translateFirstPort;
    const char* coverage;
    bool accepted;
    int currentRow = -1;  // the row made current when the ports are refused
    const char* direction = "Outgoing";
    const char* reflection = "No";
    bool warned = false;
};

void PrintTo(const CommitCase& testCase, std::ostream* out) { *out << testCase.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from RulePropertiesTest.
class CommitTest : public RulePropertiesTest, public ::testing::WithParamInterface<CommitCase> {};

TEST_P(CommitTest, ChecksTheRuleBeforeClosing) {
    const CommitCase& c = GetParam();
    const ForwardingRule original = plainRule();
    open(original);
    // The grid checks one value at a time, so a first port of 100 followed by a last port of 90 is
    // taken here. How the values fit together is judged only when Commit is pressed.
    for (const auto& [row, text] :
         std::vector<std::pair<int, const char*>>{{id::kFirstPort, c.firstPort},
                                                  {id::kLastPort, c.lastPort},
                                                  {id::kTranslateFirstPort, c.translateFirstPort},
                                                  {id::kTranslatedCoverage, c.coverage},
                                                  {id::kTrafficDirection, c.direction},
                                                  {id::kTrafficReflection, c.reflection}}) {
        ASSERT_TRUE(grid().setValueText(row, QString::fromUtf8(text))) << row << ' ' << text;
    }
    // Protocol is never the row at fault in these cases. Starting from it, any other current row
    // after Commit must have been chosen by Commit.
    grid().setCurrentItem(grid().findItemByData(id::kProtocol));

    clickCommit();

    EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted);
    EXPECT_EQ(stillOpen(), !c.accepted);
    if (c.currentRow >= 0) {
        EXPECT_EQ(grid().currentDataId(), c.currentRow);
        EXPECT_EQ(QApplication::focusWidget(), &grid());
    } else {
        EXPECT_EQ(grid().currentDataId(), id::kProtocol);  // the warning moves nothing
    }
    if (c.warned) {
        // Fatal on mismatch, because the next line indexes the first recorded message and needs
        // one to exist.
        ASSERT_EQ(prompter.texts(),
                  std::vector<std::string>{"Reflection for incoming traffic is not supported."});
        EXPECT_EQ(prompter.shown[0].kind, MessageKind::Warning);
    } else {
        EXPECT_TRUE(prompter.shown.empty());  // a refused port range has no message box
    }
    // Its reason shows under the grid instead.
    const std::string reason =
        c.currentRow == id::kLastPort             ? "The last port is below the first port."
        : c.currentRow == id::kTranslatedCoverage ? "The translated range goes past port 65535."
                                                  : "";
    EXPECT_EQ(dialog.reasonLine()->text().toStdString(), reason);
    EXPECT_TRUE(reasonFits(dialog.reasonLine()));
    // What was read stays in the rule, refused or not; the rest is untouched.
    const ForwardingRule& rule = dialog.workingRule;
    EXPECT_EQ(rule.firstPort, std::stoul(c.firstPort));
    EXPECT_EQ(rule.lastPort, std::stoul(c.lastPort));
    EXPECT_EQ(rule.translateFirstPort, std::stoul(c.translateFirstPort));
    EXPECT_EQ(rule.singlePort, std::string(c.coverage) == "Single Port" ? 1 : 0);
    EXPECT_EQ(rule.outgoing, std::string(c.direction) == "Outgoing" ? 1 : 0);
    EXPECT_EQ(rule.reflection, std::string(c.reflection) == "Yes" ? 1 : 0);
    // The id row is read-only and the reserved byte has no row, so both must come through from the
    // original rule.
    EXPECT_EQ(rule.ruleId, original.ruleId);
    EXPECT_EQ(rule.reserved, original.reserved);
}

// The translated range ends at the translated first port plus last minus first. From 65530, ports
// 1000 to 1010 would end at 65540 and are refused; from 65525 they end at exactly 65535 and pass.
// With Single Port the same 65530 passes, since the width of the range is then not added. Equal
// ports add 0, so even 65535 is a valid start.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommitTest,
    ::testing::Values(
        CommitCase{"LastPortBelowFirst", "100", "90", "0", "Single Port", false, id::kLastPort},
        // The range is checked before what it translates to.
        CommitCase{"LastPortBelowFirstBeforeTheTranslatedRange", "100", "90", "65535", "Port Range",
                   false, id::kLastPort},
        CommitCase{"TranslatedRangePast65535", "1000", "1010", "65530", "Port Range", false,
                   id::kTranslatedCoverage},
        CommitCase{"TranslatedRangeEndingAt65535", "1000", "1010", "65525", "Port Range", true},
        // 1 + 65535 wraps to 0 in 16 bits; it must still be refused.
        CommitCase{"WholePortSpaceShiftedByOne", "0", "65535", "1", "Port Range", false,
                   id::kTranslatedCoverage},
        CommitCase{"WholePortSpaceUnshifted", "0", "65535", "0", "Port Range", true},
        CommitCase{"SinglePortNearTheTop", "1000", "1010", "65530", "Single Port", true},
        CommitCase{"FirstPortEqualsLast", "500", "500", "65535", "Port Range", true},
        CommitCase{"ReflectionOfOutgoingTraffic", "80", "80", "8080", "Single Port", true, -1,
                   "Outgoing", "Yes"},
        CommitCase{"ReflectionOfIncomingTraffic", "80", "80", "8080", "Single Port", false, -1,
                   "Incoming", "Yes", true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A refused Commit must leave the dialog usable: after one value is corrected, the same dialog
// accepts the rule.
TEST_F(RulePropertiesTest, ReflectionOfIncomingTrafficIsRefusedUntilReflectionIsOff) {
    open(plainRule());
    ASSERT_TRUE(grid().setValueText(id::kTrafficDirection, QStringLiteral("Incoming")));
    ASSERT_TRUE(grid().setValueText(id::kTrafficReflection, QStringLiteral("Yes")));
    clickCommit();
    ASSERT_TRUE(stillOpen());
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0], FormattedMessage(messages::kReflectionIncomingUnsupported));

    ASSERT_TRUE(grid().setValueText(id::kTrafficReflection, QStringLiteral("No")));
    clickCommit();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Still one message, the one from the first attempt; the second Commit raised none.
    EXPECT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(dialog.workingRule.outgoing, 0);
    EXPECT_EQ(dialog.workingRule.reflection, 0);
}

// The reason goes as soon as a value changes, not at the next Commit, so it never describes values
// that are no longer in the grid.
TEST_F(RulePropertiesTest, TheReasonOfARefusedRangeGoesWhenAValueChanges) {
    open(plainRule());
    // Well-formed text with two valid ports, so the row takes it although the order is wrong; only
    // Commit refuses it.
    ASSERT_TRUE(grid().setValueText(id::kDstPortRange, QStringLiteral("100, 90")));
    clickCommit();
    ASSERT_TRUE(stillOpen());
    EXPECT_EQ(dialog.reasonLine()->text(),
              QStringLiteral("The last port is below the first port."));
    ASSERT_TRUE(grid().setValueText(id::kLastPort, QStringLiteral("110")));
    // Read before the second Commit, which could otherwise be what cleared the line.
    EXPECT_TRUE(dialog.reasonLine()->text().isEmpty());
    clickCommit();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// "Dst Port Range" holds two ports; an edit that ends with anything else says
// what the row wants, whether Enter or a click elsewhere ends it.
TEST_F(RulePropertiesTest, ARangeTypedInTheWrongFormSaysWhatTheRowWants) {
    const QString form =
        QStringLiteral("Type the range as two ports with a comma, for example 9000, 9010.");
    // Four wrong forms: one port, the wrong separator, and a missing port after or before the
    // comma.
    for (const char* typed : {"9000", "9000 - 9010", "9000,", ", 9010"}) {
        for (const bool byEnter : {true, false}) {
            SCOPED_TRACE(std::string(typed) + (byEnter ? " and Enter" : " and Commit"));
            // A new dialog for each of the eight passes, because a pass ends with its dialog
            // accepted and closed.
            CRulePropertiesDlg fresh{prompter};
            ForwardingRule original = plainRule();
            fresh.workingRule = original;
            ASSERT_TRUE(fresh.propertyGrid.fillFromRule(&original));
            fresh.show();
            fresh.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&fresh));
            CRulePropertiesCtrl& ctrl = fresh.propertyGrid;

            // The fixture's clickValue and openEditor work on its own dialog, so the same steps
            // are repeated here for this one.
            QTreeWidgetItem* range = ctrl.findItemByData(id::kDstPortRange);
            const QRect row = ctrl.visualItemRect(range);
            QTest::mouseClick(
                ctrl.viewport(), Qt::LeftButton, {},
                QPoint(ctrl.header()->sectionViewportPosition(1) + 8, row.center().y()));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QLineEdit* editor = nullptr;
            for (QLineEdit* e :
                 ctrl.viewport()->findChildren<QLineEdit*>(Qt::FindDirectChildrenOnly)) {
                if (e->isVisible()) editor = e;
            }
            ASSERT_NE(editor, nullptr);
            QTest::keyClicks(editor, QString::fromUtf8(typed));
            // With Enter the edit is ended by the key and the Commit click comes after it. Without
            // it, the editor is still open when the button takes the focus. The checks below
            // expect the same outcome from both.
            if (byEnter) QTest::keyClick(editor, Qt::Key_Return);
            // A click on Commit takes the focus from the editor, which ends the
            // edit, and keeps the dialog open this once.
            fresh.commitButton()->setFocus();
            QTest::mouseClick(fresh.commitButton(), Qt::LeftButton);

            EXPECT_EQ(fresh.reasonLine()->text(), form);
            EXPECT_TRUE(reasonFits(fresh.reasonLine()));
            // The refused text is dropped and the row shows its earlier value again.
            EXPECT_EQ(ctrl.valueText(id::kDstPortRange), QStringLiteral("0, 0"));
            EXPECT_TRUE(fresh.isVisible());
            // The range stays the current row, so the user is left where the correction is needed.
            EXPECT_EQ(ctrl.currentDataId(), id::kDstPortRange);
            EXPECT_TRUE(prompter.shown.empty());

            // Typed again in its form, the range is taken and the reason goes.
            ASSERT_TRUE(ctrl.setValueText(id::kDstPortRange, QStringLiteral("9000, 9010")));
            EXPECT_TRUE(fresh.reasonLine()->text().isEmpty());
            QTest::mouseClick(fresh.commitButton(), Qt::LeftButton);
            EXPECT_EQ(fresh.result(), QDialog::Accepted);
            EXPECT_EQ(fresh.workingRule.firstPort, 9000);
            EXPECT_EQ(fresh.workingRule.lastPort, 9010);
        }
    }
}

// Calls focusField directly for the fields a failed check can name. SinglePort leads to the
// Translated Coverage row, where that flag is edited.
TEST_F(RulePropertiesTest, AFieldAtFaultHasItsRowMadeCurrentWithTheFocus) {
    open(plainRule());
    const struct {
        rules::RuleField field;
        int row;
    } cases[] = {
        {rules::RuleField::LastPort, id::kLastPort},
        {rules::RuleField::SinglePort, id::kTranslatedCoverage},
        {rules::RuleField::Reflection, id::kTrafficReflection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        // Focus and current row are moved away before each call, so a pass cannot succeed on what
        // the previous one left behind.
        dialog.commitButton()->setFocus();
        grid().setCurrentItem(grid().findItemByData(id::kProtocol));
        grid().focusField(c.field);
        EXPECT_EQ(grid().currentDataId(), c.row);
        EXPECT_EQ(QApplication::focusWidget(), &grid());
    }
    // RuleField::None must move nothing: the current row is still the one from the last case, and
    // the focus stays on the button.
    dialog.commitButton()->setFocus();
    grid().focusField(rules::RuleField::None);
    EXPECT_EQ(grid().currentDataId(), id::kTrafficReflection);
    EXPECT_EQ(QApplication::focusWidget(), dialog.commitButton());
}

// The encoded bytes are compared, so the reserved byte counts along with the visible fields. The
// values have to pass Commit's checks: ports 80 to 88 from 8080 end at 8088, and reflection is on
// for outgoing traffic.
TEST_F(RulePropertiesTest, CommitWithoutChangesGivesTheRuleBackByteForByte) {
    ForwardingRule original = plainRule();
    original.ruleId = 77;
    original.isTcp = 0;
    original.firstPort = 80;
    original.lastPort = 88;
    original.translateFirstPort = 8080;
    original.singlePort = 0;
    original.reflection = 1;
    open(original);
    clickCommit();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(bytesOf(dialog.workingRule), bytesOf(original));
}

// Tries the ways an id could change: setting its text, clicking its cell, typing and F2. It then
// checks that reading the grid does not write the id.
TEST_F(RulePropertiesTest, TheIdCannotBeEditedAndIsNotReadBack) {
    ForwardingRule original = plainRule();
    original.ruleId = 5;
    open(original);
    QTreeWidgetItem* idRow = grid().findItemByData(id::kId);
    ASSERT_NE(idRow, nullptr);
    EXPECT_FALSE(idRow->flags().testFlag(Qt::ItemIsEditable));
    EXPECT_FALSE(grid().setValueText(id::kId, QStringLiteral("6")));
    EXPECT_EQ(clickValue<QLineEdit>(id::kId), nullptr);
    QTest::keyClicks(&grid(), QStringLiteral("6"));
    QTest::keyClick(&grid(), Qt::Key_F2);
    // Asks for a plain QWidget so that an editor of any type would be noticed.
    EXPECT_EQ(openEditor<QWidget>(), nullptr);
    EXPECT_EQ(grid().valueText(id::kId), QStringLiteral("5"));

    // Read into another rule, the grid leaves that rule's id alone.
    ForwardingRule other = plainRule();
    other.ruleId = 9;
    ASSERT_TRUE(grid().readIntoRule(&other));
    EXPECT_EQ(other.ruleId, 9u);

    clickCommit();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.workingRule.ruleId, 5u);
}

// Texts must match an option exactly: another letter case, a shortened option and a similar word
// are all refused, and the value stays as it was.
TEST_F(RulePropertiesTest, ChoicesOfferTheirTwoValuesAndNothingElse) {
    const struct {
        int row;
        std::vector<QString> options;
        QString refused;
    } cases[] = {
        {id::kEnabled, {"True", "False"}, "true"},
        {id::kTrafficDirection, {"Outgoing", "Incoming"}, "Outbound"},
        {id::kProtocol, {"TCP", "UDP"}, "tcp"},
        {id::kTranslatedCoverage, {"Single Port", "Port Range"}, "Single"},
        {id::kTrafficReflection, {"Yes", "No"}, ""},
    };
    open(plainRule());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const QString before = grid().valueText(c.row);
        EXPECT_FALSE(grid().setValueText(c.row, c.refused));
        EXPECT_EQ(grid().valueText(c.row), before);

        QComboBox* combo = clickValue<QComboBox>(c.row);
        ASSERT_NE(combo, nullptr);
        EXPECT_FALSE(combo->isEditable());
        std::vector<QString> offered;
        for (int i = 0; i < combo->count(); ++i) offered.push_back(combo->itemText(i));
        EXPECT_EQ(offered, c.options);
        EXPECT_EQ(combo->currentText(), before);

        // Picking the other value with the keyboard takes it at once.
        const QString other = before == c.options[0] ? c.options[1] : c.options[0];
        // Down moves from the first option to the second and Up the other way. No Enter follows,
        // so the new value on the row shows that the pick itself ended the edit.
        QTest::keyClick(combo, before == c.options[0] ? Qt::Key_Down : Qt::Key_Up);
        EXPECT_EQ(grid().valueText(c.row), other);
        EXPECT_EQ(openEditor<QComboBox>(), nullptr);
    }
    // Incoming traffic is not reflected, so that pick is taken back.
    ASSERT_TRUE(grid().setValueText(id::kTrafficReflection, QStringLiteral("No")));
    clickCommit();
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    const ForwardingRule& rule = dialog.workingRule;
    // These four flags were 1 in plainRule, and the loop switched each to its other value, so they
    // must all read 0.
    EXPECT_EQ(rule.enabled, 0);
    EXPECT_EQ(rule.outgoing, 0);
    EXPECT_EQ(rule.isTcp, 0);
    EXPECT_EQ(rule.singlePort, 0);
}

// Tests one port row and then the group row. A refused text must leave the earlier value in place,
// not clear or clamp it.
TEST_F(RulePropertiesTest, PortsHoldOnlyUnsigned16BitNumbers) {
    open(plainRule());
    for (const char* refused : {"65536", "70000", "-1", "12a", "", " ", "1e3", "0x10", "123456"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(grid().setValueText(id::kTranslateFirstPort, QString::fromUtf8(refused)));
        EXPECT_EQ(grid().valueText(id::kTranslateFirstPort), QStringLiteral("0"));
    }
    EXPECT_TRUE(grid().setValueText(id::kTranslateFirstPort, QStringLiteral("65535")));
    EXPECT_EQ(grid().valueText(id::kTranslateFirstPort), QStringLiteral("65535"));
    // A leading zero is read as decimal, not octal, and is dropped from the text shown.
    EXPECT_TRUE(grid().setValueText(id::kTranslateFirstPort, QStringLiteral("080")));
    EXPECT_EQ(grid().valueText(id::kTranslateFirstPort), QStringLiteral("80"));

    // The group row takes both ports at once, and only both.
    EXPECT_TRUE(grid().setValueText(id::kDstPortRange, QStringLiteral("20,30")));
    EXPECT_EQ(grid().valueText(id::kFirstPort), QStringLiteral("20"));
    EXPECT_EQ(grid().valueText(id::kLastPort), QStringLiteral("30"));
    EXPECT_EQ(grid().valueText(id::kDstPortRange), QStringLiteral("20, 30"));
    // A range is taken whole or not at all: "40, 70000" has a valid first port, yet both old ports
    // stay.
    for (const char* refused : {"40", "40, 70000", "40, 50, 60", ", 50"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(grid().setValueText(id::kDstPortRange, QString::fromUtf8(refused)));
        EXPECT_EQ(grid().valueText(id::kDstPortRange), QStringLiteral("20, 30"));
    }
    // A port of the group edited alone shows on the group row.
    EXPECT_TRUE(grid().setValueText(id::kLastPort, QStringLiteral("31")));
    EXPECT_EQ(grid().valueText(id::kDstPortRange), QStringLiteral("20, 31"));
}

TEST_F(RulePropertiesTest, TypedPortsStopAt65535AndEnterEndsTheEditBeforeCommitting) {
    open(plainRule());
    QLineEdit* editor = clickValue<QLineEdit>(id::kFirstPort);
    ASSERT_NE(editor, nullptr);
    // The typed digits replace the 0 the editor opened with. The first four make 7000, which is
    // allowed, and one more 0 would make 70000, so that key has no effect.
    QTest::keyClicks(editor, QStringLiteral("70000"));
    EXPECT_EQ(editor->text(), QStringLiteral("7000"));  // the last digit would pass 65535
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(grid().valueText(id::kFirstPort), QStringLiteral("7000"));
    // The first port is now above the last, which the grid allows until Commit, so ports can be
    // edited one after the other in any order.
    EXPECT_EQ(grid().valueText(id::kDstPortRange), QStringLiteral("7000, 0"));
    EXPECT_TRUE(stillOpen());  // that Enter only ended the edit

    editor = clickValue<QLineEdit>(id::kDstPortRange);
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(editor, QStringLiteral("7000, 7009"));
    // Key_Enter is the keypad key and Key_Return the main one; both have to end an edit.
    QTest::keyClick(editor, Qt::Key_Enter);
    EXPECT_EQ(grid().valueText(id::kLastPort), QStringLiteral("7009"));

    // Enter outside an editor presses Commit.
    QTest::keyClick(&grid(), Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.workingRule.firstPort, 7000);
    EXPECT_EQ(dialog.workingRule.lastPort, 7009);
}

// Bold compares a value with the one first loaded and does not remember that it was edited.
TEST_F(RulePropertiesTest, ChangedValuesAreBoldUntilChangedBack) {
    open(plainRule());
    for (int row = 0; row <= id::kDstPortRange; ++row) EXPECT_FALSE(valueIsBold(row)) << row;

    ASSERT_TRUE(grid().setValueText(id::kProtocol, QStringLiteral("UDP")));
    ASSERT_TRUE(grid().setValueText(id::kFirstPort, QStringLiteral("5")));
    ASSERT_TRUE(grid().setValueText(id::kTranslateFirstPort, QStringLiteral("0")));  // unchanged
    for (int row = 0; row <= id::kDstPortRange; ++row) {
        // Editing First Port also changes the text of its group row, so both turn bold, while Last
        // Port does not.
        const bool changed =
            row == id::kProtocol || row == id::kFirstPort || row == id::kDstPortRange;
        EXPECT_EQ(valueIsBold(row), changed) << row;
    }

    ASSERT_TRUE(grid().setValueText(id::kProtocol, QStringLiteral("TCP")));
    // One edit of the group row puts both ports back, so the bold goes from First Port and from
    // the group.
    ASSERT_TRUE(grid().setValueText(id::kDstPortRange, QStringLiteral("0, 0")));
    for (int row = 0; row <= id::kDstPortRange; ++row) EXPECT_FALSE(valueIsBold(row)) << row;
}

// Esc acts on the innermost thing open: an editor first, and the dialog only when no edit is in
// progress.
TEST_F(RulePropertiesTest, EscCancelsAnOpenEditThenRejectsTheDialog) {
    const ForwardingRule source = plainRule();
    open(source);
    QLineEdit* editor = clickValue<QLineEdit>(id::kTranslateFirstPort);
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(editor, QStringLiteral("443"));
    QTest::keyClick(editor, Qt::Key_Escape);
    EXPECT_EQ(grid().valueText(id::kTranslateFirstPort), QStringLiteral("0"));
    ASSERT_TRUE(stillOpen());

    // A range left half typed by Esc is not refused: nothing was asked of it.
    editor = clickValue<QLineEdit>(id::kDstPortRange);
    ASSERT_NE(editor, nullptr);
    // Without a comma this text would be refused if Enter ended the edit, so the empty reason
    // below shows that Esc skips the check.
    QTest::keyClicks(editor, QStringLiteral("9000"));
    QTest::keyClick(editor, Qt::Key_Escape);
    EXPECT_EQ(grid().valueText(id::kDstPortRange), QStringLiteral("0, 0"));
    EXPECT_TRUE(dialog.reasonLine()->text().isEmpty());
    ASSERT_TRUE(stillOpen());

    // Leaves a change in the grid that was never committed. The grid reaches workingRule only
    // through Commit, so after Esc the rule must still match the source byte for byte.
    ASSERT_TRUE(grid().setValueText(id::kProtocol, QStringLiteral("UDP")));
    QTest::keyClick(&grid(), Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(bytesOf(dialog.workingRule), bytesOf(source));
    EXPECT_TRUE(prompter.shown.empty());
}

}  // namespace
}  // namespace kestrun::ui
