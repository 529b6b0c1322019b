// Rules that go to another computer in the desktop application: the rule
// editor's "Translate to Address" row, the list's column, and the window's
// saves and loads of such rules.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidgetItem>
#include <string>
#include <vector>

#include "rules/rule_file.h"
#include "support/rule_fields.h"
#include "support/target_address_cases.h"
#include "support/temp_dir.h"
#include "ui/command_ids.h"
#include "ui/dialog_units.h"
#include "ui/fake_prompter.h"
#include "ui/rule_field_parsing.h"
#include "ui/rule_list_ctrl.h"
#include "ui/rule_list_model.h"
#include "ui/rule_properties_ctrl.h"
#include "ui/rule_properties_dlg.h"
#include "ui/window_fixture.h"

namespace kestrun::ui {
namespace {

namespace id = rule_property;
using kestrun::testing::rule;
using rules::ForwardingRule;
using rules::TargetAddress;

// For literals that are known to parse: the optional is dereferenced without a check, so a text
// that parseTargetAddress refuses must not be passed here.
TargetAddress address(const char* text) { return *rules::parseTargetAddress(text); }

// Port 8080 sent on to port 80. Each call builds an equal rule, so tests also use it as the
// expected value after an edit.
ForwardingRule incomingRule() { return rule({.first = 8080, .last = 8080, .to = 80, .id = 12}); }

// --- Typed text ---------------------------------------------------------------

TEST(AddressText, IsJudgedAsItIsTyped) {
    struct Case {
        const char* typed;
        QValidator::State state;
    };
    for (const Case& c : {
             Case{"", QValidator::Acceptable},  // no address: this computer
             Case{"   ", QValidator::Acceptable},
             Case{"1", QValidator::Intermediate},
             Case{"192.168.", QValidator::Intermediate},
             Case{"192.168.1.5", QValidator::Acceptable},
             Case{" 192.168.1.5 ", QValidator::Acceptable},
             Case{"2001:db8:", QValidator::Intermediate},
             Case{"2001:db8::5", QValidator::Acceptable},
             // Addresses, but none a rule may send to: not yet a value.
             Case{"::ffff:10.0.0.1", QValidator::Intermediate},
             Case{"127.0.0.1", QValidator::Intermediate},
             Case{"fe80::1", QValidator::Intermediate},
             Case{"192.168.1.256", QValidator::Intermediate},
             Case{"10.0.0.1/24", QValidator::Invalid},
             Case{"host", QValidator::Invalid},
             Case{"fe80::1%eth0", QValidator::Invalid},
             Case{"1111:2222:3333:4444:5555:6666:7777:8888:9999:0", QValidator::Invalid},
         }) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(addressState(QString::fromUtf8(c.typed)), c.state);
    }
}

// --- The grid -----------------------------------------------------------------

std::vector<std::string> rowNames(const CRulePropertiesCtrl& grid) {
    // Reads column 0 of the top-level items from top to bottom, so comparing the result checks
    // both which rows exist and their order.
    std::vector<std::string> names;
    for (int i = 0; i < grid.topLevelItemCount(); ++i) {
        names.push_back(grid.topLevelItem(i)->text(0).toStdString());
    }
    return names;
}

TEST(AddressRow, StandsBeforeTheTranslatedPortWithTheAddressInItsShortForm) {
    const ForwardingRule r = incomingRule();
    struct Case {
        std::optional<TargetAddress> address;
        const char* shown;
    };
    // The third address is written with leading zeros and a spare zero group, so the expected
    // 2001:db8::5 shows that the row prints the parsed value and not the text it came from.
    for (const Case& c : {Case{std::nullopt, ""}, Case{address("192.168.1.5"), "192.168.1.5"},
                          Case{address("2001:0db8:0:0::0005"), "2001:db8::5"}}) {
        SCOPED_TRACE(c.shown);
        CRulePropertiesCtrl grid;
        ASSERT_TRUE(grid.fillFromRule(&r, c.address));
        EXPECT_EQ(rowNames(grid),
                  (std::vector<std::string>{"ID", "Enabled", "Traffic Direction", "Protocol",
                                            "Dst Port Range", "Translate to Address",
                                            "Translate to First Port", "Translated Coverage",
                                            "Traffic Reflection"}));
        EXPECT_EQ(grid.valueText(id::kTranslateAddress).toStdString(), c.shown);
        // Starts with an address that no case uses. For the case without one, readAddress has to
        // overwrite it with nullopt and still return true: an empty row is a value that was read,
        // not a failure.
        std::optional<TargetAddress> read = address("10.9.9.9");
        ASSERT_TRUE(grid.readAddress(&read));
        EXPECT_EQ(read, c.address);
    }
    // A grid filled from the rule alone has no such row, and reads none.
    CRulePropertiesCtrl plain;
    // Filled without the second argument the grid leaves the row out, which differs from passing
    // nullopt: that gives an empty row, as the first case above shows.
    ASSERT_TRUE(plain.fillFromRule(&r));
    EXPECT_EQ(plain.findItemByData(id::kTranslateAddress), nullptr);
    std::optional<TargetAddress> untouched = address("10.9.9.9");
    // The return value tells the two apart: false means there is no row to read, and the caller's
    // address must then stay as it was.
    EXPECT_FALSE(plain.readAddress(&untouched));
    EXPECT_EQ(untouched, address("10.9.9.9"));
}

TEST(AddressRow, HoldsOnlyAnAddressOrNothing) {
    const ForwardingRule r = incomingRule();
    CRulePropertiesCtrl grid;
    // One grid serves all the cases, so each starts from what the case before left. After a
    // refused text the row shows the last one taken: "::g" leaves 2001:db8::5 from the line above
    // it. Reordering the cases changes what they must expect.
    ASSERT_TRUE(grid.fillFromRule(&r, address("10.0.0.1")));
    struct Case {
        const char* text;
        bool taken;
        const char* shown;  // afterwards
    };
    for (const Case& c : {
             Case{"192.168.1", false, "10.0.0.1"},
             Case{"example.org", false, "10.0.0.1"},
             Case{"1.2.3.4.5", false, "10.0.0.1"},
             Case{" 2001:0DB8::0005 ", true, "2001:db8::5"},
             Case{"::g", false, "2001:db8::5"},
             Case{"  ", true, ""},
             Case{"172.16.0.9", true, "172.16.0.9"},
             Case{"127.0.0.1", false, "172.16.0.9"},
             Case{"::ffff:198.18.2.2", false, "172.16.0.9"},
         }) {
        SCOPED_TRACE(c.text);
        // setValueText reports whether the text was taken. Blanks around an address are dropped,
        // and blanks alone count as no address, so they are taken and empty the row.
        EXPECT_EQ(grid.setValueText(id::kTranslateAddress, QString::fromUtf8(c.text)), c.taken);
        EXPECT_EQ(grid.valueText(id::kTranslateAddress).toStdString(), c.shown);
    }
    // Changed from what it was created with: bold, as every changed value.
    EXPECT_TRUE(grid.findItemByData(id::kTranslateAddress)->font(1).bold());
}

// --- The dialog ---------------------------------------------------------------

class AddressEditTest : public ::testing::Test {
  protected:
    // Puts the same address into the dialog and into its grid, since the two are filled separately
    // here. The ASSERTs end only this helper and not the test that called it.
    void open(const std::optional<TargetAddress>& address) {
        dialog.workingRule = incomingRule();
        dialog.workingAddress = address;
        ASSERT_TRUE(dialog.propertyGrid.fillFromRule(&dialog.workingRule, address));
        dialog.show();
        dialog.activateWindow();
        // Key presses and focus changes reach the cell editor as they would for a user only when
        // the window is active, so the tests wait for that before they type.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    }

    void clickCommit() {
        // The focus goes to the button first, so a cell editor that is still open in the grid has
        // lost it before the click arrives.
        dialog.commitButton()->setFocus();
        QTest::mouseClick(dialog.commitButton(), Qt::LeftButton);
    }

    // Clicks the address row's value and answers its editor.
    QLineEdit* editAddress() {
        // Clicks 8 pixels inside the value column at the height of the address row, which opens
        // the editor there. The position is worked out anew on each call, so it follows the row
        // and the column width.
        CRulePropertiesCtrl& grid = dialog.propertyGrid;
        const QRect row = grid.visualItemRect(grid.findItemByData(id::kTranslateAddress));
        QTest::mouseClick(grid.viewport(), Qt::LeftButton, {},
                          QPoint(grid.header()->sectionViewportPosition(1) + 8, row.center().y()));
        // A closed editor is deleted later, through a posted event. Sending those events now
        // removes the one from an earlier call, which could otherwise be found below in place of
        // the new editor.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Cell editors are direct children of the viewport. When none is visible the result is
        // nullptr, so callers check it before typing.
        for (QLineEdit* e : grid.viewport()->findChildren<QLineEdit*>(Qt::FindDirectChildrenOnly)) {
            if (e->isVisible()) return e;
        }
        return nullptr;
    }

    // Declared before the dialog, which is constructed with it: members are built in this order
    // and destroyed in reverse, so the prompter outlives the dialog.
    testing::FakePrompter prompter;
    CRulePropertiesDlg dialog{prompter};
};

TEST_F(AddressEditTest, CommitStoresTheAddressBesideTheRule) {
    struct Case {
        const char* name;
        std::optional<TargetAddress> before;
        const char* typed;
        std::optional<TargetAddress> after;
    };
    for (const Case& c : {
             Case{"Set", std::nullopt, "192.168.1.5", address("192.168.1.5")},
             Case{"Changed", address("192.168.1.5"), "2001:db8::5", address("2001:db8::5")},
             Case{"Cleared", address("192.168.1.5"), "", std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        // Each case gets a dialog of its own, because accept() ends one with a result. It is never
        // shown: the text goes in through setValueText, and accept() is called directly in place
        // of a click on Commit.
        CRulePropertiesDlg fresh{prompter};
        fresh.workingRule = incomingRule();
        fresh.workingAddress = c.before;
        ASSERT_TRUE(fresh.propertyGrid.fillFromRule(&fresh.workingRule, c.before));
        ASSERT_TRUE(fresh.propertyGrid.setValueText(id::kTranslateAddress, c.typed));
        fresh.accept();
        EXPECT_EQ(fresh.result(), QDialog::Accepted);
        // The address travels beside the rule and not in it, so a change to it must show here and
        // leave workingRule equal to a newly built one.
        EXPECT_EQ(fresh.workingAddress, c.after);
        EXPECT_EQ(fresh.workingRule, incomingRule());  // the 16 bytes as they were
    }
}

TEST_F(AddressEditTest, ATypedTextThatIsNoAddressSaysWhatTheRowWants) {
    open(address("10.0.0.1"));
    QLineEdit* editor = editAddress();
    ASSERT_NE(editor, nullptr);
    QTest::keyClick(editor, Qt::Key_Backspace);  // the text is selected: it goes
    // Three of the four numbers: each keystroke is allowed, as the text could still become an
    // address, but Return finds it unfinished.
    QTest::keyClicks(editor, QStringLiteral("192.168.1"));
    QTest::keyClick(editor, Qt::Key_Return);
    clickCommit();

    EXPECT_EQ(dialog.reasonLine()->text(), addressFormText());
    const QLabel* line = dialog.reasonLine();
    // The label wraps its text, so the height it needs depends on its width. Needing more than it
    // has would mean that the end of the reason is cut off.
    EXPECT_LE(line->heightForWidth(line->width()), line->height());  // shown whole
    EXPECT_TRUE(dialog.isVisible());
    // After the refused Commit the address row is the current one, so the user is back where the
    // mistake is, and the row still holds the address from before the typing.
    EXPECT_EQ(dialog.propertyGrid.currentDataId(), id::kTranslateAddress);
    EXPECT_EQ(dialog.propertyGrid.valueText(id::kTranslateAddress), QStringLiteral("10.0.0.1"));
    // The reason appears in the dialog's own line; no message box may come up for it.
    EXPECT_TRUE(prompter.shown.empty());

    // Typed whole, it is taken and the reason goes.
    ASSERT_TRUE(
        dialog.propertyGrid.setValueText(id::kTranslateAddress, QStringLiteral("192.168.1.9")));
    // The reason goes as soon as the row takes a value, before Commit is clicked again.
    EXPECT_TRUE(dialog.reasonLine()->text().isEmpty());
    clickCommit();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.workingAddress, address("192.168.1.9"));
}

// An address no rule may send to is refused with its reason in place of what
// the row wants, shown whole; a typo still says what the row wants.
TEST_F(AddressEditTest, AnAddressNoRuleMaySendToSaysWhy) {
    open(address("10.0.0.1"));
    for (const kestrun::testing::TargetAddressCase& c : kestrun::testing::kTargetAddressCases) {
        if (std::string_view(c.refusal).empty()) continue;
        SCOPED_TRACE(c.text);
        QLineEdit* editor = editAddress();
        ASSERT_NE(editor, nullptr);
        editor->selectAll();
        QTest::keyClick(editor, Qt::Key_Backspace);
        QTest::keyClicks(editor, QString::fromUtf8(c.text));
        QTest::keyClick(editor, Qt::Key_Return);
        // Checked right after Return, without Commit: the refusal is told when the editor closes.
        // The next pass opens the editor again, so a refused text must not keep the row from being
        // edited.
        EXPECT_EQ(dialog.reasonLine()->text().toStdString(), c.refusal);
        const QLabel* line = dialog.reasonLine();
        EXPECT_LE(line->heightForWidth(line->width()), line->height());
        EXPECT_EQ(dialog.propertyGrid.valueText(id::kTranslateAddress), QStringLiteral("10.0.0.1"));
    }
    clickCommit();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.propertyGrid.currentDataId(), id::kTranslateAddress);
    EXPECT_TRUE(prompter.shown.empty());
}

// A rule from an older file may hold such an address: the row shows it as it
// is, and Commit says why it cannot stay, leaving the rule as it was, until
// the row is changed.
TEST_F(AddressEditTest, AnOlderRulesRefusedAddressIsToldAtCommit) {
    // Uses readTargetAddress and not the address() helper, because the value has to be held even
    // though the row would refuse it as typed text.
    const std::optional<TargetAddress> loopback = rules::readTargetAddress("127.0.0.1");
    open(loopback);
    EXPECT_EQ(dialog.propertyGrid.valueText(id::kTranslateAddress), QStringLiteral("127.0.0.1"));
    clickCommit();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.reasonLine()->text(),
              QStringLiteral("127.0.0.1 is a loopback address: connections cannot be sent there "
                             "from another computer."));
    EXPECT_EQ(dialog.propertyGrid.currentDataId(), id::kTranslateAddress);
    // A refused Commit must not write to workingAddress, so the address the dialog was opened with
    // is still there.
    EXPECT_EQ(dialog.workingAddress, loopback);

    // Replacing the address in the row is enough to free Commit; nothing else in the dialog has to
    // be changed or reset.
    ASSERT_TRUE(
        dialog.propertyGrid.setValueText(id::kTranslateAddress, QStringLiteral("198.18.2.2")));
    clickCommit();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.workingAddress, address("198.18.2.2"));
}

// The dialog grows for the row: every row shows without scrolling, and the
// longest address fits its column, bold as a changed value is.
// The widest address a target can be in the grid's bold font: eight groups
// of the widest hex digit, where one is wider than the others.
std::string widestAddress(QFont bold) {
    // The font is a copy, so making it bold does not touch the caller's. It must be bold before
    // the metrics are taken, or the digits would be compared at the regular weight.
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    char widest = '0';
    for (const char c : std::string_view("0123456789abcdef")) {
        if (metrics.horizontalAdvance(QLatin1Char(c)) >
            metrics.horizontalAdvance(QLatin1Char(widest)))
            widest = c;
    }
    std::string text;
    // Eight groups of four digits with seven colons between them give 39 characters, the full
    // length of an IPv6 address written in hex groups.
    for (int group = 0; group < 8; ++group) {
        if (group > 0) text += ':';
        text += std::string(4, widest);
    }
    // All of one digit may name no one computer: 0000:... is the
    // unspecified address (and ::1 loopback), ffff:... multicast.
    if (widest == 'f') text[1] = 'e';
    // Only the first character is replaced, so nearly all of the digits keep the widest form while
    // the text becomes one that the address() helper can dereference.
    if (!rules::parseTargetAddress(text)) text.front() = '2';
    return text;
}

TEST_F(AddressEditTest, EveryRowAndTheWidestAddressFitWithoutScrolling) {
    open(address(widestAddress(dialog.propertyGrid.font()).c_str()));
    CRulePropertiesCtrl& grid = dialog.propertyGrid;
    QFont bold = grid.font();
    bold.setBold(true);
    // The item delegate draws its text inside a margin of the style's focus frame plus one pixel
    // on each side. With a frame margin of 2 that is 2 * (2 + 1) = 6 pixels, which the column
    // needs on top of the text to avoid cutting it.
    const int margins = 2 * (grid.style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
    EXPECT_LE(QFontMetrics(bold).horizontalAdvance(grid.valueText(id::kTranslateAddress)) + margins,
              grid.header()->sectionSize(1));
    EXPECT_FALSE(grid.verticalScrollBar()->isVisible());
    EXPECT_FALSE(grid.horizontalScrollBar()->isVisible());
    // Counts property ids, up to and including the address's, and not positions: findItemByData
    // turns each into its item, so the order of the rows on screen does not matter.
    for (int row = 0; row <= id::kTranslateAddress; ++row) {
        EXPECT_LE(grid.visualItemRect(grid.findItemByData(row)).bottom(), grid.viewport()->height())
            << row;
    }
    // The line and Commit below the grid, Commit still inside the dialog.
    EXPECT_GE(dialog.reasonLine()->geometry().top(), grid.geometry().bottom());
    EXPECT_GE(dialog.commitButton()->geometry().top(), dialog.reasonLine()->geometry().bottom());
    EXPECT_LE(dialog.commitButton()->geometry().bottom(), dialog.height());
}

// The editor refuses characters that no address has as they are typed.
TEST_F(AddressEditTest, CharactersNoAddressHasAreNotTyped) {
    open(std::nullopt);
    QLineEdit* editor = editAddress();
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(editor, QStringLiteral("10.x0.0/.1"));
    EXPECT_EQ(editor->text(), QStringLiteral("10.0.0.1"));
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(dialog.propertyGrid.valueText(id::kTranslateAddress), QStringLiteral("10.0.0.1"));
}

// --- The window ---------------------------------------------------------------

class AddressWindowTest : public kestrun::testing::FileWindowFixture {
  protected:
    // Builds an equal set on each call, so the tests can write it to a file and later compare the
    // window's rules with a new one. The first rule sends one port to an IPv4 address, the second
    // a range of ten ports to an IPv6 address.
    static rules::RuleSet twoRules() {
        rules::RuleSet set;
        set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}), address("192.168.1.5"));
        set.append(rule({.outgoing = true,
                         .first = 5000,
                         .last = 5009,
                         .to = 6000,
                         .single = false,
                         .id = 2}),
                   address("2001:db8::5"));
        return set;
    }

    // Asks the model and not the painted list, so the text is whole even where the column is too
    // narrow to show it.
    std::string translateText(int row) const {
        const int column = static_cast<int>(rules::RuleColumn::TranslateTo);
        return window->ruleModel()->index(row, column).data().toString().toStdString();
    }

    void editRow(int row, const char* addressText) {
        // The edit command works on the marked row, so the mark has to be set before the command
        // runs.
        window->ruleList()->setSelectionMark(row);
        // Queued before the command, because runCommand stays inside the modal editor until Commit
        // closes it. The text must be one that the row takes: a refused one would leave the dialog
        // open and the command waiting. Only the pointer is captured, so it must outlive the call,
        // as a literal does.
        QTimer::singleShot(0, [addressText] {
            auto* editor = qobject_cast<CRulePropertiesDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(editor, nullptr);
            EXPECT_TRUE(editor->propertyGrid.setValueText(rule_property::kTranslateAddress,
                                                          QString::fromUtf8(addressText)));
            QTest::mouseClick(editor->commitButton(), Qt::LeftButton);
        });
        window->runCommand(command::kActionEdit);
    }
};

TEST_F(AddressWindowTest, TheListShowsTheAddressWithTheTranslatedPort) {
    writeFile(pathIn("two.Kestrun"), twoRules());
    open(pathIn("two.Kestrun"));
    EXPECT_EQ(translateText(0), "192.168.1.5 : 80");
    // The brackets keep the colons of the IPv6 address apart from the one before the ports. The
    // range has as many ports as the incoming one: 5000 to 5009 is ten, so 6000 runs to 6009.
    EXPECT_EQ(translateText(1), "[2001:db8::5] : 6000 - 6009");
}

TEST_F(AddressWindowTest, TheListShowsEachAddressAndItsPortsWholeAtEveryFontSize) {
    rules::RuleSet set;
    // Both rules use five-digit ports to make the texts long. In the second, ten ports from 65526
    // end at 65535, the highest port there is.
    set.append(rule({.first = 8080, .last = 8080, .to = 65500, .id = 1}),
               address("192.168.100.200"));
    set.append(
        rule(
            {.outgoing = true, .first = 5000, .last = 5009, .to = 65526, .single = false, .id = 2}),
        address("2001:db8::5"));
    writeFile(pathIn("far.Kestrun"), set);
    open(pathIn("far.Kestrun"));
    ASSERT_EQ(translateText(0), "192.168.100.200 : 65500");
    ASSERT_EQ(translateText(1), "[2001:db8::5] : 65526 - 65535");
    CRuleListCtrl* list = window->ruleList();
    const int column = static_cast<int>(rules::RuleColumn::TranslateTo);
    // The dialog font, and that font at 144 dpi.
    for (const int points : {8, 12}) {
        SCOPED_TRACE(points);
        QFont font = dialogFont();
        font.setPointSize(points);
        window->setFont(font);
        // The font change reaches the list and its columns through events, which have to be
        // handled before any width is measured.
        QApplication::processEvents();
        // Set up by hand as the view would do for painting, with the list's own font, so that the
        // delegate's size hint is for the text as drawn, margins included.
        QStyleOptionViewItem option;
        option.initFrom(list->viewport());
        option.font = list->font();
        option.widget = list;
        for (const int row : {0, 1}) {
            SCOPED_TRACE(row);
            const QModelIndex cell = window->ruleModel()->index(row, column);
            EXPECT_LE(list->itemDelegate()->sizeHint(option, cell).width(),
                      list->columnWidth(column));
            // A wide enough column could still be pushed past the edge, so the cell must also lie
            // inside the viewport without scrolling.
            EXPECT_TRUE(list->viewport()->rect().contains(list->visualRect(cell)));
        }
    }
}

TEST_F(AddressWindowTest, ALongIpv6AddressIsCutAndShowsWholeAsATip) {
    rules::RuleSet set;
    set.append(rule({.first = 8080, .last = 8089, .to = 65526, .single = false, .id = 1}),
               address("2001:db8:1111:2222:3333:4444:5555:6666"));
    writeFile(pathIn("long.Kestrun"), set);
    open(pathIn("long.Kestrun"));
    const std::string whole = "[2001:db8:1111:2222:3333:4444:5555:6666] : 65526 - 65535";
    ASSERT_EQ(translateText(0), whole);
    CRuleListCtrl* list = window->ruleList();
    const int column = static_cast<int>(rules::RuleColumn::TranslateTo);
    const QModelIndex cell = window->ruleModel()->index(0, column);
    // Cut, but wider than a range of ports alone needs.
    EXPECT_LT(list->columnWidth(column),
              list->fontMetrics().horizontalAdvance(QString::fromStdString(whole)));
    // The lower bound is the width of a short IPv6 address with the longest port range: such texts
    // must stay whole even though this one is cut.
    EXPECT_GT(list->columnWidth(column), list->fontMetrics().horizontalAdvance(
                                             QStringLiteral("[2001:db8::5] : 65526 - 65535")));
    QApplication::processEvents();
    const QPoint at = list->visualRect(cell).center();
    // A tooltip request takes the point twice, in the viewport's coordinates and on the screen. It
    // goes to the viewport, which is where the list gets its mouse and help events from.
    QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &help);
    EXPECT_EQ(QToolTip::text().toStdString(), whole);
}

TEST_F(AddressWindowTest, AnEditedAddressStaysWithItsRuleAndIsSavedWithAWarning) {
    writeFile(pathIn("two.Kestrun"), twoRules());
    open(pathIn("two.Kestrun"));
    // The two edits cover both directions: the first rule loses its address and falls back to the
    // port alone, the second goes from IPv6 to IPv4 with its ports unchanged. An address stored at
    // the wrong row would show in either text.
    editRow(0, "");
    editRow(1, "10.0.0.7");
    EXPECT_EQ(translateText(0), "80");
    EXPECT_EQ(translateText(1), "10.0.0.7 : 6000 - 6009");
    EXPECT_FALSE(window->rules().addressAt(0));
    EXPECT_EQ(window->rules().addressAt(1), address("10.0.0.7"));

    prompter.savePaths = {pathIn("saved.Kestrun")};
    window->runCommand(command::kFileSaveAs);
    // The whole list of messages is compared, so the warning must come exactly once and nothing
    // else beside it.
    ASSERT_EQ(prompter.texts(),
              std::vector<std::string>{std::string(messages::kRuleFileNeedsTargetAddresses.text)});
    EXPECT_EQ(prompter.shown[0].kind, MessageKind::Warning);
    // The warning does not stop the save: the file is read back, and addresses and rules must
    // equal those in the window.
    rules::RuleSet saved;
    ASSERT_EQ(rules::loadRuleFile(pathIn("saved.Kestrun").toStdString(), saved),
              rules::LoadResult::Ok);
    EXPECT_EQ(saved, window->rules());

    // Each save of such rules says it; one without addresses says nothing.
    prompter.savePaths = {pathIn("again.Kestrun")};
    window->runCommand(command::kFileSaveAs);
    EXPECT_EQ(prompter.shown.size(), 2u);
    // Takes away the last address in the set. The count of messages then stays at two after the
    // third save, since the warning depends on the rules being saved and not on what the window
    // warned about before.
    editRow(1, "");
    prompter.savePaths = {pathIn("plain.Kestrun")};
    window->runCommand(command::kFileSaveAs);
    EXPECT_EQ(prompter.shown.size(), 2u);
    // The bytes on disk must be just what encodeRuleFile gives for the rules now in the window.
    EXPECT_EQ(kestrun::testing::readBytes(pathIn("plain.Kestrun").toStdString()),
              rules::encodeRuleFile(window->rules()));
}

TEST_F(AddressWindowTest, ADamagedAddressSectionKeepsTheWindowsRules) {
    writeFile(pathIn("two.Kestrun"), twoRules());
    open(pathIn("two.Kestrun"));
    std::vector<std::uint8_t> bytes = rules::encodeRuleFile(twoRules());
    // Works out to byte 56: 12, then two rules of 16 bytes each, then 4 and 8. The 2 is the number
    // of rules in twoRules(), so a rule added there moves the byte and needs a change here.
    bytes[12 + 2 * 16 + 4 + 8] = 5;  // the first entry's family
    // Goes to a file of its own, so the one the window has open stays as it was written.
    kestrun::testing::writeBytes(pathIn("damaged.Kestrun").toStdString(), bytes);

    prompter.openPaths = {pathIn("damaged.Kestrun")};
    window->runCommand(command::kFileOpen);

    EXPECT_EQ(prompter.texts(),
              std::vector<std::string>{
                  "Unable to read the rule file damaged.Kestrun!\nNot a Kestrun rule file."});
    // The rules before the changed byte are intact, yet none of the file may be used: a load that
    // stopped halfway and left the window with no rules, or with rules lacking their addresses,
    // would fail here.
    EXPECT_EQ(window->rules(), twoRules());
}

}  // namespace
}  // namespace kestrun::ui
