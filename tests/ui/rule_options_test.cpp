// A rule's options in the desktop application: the rule editor's "Name",
// "Sources", "Interface" and "Keep Client Address" rows, the list's name and
// mark, and the window's edits, loads and saves of rules that have options.
#include "rules/rule_options.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkInterface>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidgetItem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "rules/rule_file.h"
#include "rules/rule_text.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"
#include "ui/command_ids.h"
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
using rules::RuleOptions;
using rules::SourceNetwork;
using rules::TargetAddress;

// For literals that are known to parse: the result is dereferenced without a check, so a mistyped
// address gives undefined behaviour, not a failed expectation.
TargetAddress address(const char* text) { return *rules::parseTargetAddress(text); }

// std::get throws std::bad_variant_access when the parser answers a refusal, so a bad literal ends
// the test with an exception instead of comparing against a wrong network.
SourceNetwork network(const char* text) {
    return std::get<SourceNetwork>(rules::parseSourceNetwork(text));
}

// The model's own reason for a source it refuses.
std::string sourceRefusal(const char* text) {
    // The mirror of network(): it throws when the text is accepted. A case that expects a refusal
    // therefore breaks loudly if the model starts to take that text.
    return std::get<std::string>(rules::parseSourceNetwork(text));
}

// One IPv4 and one IPv6 source plus a name, an interface and the flag, so a comparison with this
// value notices the loss of one of them. The grid reads keepClientAddress back as false for a rule
// without a target address, so tests that expect the whole value back also give the rule an
// address.
RuleOptions webOptions() {
    RuleOptions options;
    options.name = "web";
    options.sources = {network("198.18.0.0/15"), network("2001:db8::/32")};
    options.interfaceName = "eth0";
    options.keepClientAddress = true;
    return options;
}

// Port 8080 sent on to port 80. The commit test compares a dialog's rule with a new copy of this
// one to show that editing options leaves the rule itself alone.
ForwardingRule incomingRule() { return rule({.first = 8080, .last = 8080, .to = 80, .id = 12}); }

// --- The "Sources" text ---------------------------------------------------------

TEST(SourcesText, EachEntryIsReadAsTheModelReadsItAndShownInItsForm) {
    struct Case {
        const char* text;
        std::vector<const char*> sources;  // none when refused
        // Empty means the text is accepted. The expectations below branch on this, and the reason
        // comes from the model, not from a copy of its wording.
        std::string refusal;
        const char* shown;
    };
    for (const Case& c : {
             // Empty text is a finished value, not an error: it reads as no sources, shows as
             // empty text again and is Acceptable.
             Case{"", {}, "", ""},
             Case{"198.18.0.0/15, 2001:db8::/32",
                  {"198.18.0.0/15", "2001:db8::/32"},
                  "",
                  "198.18.0.0/15, 2001:db8::/32"},
             // Spaces around entries and empty entries are left out; a bare
             // address is a network of itself.
             Case{" 10.0.0.1 ,, 2001:db8::5,",
                  {"10.0.0.1", "2001:db8::5"},
                  "",
                  "10.0.0.1/32, 2001:db8::5/128"},
             // The first refused entry gives its reason; nothing is changed.
             Case{"10.0.0.0/8, 10.0.0.1/8, 300.1.1.1", {}, sourceRefusal("10.0.0.1/8"), ""},
             Case{"10.0.0.0/33", {}, sourceRefusal("10.0.0.0/33"), ""},
             Case{"::ffff:10.0.0.1", {}, sourceRefusal("::ffff:10.0.0.1"), ""},
         }) {
        SCOPED_TRACE(c.text);
        const SourcesReading reading = readSourcesValue(QString::fromUtf8(c.text));
        EXPECT_EQ(reading.refusal.toStdString(), c.refusal);
        std::vector<SourceNetwork> expected;
        for (const char* s : c.sources) expected.push_back(network(s));
        // A refused text is checked for its reason and its validator state alone; what the reading
        // holds in sources is compared for accepted text.
        if (c.refusal.empty()) {
            EXPECT_EQ(reading.sources, expected);
            EXPECT_EQ(sourcesValueText(reading.sources).toStdString(), c.shown);
        }
        // A refused text is Intermediate, not Invalid, because a QLineEdit drops a keystroke that
        // its validator calls Invalid. The user has to be able to pass through a bad text on the
        // way to a good one.
        EXPECT_EQ(sourcesState(QString::fromUtf8(c.text)),
                  c.refusal.empty() ? QValidator::Acceptable : QValidator::Intermediate);
    }
}

TEST(SourcesText, IsJudgedEntryByEntryAsItIsTyped) {
    struct Case {
        const char* typed;
        std::string refusal;
        QValidator::State state;
    };
    for (const Case& c : {
             // The entry being typed is judged once a comma ends it.
             Case{"10.0.0.1/8", "", QValidator::Intermediate},
             Case{"10.0.0.1/8,", sourceRefusal("10.0.0.1/8"), QValidator::Intermediate},
             Case{"10.0.0.0/8, 10.0.", "", QValidator::Intermediate},
             Case{"10.0.0.0/8, 1.2.3.4/40, 10", sourceRefusal("1.2.3.4/40"),
                  QValidator::Intermediate},
             // Characters no network has are not typed at all.
             Case{"10.0.0.x", "", QValidator::Invalid},
             Case{"host", "", QValidator::Invalid},
         }) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(typedSourcesRefusal(QString::fromUtf8(c.typed)).toStdString(), c.refusal);
        EXPECT_EQ(sourcesState(QString::fromUtf8(c.typed)), c.state);
    }
}

TEST(SourcesText, MoreSourcesThanARuleTakesAreRefusedWithTheModelsReason) {
    QStringList entries;
    RuleOptions many;
    // The bound is inclusive on purpose: i runs from 0 to kMaxSources, which makes one entry more
    // than the limit. Since i is the third octet, the entries are all different, and the limit has
    // to stay below 256 for the texts to parse.
    for (int i = 0; i <= static_cast<int>(rules::kMaxSources); ++i) {
        entries << QStringLiteral("10.0.%1.0/24").arg(i);
        // The same list is built as text and as networks, so the model can be asked for its reason
        // directly. The temporary byte array lives until the end of this statement, which keeps
        // the pointer valid during the call.
        many.sources.push_back(network(entries.back().toLatin1().constData()));
    }
    // Asserted to be non-empty because the comparisons below would also hold between two empty
    // strings, that is, if neither the model nor the text reader refused the list.
    const std::string reason = rules::ruleOptionsRefusal(many);
    ASSERT_FALSE(reason.empty());
    EXPECT_EQ(readSourcesValue(entries.join(u',')).refusal.toStdString(), reason);
    // The comma at the end closes the last entry. Without it that entry would still count as being
    // typed.
    EXPECT_EQ(typedSourcesRefusal(entries.join(u',') + u',').toStdString(), reason);
    // One entry fewer is exactly kMaxSources, the largest list that is still taken.
    entries.removeLast();
    EXPECT_TRUE(readSourcesValue(entries.join(u',')).refusal.isEmpty());
}

// --- The grid -------------------------------------------------------------------

std::vector<std::string> rowNames(const CRulePropertiesCtrl& grid) {
    // Reads column 0 of the top-level items in their order, so a comparison with it checks the
    // order of the rows as well as their names.
    std::vector<std::string> names;
    for (int i = 0; i < grid.topLevelItemCount(); ++i) {
        names.push_back(grid.topLevelItem(i)->text(0).toStdString());
    }
    return names;
}

// The row has to exist: findItemByData answers null for a missing one, as it does for the option
// rows of a grid filled without options, and the result is dereferenced here.
bool enabled(const CRulePropertiesCtrl& grid, int dataId) {
    return grid.findItemByData(dataId)->flags().testFlag(Qt::ItemIsEnabled);
}

TEST(OptionRows, FollowTheRuleAndReadBackWhatTheyShow) {
    const ForwardingRule r = incomingRule();
    CRulePropertiesCtrl grid;
    ASSERT_TRUE(grid.fillFromRule(&r, address("192.168.1.5"), webOptions()));
    // The option rows come after the rule's own rows, and "Translate to Address" is among those
    // because an address argument was passed.
    EXPECT_EQ(rowNames(grid),
              (std::vector<std::string>{
                  "ID", "Enabled", "Traffic Direction", "Protocol", "Dst Port Range",
                  "Translate to Address", "Translate to First Port", "Translated Coverage",
                  "Traffic Reflection", "Name", "Sources", "Interface", "Keep Client Address"}));
    EXPECT_EQ(grid.valueText(id::kName), QStringLiteral("web"));
    EXPECT_EQ(grid.valueText(id::kSources), QStringLiteral("198.18.0.0/15, 2001:db8::/32"));
    EXPECT_EQ(grid.valueText(id::kInterface), QStringLiteral("eth0"));
    EXPECT_EQ(grid.valueText(id::kKeepClientAddress), QStringLiteral("True"));
    // Enabled because the rule was filled with a target address; the test on Keep Client Address
    // below covers the change between the two states.
    EXPECT_TRUE(enabled(grid, id::kKeepClientAddress));
    RuleOptions read;
    ASSERT_TRUE(grid.readOptions(&read));
    EXPECT_EQ(read, webOptions());

    // A rule without options shows empty rows and reads empty options back.
    CRulePropertiesCtrl none;
    // Passing empty options is not the same as passing none: the option rows are there and empty,
    // so readOptions succeeds below.
    ASSERT_TRUE(none.fillFromRule(&r, std::nullopt, RuleOptions{}));
    // Filled with other values first, so that the check for empty options proves readOptions
    // overwrites them and does not just leave an empty object as it was.
    read = webOptions();
    ASSERT_TRUE(none.readOptions(&read));
    EXPECT_TRUE(read.empty());

    // The grids of before have no option rows, and read none.
    for (const bool withAddress : {false, true}) {
        // Both forms of fillFromRule without options are tried, with and without the address
        // argument.
        CRulePropertiesCtrl plain;
        ASSERT_TRUE(withAddress ? plain.fillFromRule(&r, std::nullopt) : plain.fillFromRule(&r));
        EXPECT_EQ(plain.findItemByData(id::kName), nullptr);
        RuleOptions untouched = webOptions();
        // Without option rows readOptions answers false and leaves its output as it was, so a
        // caller has to look at the result before it relies on the options.
        EXPECT_FALSE(plain.readOptions(&untouched));
        EXPECT_EQ(untouched, webOptions());
    }
}

TEST(OptionRows, TakeOnlyWhatTheModelsChecksTake) {
    const ForwardingRule r = incomingRule();
    CRulePropertiesCtrl grid;
    ASSERT_TRUE(grid.fillFromRule(&r, std::nullopt, webOptions()));
    struct Case {
        int row;
        const char* text;
        bool taken;
        const char* shown;  // what the row holds afterwards
    };
    // The cases share one grid and depend on their order: after a refusal the row has to hold what
    // an earlier case left there. "eth0/1" is refused and the row still shows "wlan0", which was
    // itself trimmed from " wlan0 ". A new case for a row changes what the refused cases after it
    // must show.
    for (const Case& c : {
             Case{id::kName, "mail relay", true, "mail relay"},
             Case{id::kName, "tab\there", false, "mail relay"},
             Case{id::kName, "", true, ""},
             Case{id::kInterface, " wlan0 ", true, "wlan0"},
             Case{id::kInterface, "eth0/1", false, "wlan0"},
             Case{id::kInterface, "a-name-too-long-for-it", false, "wlan0"},
             Case{id::kInterface, "eth0:1", false, "wlan0"},
             Case{id::kSources, "10.0.0.0/8,192.0.2.7", true, "10.0.0.0/8, 192.0.2.7/32"},
             Case{id::kSources, "10.0.0.1/8", false, "10.0.0.0/8, 192.0.2.7/32"},
             Case{id::kSources, " ", true, ""},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(grid.setValueText(c.row, QString::fromUtf8(c.text)), c.taken);
        EXPECT_EQ(grid.valueText(c.row).toStdString(), c.shown);
    }
    // A refusal of the grid is the model's.
    EXPECT_EQ(interfaceRefusalText(u"eth0/1").toStdString(), rules::interfaceNameRefusal("eth0/1"));
    EXPECT_EQ(nameRefusalText(u"tab\there").toStdString(), rules::ruleNameRefusal("tab\there"));
}

TEST(OptionRows, KeepClientAddressIsForARuleThatSendsToAnotherComputerOnly) {
    const ForwardingRule r = incomingRule();
    CRulePropertiesCtrl grid;
    RuleOptions keeps;
    keeps.keepClientAddress = true;
    // Read from a rule without an address: disabled, "False", shown changed.
    ASSERT_TRUE(grid.fillFromRule(&r, std::nullopt, keeps));
    // The flag passed in is true, yet without an address the row shows "False" and reads back
    // false. The bold value tells the user that what the row shows differs from the rule that was
    // passed in.
    EXPECT_FALSE(enabled(grid, id::kKeepClientAddress));
    EXPECT_EQ(grid.valueText(id::kKeepClientAddress), QStringLiteral("False"));
    EXPECT_TRUE(grid.findItemByData(id::kKeepClientAddress)->font(1).bold());
    // A disabled row refuses a value set from code too, so the flag cannot get in without an
    // address.
    EXPECT_FALSE(grid.setValueText(id::kKeepClientAddress, QStringLiteral("True")));
    RuleOptions read;
    ASSERT_TRUE(grid.readOptions(&read));
    EXPECT_FALSE(read.keepClientAddress);

    // An address enables it; clearing the address again takes it back.
    ASSERT_TRUE(grid.setValueText(id::kTranslateAddress, QStringLiteral("192.168.1.5")));
    // The row follows the address row at once, with no new fillFromRule. Enabling alone does not
    // set the flag, so "True" is set next.
    EXPECT_TRUE(enabled(grid, id::kKeepClientAddress));
    ASSERT_TRUE(grid.setValueText(id::kKeepClientAddress, QStringLiteral("True")));
    ASSERT_TRUE(grid.readOptions(&read));
    EXPECT_TRUE(read.keepClientAddress);
    // The flag was just set to true, so the false read below shows that clearing the address takes
    // the value away and does not merely grey the row.
    ASSERT_TRUE(grid.setValueText(id::kTranslateAddress, QString()));
    EXPECT_FALSE(enabled(grid, id::kKeepClientAddress));
    ASSERT_TRUE(grid.readOptions(&read));
    EXPECT_FALSE(read.keepClientAddress);

    // Its tip says what the other computer must do.
    EXPECT_TRUE(grid.findItemByData(id::kKeepClientAddress)
                    ->toolTip(1)
                    .contains(QStringLiteral("must send its replies back through this one")));
}

// --- The dialog -----------------------------------------------------------------

class OptionEditTest : public ::testing::Test {
  protected:
    // Gives the dialog's working copies and its grid the same values, as the commit compares and
    // writes both. An ASSERT that fails in here returns from open() alone; the calling test goes
    // on.
    void open(const std::optional<TargetAddress>& address, const RuleOptions& options) {
        dialog.workingRule = incomingRule();
        dialog.workingAddress = address;
        dialog.workingOptions = options;
        ASSERT_TRUE(dialog.propertyGrid.fillFromRule(&dialog.workingRule, address, options));
        dialog.show();
        dialog.activateWindow();
        // The tests that follow send mouse and key events and look at the focused widget, which
        // needs an active window.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    }

    // Clicks the row's value and answers its editor.
    template <typename Editor>
    Editor* editRow(int dataId) {
        CRulePropertiesCtrl& grid = dialog.propertyGrid;
        // The click lands 8 pixels into column 1, the value column, at the row's middle height.
        // The row has to be within the viewport for the click to reach it.
        const QRect row = grid.visualItemRect(grid.findItemByData(dataId));
        QTest::mouseClick(grid.viewport(), Qt::LeftButton, {},
                          QPoint(grid.header()->sectionViewportPosition(1) + 8, row.center().y()));
        // An editor that was closed earlier may still be waiting for its deferred deletion. It is
        // deleted here so that the search below cannot return it in place of the new one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Direct children only, so that asking for a QLineEdit does not find the one inside an
        // editable combo box. Null is returned when the click opened no visible editor of that
        // type.
        for (Editor* e : grid.viewport()->findChildren<Editor*>(Qt::FindDirectChildrenOnly)) {
            if (e->isVisible()) return e;
        }
        return nullptr;
    }

    std::string reason() const { return dialog.reasonLine()->text().toStdString(); }

    // Declared before the dialog because the dialog is built with it. Members are destroyed in
    // reverse order, so it also outlives the dialog.
    testing::FakePrompter prompter;
    CRulePropertiesDlg dialog{prompter};
};

TEST_F(OptionEditTest, TheDialogGrowsForTheOptionRowsSoThatNothingScrolls) {
    open(address("2001:db8::5"), webOptions());
    CRulePropertiesCtrl& grid = dialog.propertyGrid;
    EXPECT_FALSE(grid.verticalScrollBar()->isVisible());
    // A hidden scroll bar alone would not prove that the rows fit, so the bottom of each option
    // row is compared with the viewport's height.
    for (const int row : {id::kName, id::kSources, id::kInterface, id::kKeepClientAddress}) {
        EXPECT_LE(grid.visualItemRect(grid.findItemByData(row)).bottom(), grid.viewport()->height())
            << row;
    }
    EXPECT_GE(dialog.reasonLine()->geometry().top(), grid.geometry().bottom());
    EXPECT_LE(dialog.commitButton()->geometry().bottom(), dialog.height());
}

TEST_F(OptionEditTest, ABadSourceIsRefusedAsItIsTypedWithTheModelsReason) {
    open(std::nullopt, RuleOptions{});
    QLineEdit* editor = editRow<QLineEdit>(id::kSources);
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(editor, QStringLiteral("10.0.0.0/8, 10.0.0.1/8"));
    EXPECT_EQ(reason(), "");  // the last entry is still being typed
    QTest::keyClick(editor, Qt::Key_Comma);
    EXPECT_EQ(reason(), sourceRefusal("10.0.0.1/8"));
    // Corrected, the reason goes.
    for (int i = 0; i < 4; ++i) QTest::keyClick(editor, Qt::Key_Backspace);
    QTest::keyClicks(editor, QStringLiteral("0/8,"));
    EXPECT_EQ(reason(), "");
    // Finished with a bad entry, the row keeps its value and says why.
    QTest::keyClicks(editor, QStringLiteral(" 192.0.2.1/24"));
    // Return ends the edit, so the last entry is now judged without a comma after it. The two good
    // entries before it are not kept either: the row stays empty, as it was.
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(reason(), sourceRefusal("192.0.2.1/24"));
    EXPECT_EQ(dialog.propertyGrid.valueText(id::kSources), QString());
    // A long reason shows whole.
    const QString longest = QStringLiteral(",2001:db8:ffff:ffff:ffff:ffff:ffff:fff1/120,");
    // The leading comma makes an empty entry, which is skipped, and the trailing one closes the
    // address so that its reason appears. The address is refused because fff1 has bits set beyond
    // the first 120.
    QTest::keyClicks(editRow<QLineEdit>(id::kSources), longest);
    ASSERT_EQ(reason(), sourceRefusal("2001:db8:ffff:ffff:ffff:ffff:ffff:fff1/120"));
    const QLabel* line = dialog.reasonLine();
    // heightForWidth tells the height the text needs at the label's present width. If that is more
    // than the label has, the end of the reason would be cut off.
    EXPECT_LE(line->heightForWidth(line->width()), line->height()) << reason();
    // Cancels the open editor, so the accept() that follows meets the grid's stored value and not
    // a half-typed text.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    // Commit is kept back once, so the reason is seen.
    dialog.accept();
    EXPECT_TRUE(dialog.isVisible());
}

TEST_F(OptionEditTest, TheInterfaceOffersThisComputersAndChecksATypedOne) {
    open(std::nullopt, RuleOptions{});
    auto* combo = editRow<QComboBox>(id::kInterface);
    ASSERT_NE(combo, nullptr);
    EXPECT_TRUE(combo->isEditable());
    QStringList offered;
    for (int i = 0; i < combo->count(); ++i) offered << combo->itemText(i);
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        // A system interface whose name the model refuses need not be in the list, so it is left
        // out of the check.
        if (!rules::interfaceNameRefusal(interface.name().toStdString()).empty()) continue;
        EXPECT_TRUE(offered.contains(interface.name())) << interface.name().toStdString();
    }
    QTest::keyClicks(combo->lineEdit(), QStringLiteral("br/0"));
    EXPECT_EQ(reason(), rules::interfaceNameRefusal("br/0"));
    // Two backspaces turn "br/0" into "br". The reason goes as soon as the slash is gone, and
    // Return stores the name.
    QTest::keyClick(combo->lineEdit(), Qt::Key_Backspace);
    QTest::keyClick(combo->lineEdit(), Qt::Key_Backspace);
    EXPECT_EQ(reason(), "");
    QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(dialog.propertyGrid.valueText(id::kInterface), QStringLiteral("br"));
}

TEST_F(OptionEditTest, ATooLongNameIsRefusedAsItIsTyped) {
    open(std::nullopt, RuleOptions{});
    QLineEdit* editor = editRow<QLineEdit>(id::kName);
    ASSERT_NE(editor, nullptr);
    // Exactly the longest allowed name: it gives no reason, and the single "n" typed after it
    // does.
    const std::string longest(rules::kMaxNameCharacters, 'n');
    QTest::keyClicks(editor, QString::fromStdString(longest));
    EXPECT_EQ(reason(), "");
    QTest::keyClick(editor, Qt::Key_N);
    EXPECT_EQ(reason(), rules::ruleNameRefusal(longest + "n"));
}

TEST_F(OptionEditTest, CommitReadsTheOptionsAndARuleWithoutThemStaysWithout) {
    struct Case {
        const char* name;
        std::optional<TargetAddress> address;
        RuleOptions before;
        // The change made to the filled grid before the commit. A failed ASSERT inside such a
        // lambda leaves the lambda alone, and the expectations after the commit still run.
        std::function<void(CRulePropertiesCtrl&)> edit;
        RuleOptions after;
    };
    // Starts from webOptions() and changes two fields, so the interface and the flag have to come
    // through the commit from rows that were not edited.
    RuleOptions renamed = webOptions();
    renamed.name = "web 2";
    renamed.sources = {network("203.0.113.0/24")};
    RuleOptions keeps;
    keeps.keepClientAddress = true;
    for (const Case& c : {
             Case{"Untouched", std::nullopt, RuleOptions{}, [](CRulePropertiesCtrl&) {}, {}},
             Case{"Kept", address("192.168.1.5"), webOptions(), [](CRulePropertiesCtrl&) {},
                  webOptions()},
             Case{"Changed", address("192.168.1.5"), webOptions(),
                  [](CRulePropertiesCtrl& g) {
                      ASSERT_TRUE(g.setValueText(id::kName, QStringLiteral("web 2")));
                      ASSERT_TRUE(g.setValueText(id::kSources, QStringLiteral("203.0.113.0/24")));
                  },
                  renamed},
             Case{"Set", address("2001:db8::5"), RuleOptions{},
                  [](CRulePropertiesCtrl& g) {
                      // This case has a target address because the row would be disabled, and the
                      // value refused, without one.
                      ASSERT_TRUE(g.setValueText(id::kKeepClientAddress, QStringLiteral("True")));
                  },
                  keeps},
         }) {
        SCOPED_TRACE(c.name);
        // A new dialog for each case, so that a result or an edit from one commit cannot carry
        // over into the next.
        CRulePropertiesDlg fresh{prompter};
        fresh.workingRule = incomingRule();
        fresh.workingAddress = c.address;
        fresh.workingOptions = c.before;
        ASSERT_TRUE(fresh.propertyGrid.fillFromRule(&fresh.workingRule, c.address, c.before));
        c.edit(fresh.propertyGrid);
        fresh.accept();
        EXPECT_EQ(fresh.result(), QDialog::Accepted);
        EXPECT_EQ(fresh.workingOptions, c.after);
        // Editing options must leave the rule and its address exactly as they were.
        EXPECT_EQ(fresh.workingRule, incomingRule());
        EXPECT_EQ(fresh.workingAddress, c.address);
    }
}

// An outgoing rule's connections come from this computer: Commit refuses
// sources on one, saying why, and takes them once it is incoming again.
TEST_F(OptionEditTest, CommitRefusesSourcesOnAnOutgoingRule) {
    // Built here and not with open(), which fills the dialog with an incoming rule.
    CRulePropertiesDlg fresh{prompter};
    fresh.workingRule = rule({.outgoing = true, .first = 8080, .last = 8080, .to = 80, .id = 12});
    ASSERT_TRUE(fresh.propertyGrid.fillFromRule(&fresh.workingRule, std::nullopt, RuleOptions{}));
    // The grid itself takes sources on an outgoing rule; the check that involves the direction
    // comes at the commit.
    ASSERT_TRUE(fresh.propertyGrid.setValueText(id::kSources, QStringLiteral("203.0.113.0/24")));
    // Shown first, as the check that the refused commit leaves the dialog open would mean nothing
    // for a dialog that was not visible.
    fresh.show();
    fresh.accept();
    EXPECT_TRUE(fresh.isVisible());
    EXPECT_EQ(fresh.reasonLine()->text().toStdString(), rules::kOutgoingSourcesReason);
    // The rule is still outgoing here. Clearing the sources is enough for the second commit to go
    // through.
    ASSERT_TRUE(fresh.propertyGrid.setValueText(id::kSources, QString()));
    fresh.accept();
    EXPECT_EQ(fresh.result(), QDialog::Accepted);
    EXPECT_TRUE(fresh.workingOptions.sources.empty());
}

// --- The window -----------------------------------------------------------------

class OptionWindowTest : public kestrun::testing::FileWindowFixture {
  protected:
    // Rule 1 named, from two networks, on eth0, keeping the client's address
    // on its way to another computer; rule 2 without options.
    static rules::RuleSet twoRules() {
        rules::RuleSet set;
        // EXPECT and not ASSERT, because an ASSERT returns without a value and so cannot be used
        // in a function that returns one. The check matters as options can be refused when a rule
        // is appended.
        EXPECT_TRUE(set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}),
                               address("192.168.1.5"), webOptions()));
        set.append(rule({.first = 9000, .last = 9000, .to = 90, .id = 2}));
        return set;
    }

    static rules::RuleSet twoPlainRules() {
        rules::RuleSet set;
        set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
        set.append(rule({.first = 9000, .last = 9000, .to = 90, .id = 2}));
        return set;
    }

    // Edits the row in the window's editor, then commits.
    void editRow(int row, std::function<void(CRulePropertiesCtrl&)> edit) {
        window->ruleList()->setSelectionMark(row);
        // Queued before the command runs, because the command does not return while the modal
        // editor is open. The zero timer fires inside the editor's own event loop, finds the
        // editor as the active modal widget, edits it and clicks Commit, which lets runCommand
        // below return.
        QTimer::singleShot(0, [edit] {
            auto* editor = qobject_cast<CRulePropertiesDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(editor, nullptr);
            edit(editor->propertyGrid);
            QTest::mouseClick(editor->commitButton(), Qt::LeftButton);
        });
        window->runCommand(command::kActionEdit);
    }

    // A cell without data for the role reads as an empty string here, so a test that has to tell
    // missing data from empty text asks the model directly.
    QString cell(int row, rules::RuleColumn column, int role = Qt::DisplayRole) const {
        return window->ruleModel()->index(row, static_cast<int>(column)).data(role).toString();
    }
};

TEST_F(OptionWindowTest, TheEditorShowsTheRulesOptionsAndCommitWritesThemIntoTheDocument) {
    writeFile(pathIn("two.Kestrun"), twoRules());
    open(pathIn("two.Kestrun"));
    RuleOptions shown;
    // Capturing by reference works because the lambda runs inside the modal loop, before this call
    // returns.
    editRow(0, [&shown](CRulePropertiesCtrl& grid) {
        ASSERT_TRUE(grid.readOptions(&shown));
        ASSERT_TRUE(grid.setValueText(id::kInterface, QStringLiteral("eth1")));
    });
    EXPECT_EQ(shown, webOptions());
    RuleOptions expected = webOptions();
    expected.interfaceName = "eth1";
    // The interface changed and the other options did not, so the commit has written the whole set
    // back and not just the edited row.
    EXPECT_EQ(window->rules().optionsAt(0), expected);
    EXPECT_TRUE(window->rulesModified());

    // The rule without options gets some from its editor, and the list follows.
    editRow(1, [](CRulePropertiesCtrl& grid) {
        EXPECT_FALSE(enabled(grid, id::kKeepClientAddress));  // no target address
        ASSERT_TRUE(grid.setValueText(id::kName, QStringLiteral("ssh")));
        ASSERT_TRUE(grid.setValueText(id::kSources, QStringLiteral("192.0.2.0/24")));
    });
    EXPECT_EQ(window->rules().optionsAt(1).name, "ssh");
    // The Id cell joins the id and the name with a dash. The tip, checked next, tells the sources
    // and not the name.
    EXPECT_EQ(cell(1, rules::RuleColumn::Id), QStringLiteral("2 \u2014 ssh"));
    EXPECT_EQ(cell(1, rules::RuleColumn::Protocol, Qt::ToolTipRole),
              QStringLiteral("from 192.0.2.0/24"));
}

TEST_F(OptionWindowTest, AFileWithOptionsIsSavedBackByteForByteThroughTheEditor) {
    const QString path = pathIn("two.Kestrun");
    writeFile(path, twoRules());
    // Read before the file is opened, as the reference for the saved copy. The two commits without
    // changes must not add empty options or rewrite existing ones, or the bytes would differ.
    const std::vector<std::uint8_t> original = kestrun::testing::readBytes(path.toStdString());
    open(path);
    // Each rule through its editor, unchanged.
    editRow(0, [](CRulePropertiesCtrl&) {});
    editRow(1, [](CRulePropertiesCtrl&) {});
    // The answer the prompter gives when Save As asks for a path. It is another file, so the
    // original stays as it was written.
    prompter.savePaths = {pathIn("saved.Kestrun")};
    window->runCommand(command::kFileSaveAs);
    EXPECT_EQ(kestrun::testing::readBytes(pathIn("saved.Kestrun").toStdString()), original);
}

// A file whose rules have options and no address needs the newer format
// too, and each save says so; one with neither says nothing.
TEST_F(OptionWindowTest, SavingRulesWithOptionsAndNoAddressWarnsOfTheFormat) {
    rules::RuleSet set;
    rules::RuleOptions named;
    named.name = "web";
    ASSERT_TRUE(
        set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}), std::nullopt, named));
    writeFile(pathIn("named.Kestrun"), set);
    open(pathIn("named.Kestrun"));
    prompter.savePaths = {pathIn("saved.Kestrun")};
    window->runCommand(command::kFileSaveAs);
    // Exactly one message, so the test would also fail if the save gave a second one.
    ASSERT_EQ(prompter.texts(),
              std::vector<std::string>{std::string(messages::kRuleFileNeedsRuleOptions.text)});
    EXPECT_EQ(prompter.shown[0].kind, MessageKind::Warning);

    writeFile(pathIn("plain.Kestrun"), twoPlainRules());
    open(pathIn("plain.Kestrun"));
    prompter.savePaths = {pathIn("plain-saved.Kestrun")};
    window->runCommand(command::kFileSaveAs);
    // The prompter's list still holds the warning from the first save, so a size of 1 means that
    // the plain save added nothing.
    EXPECT_EQ(prompter.shown.size(), 1u);
}

TEST_F(OptionWindowTest, TheListShowsTheNameAndMarksARuleWithSourcesOrAnInterface) {
    rules::RuleSet set = twoRules();
    RuleOptions named;  // a name alone narrows nothing: no mark
    named.name = "plain";
    RuleOptions onLo;
    onLo.interfaceName = "lo";
    set.append(rule({.first = 9100, .last = 9100, .to = 91, .id = 3}), std::nullopt, named);
    set.append(rule({.first = 9200, .last = 9200, .to = 92, .id = 4}), std::nullopt, onLo);
    writeFile(pathIn("four.Kestrun"), set);
    open(pathIn("four.Kestrun"));
    using rules::RuleColumn;
    EXPECT_EQ(cell(0, RuleColumn::Id), QStringLiteral("1 \u2014 web"));
    EXPECT_EQ(cell(1, RuleColumn::Id), QStringLiteral("2"));
    EXPECT_EQ(cell(2, RuleColumn::Id), QStringLiteral("3 \u2014 plain"));
    EXPECT_EQ(cell(3, RuleColumn::Id), QStringLiteral("4"));
    const int mark = RuleListModel::kOptionsRole;
    // The mark's text joins the sources and the interface. The name and the kept client address,
    // which this rule also has, are not in it.
    EXPECT_EQ(cell(0, RuleColumn::ApplyToTraffic, mark),
              QStringLiteral("from 198.18.0.0/15, 2001:db8::/32; on eth0"));
    EXPECT_EQ(cell(1, RuleColumn::ApplyToTraffic, mark), QString());
    EXPECT_EQ(cell(2, RuleColumn::ApplyToTraffic, mark), QString());
    EXPECT_EQ(cell(3, RuleColumn::ApplyToTraffic, mark), QStringLiteral("on lo"));
    // Every cell of the row tips its options.
    EXPECT_EQ(cell(0, RuleColumn::Reflection, Qt::ToolTipRole).toStdString(),
              rules::ruleOptionsText(webOptions()));
    // Asked without cell(), which would turn a missing tip into an empty string. The rule without
    // options must give no tip value at all.
    EXPECT_FALSE(window->ruleModel()->index(1, 3).data(Qt::ToolTipRole).isValid());

    // The name fits its column whole; the mark is drawn at the left of the
    // Apply to Traffic cell of the rules that have one.
    CRuleListCtrl* list = window->ruleList();
    // Lets pending layout and paint work finish before widths are measured and the list is drawn
    // into an image.
    QApplication::processEvents();
    // sizeHint needs a style option like the one the view would pass. With another font the
    // measured width would say nothing about the text in the list.
    QStyleOptionViewItem option;
    option.initFrom(list->viewport());
    option.font = list->font();
    option.widget = list;
    const QModelIndex named0 = window->ruleModel()->index(0, static_cast<int>(RuleColumn::Id));
    EXPECT_LE(list->itemDelegate()->sizeHint(option, named0).width(),
              list->columnWidth(named0.column()));
    // A selection or a focus frame would change pixels in the cells and be counted as a mark.
    list->setSelectionMark(-1);
    list->clearFocus();
    const QImage picture = list->viewport()->grab().toImage();
    // Counts the pixels that differ from the row's background in the left fifth of the cell,
    // starting one pixel in from the edges. In a cell 100 pixels wide these are the columns 1 to
    // 19. View coordinates index the picture directly, which holds at a device pixel ratio of 1.
    const auto markedPixels = [&](int row) {
        const QRect r = list->visualRect(
            window->ruleModel()->index(row, static_cast<int>(RuleColumn::ApplyToTraffic)));
        int count = 0;
        for (int x = r.left() + 1; x < r.left() + r.width() / 5; ++x) {
            for (int y = r.top() + 1; y < r.bottom(); ++y) {
                if (picture.pixelColor(x, y) != RuleListModel::rowBackground(row)) ++count;
            }
        }
        return count;
    };
    // More than 20 pixels asks for a mark that can be seen without fixing its shape. The zeros for
    // the other rows also require that nothing else is drawn in that part of the cell.
    EXPECT_GT(markedPixels(0), 20);
    EXPECT_EQ(markedPixels(1), 0);
    EXPECT_EQ(markedPixels(2), 0);
    EXPECT_GT(markedPixels(3), 20);
}

TEST_F(OptionWindowTest, ALongNameIsCutInTheListAndShowsWholeAsATip) {
    rules::RuleSet set;
    RuleOptions options;
    // The longest name the model takes, made of a wide letter so that it cannot fit the column.
    // The width check below confirms that it is really cut.
    options.name = std::string(rules::kMaxNameCharacters, 'w');
    ASSERT_TRUE(
        set.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}), std::nullopt, options));
    writeFile(pathIn("long.Kestrun"), set);
    open(pathIn("long.Kestrun"));
    CRuleListCtrl* list = window->ruleList();
    const QString whole = QStringLiteral("1 \u2014 ") + QString::fromStdString(options.name);
    const QModelIndex cell = window->ruleModel()->index(0, static_cast<int>(rules::RuleColumn::Id));
    ASSERT_EQ(cell.data().toString(), whole);
    EXPECT_LT(list->columnWidth(cell.column()), list->fontMetrics().horizontalAdvance(whole));
    QApplication::processEvents();
    const QPoint at = list->visualRect(cell).center();
    // A tip request made by hand, since no mouse rests on the cell. It goes to the viewport,
    // through which an item view gets its tip events, and sendEvent handles it before returning,
    // so the tip's text can be read at once.
    QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &help);
    EXPECT_EQ(QToolTip::text(), whole);
    // The tip belongs to the whole application, so it is hidden here to keep it out of later
    // tests.
    QToolTip::hideText();
}

}  // namespace
}  // namespace kestrun::ui
