// The rule list: its model over a rule document, and the real control driven with
// the mouse and the keyboard on the offscreen platform.

#include <gtest/gtest.h>

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QItemSelectionModel>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QString>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QToolTip>
#include <QWindow>
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/firewall_advice.h"
#include "driver/port_counts.h"
#include "fake_prompter.h"
#include "rules/rule_file.h"
#include "rules/rule_set.h"
#include "settings/recent_files.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"
#include "ui/dialog_units.h"
#include "ui/rule_document.h"
#include "ui/rule_images.h"
#include "ui/rule_list_ctrl.h"
#include "ui/rule_list_model.h"

namespace kestrun::ui {
namespace {

using testing::rule;

// The columns run from 0 to 8: the enabled box, six text columns at 1 to 6, the red cross at 7 and
// the connections at 8. Loops over columns rely on this number, and the title test checks it
// against the model's own count.
constexpr int kColumns = 9;

// Reads the cell as a view would, through data(). An invalid variant turns into an empty string,
// so a cell without text and a cell with an empty text look the same here.
QString cellText(const RuleListModel& model, int row, int column) {
    return model.data(model.index(row, column), Qt::DisplayRole).toString();
}

// The pixmap is turned into an image because QImage compares by content, which QPixmap offers no
// operator for. A cell without a decoration gives a null image.
QImage cellImage(const RuleListModel& model, int row, int column) {
    return model.data(model.index(row, column), Qt::DecorationRole).value<QPixmap>().toImage();
}

// Collects the ids from top to bottom. value() throws if a row below rowCount() has no id, so a
// gap fails the test instead of going unnoticed.
std::vector<std::uint32_t> rowIds(const RuleListModel& model) {
    std::vector<std::uint32_t> ids;
    for (int row = 0; row < model.rowCount(); ++row) ids.push_back(model.ruleIdAt(row).value());
    return ids;
}

// A document of the main window's, with what it is built on.
struct TestDocument {
    // The document is constructed from the two members above it. Members are built in the order
    // they are declared and destroyed in reverse, so moving the document up would hand it objects
    // that do not exist yet.
    settings::RecentFiles recent;
    testing::FakePrompter prompter;
    RuleDocument document{recent, prompter};
};

// The rules become the document's as an opened file's do: in one reset.
void load(RuleDocument& document, const rules::RuleSet& loaded) {
    // The rules take the way through a real file, written and read back, because opening is what
    // causes the reset under test. A failed ASSERT here returns from this helper and not from the
    // calling test, whose next lines still run.
    testing::TempDir dir;
    const std::string path = (dir.path() / "loaded.Kestrun").string();
    ASSERT_EQ(rules::writeRuleFile(path, loaded), rules::WriteResult::Ok);
    ASSERT_EQ(document.open(QString::fromStdString(path)), rules::LoadResult::Ok);
}

// A model over a document of the main window, and the control showing it.
class RuleListTest : public ::testing::Test {
  protected:
    // The fixed size leaves free space below four rows, which the tests click on, and gives the
    // background test a viewport larger than the 600 by 300 picture.
    void SetUp() override {
        list.setModel(&model);
        list.resize(700, 420);
    }

    // Each rule goes in through the document and not the model, so the model and the control learn
    // of it by their row signals, one insertion for each rule.
    void add(std::initializer_list<rules::ForwardingRule> added) {
        for (const rules::ForwardingRule& r : added) document.appendRule(r);
    }
    // Four rules with the ids 10, 20, 30, 40.
    void addFour() {
        // Fields that are not named keep the helper's defaults, among them enabled, incoming, TCP
        // and ports 0 - 0. The ids differ from the row indexes, so a mix-up of the two shows.
        add({rule({.id = 10}), rule({.enabled = false, .id = 20}), rule({.id = 30}),
             rule({.tcp = false, .id = 40})});
    }

    // Positions and pictures are dependable once the window is exposed and its pending events are
    // handled, so tests that click or grab call this first, after their rules are in.
    void show() {
        list.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
        QApplication::processEvents();
    }

    // The point is in viewport coordinates, as visualRect gives them. It suits events sent to the
    // viewport; those sent to the window or the screen need it mapped first.
    QPoint centreOf(int row, int column) const {
        return list.visualRect(model.index(row, column)).center();
    }
    // A point in the list below its last row.
    QPoint belowTheRows() const {
        // Takes the last row's top plus its height plus 20 pixels, all in viewport coordinates.
        // There must be at least one row, and the rows must end above the viewport's lower edge.
        const int last = model.rowCount() - 1;
        return {40, list.rowViewportPosition(last) + list.rowHeight(last) + 20};
    }
    // A point on row 0, right of the last column shown.
    QPoint rightOfTheColumns() const {
        // Hidden columns at the end are stepped over. With the connections column hidden, last
        // goes from 8 to 7 and the point lies 20 pixels right of the red cross column.
        int last = kColumns - 1;
        while (last > 0 && list.isColumnHidden(last)) --last;
        return {list.columnViewportPosition(last) + list.columnWidth(last) + 20,
                centreOf(0, 0).y()};
    }
    // Sends the press and release straight to the viewport, which is where an item view receives
    // its mouse events and whose coordinates the point uses.
    void click(QPoint at, Qt::KeyboardModifiers modifiers = {}) {
        QTest::mouseClick(list.viewport(), Qt::LeftButton, modifiers, at);
    }

    // The order matters: the model is built over the document and the list shows the model, so the
    // list goes first on destruction, then the model, then the document. The two references below
    // are shorthands into this object.
    TestDocument own;
    RuleDocument& document = own.document;
    // This refers to the document's own rules and is no copy, so a test reads the current state
    // through it after each change. A test that needs the earlier state has to copy it.
    const rules::RuleSet& set = document.rules();
    RuleListModel model{document};
    CRuleListCtrl list;
};

// --- what a row shows -------------------------------------------------------

TEST(RuleListModelTexts, EachColumnShowsItsFieldOfTheRule) {
    struct Case {
        const char* name;
        rules::ForwardingRule rule;
        std::vector<QString> texts;  // columns 1 to 6
    };
    // A range's target end is the first target port plus the length of the source range: 2000 +
    // (1010 - 1000) = 2010. In the last case 65500 + 100 = 65600 must not be cut to 16 bits, which
    // would show 64. The id 4000000000 is above the largest signed 32-bit number and would show as
    // negative if it passed through an int.
    const std::vector<Case> cases = {
        {"single port, outgoing TCP",
         rule({.outgoing = true, .first = 8080, .last = 8080, .to = 80, .id = 7}),
         {"7", "Outgoing", "TCP", "8080 - 8080", "80", "No"}},
        {"port range, incoming UDP",
         rule({.tcp = false, .first = 1000, .last = 1010, .to = 2000, .single = false, .id = 12}),
         {"12", "Incoming", "UDP", "1000 - 1010", "2000 - 2010", "No"}},
        {"reflection on",
         rule({.outgoing = true,
               .first = 443,
               .last = 443,
               .to = 8443,
               .reflection = true,
               .id = 4000000000u}),
         {"4000000000", "Outgoing", "TCP", "443 - 443", "8443", "Yes"}},
        {"a file rule whose target range passes 65535 is not wrapped",
         rule({.first = 100, .last = 200, .to = 65500, .single = false, .id = 3}),
         {"3", "Incoming", "TCP", "100 - 200", "65500 - 65600", "No"}},
    };
    // A fresh document and model for each case keep the rule at row 0 and free of any earlier rule
    // that could shadow it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDocument own;
        RuleListModel model(own.document);
        own.document.appendRule(c.rule);
        ASSERT_EQ(model.rowCount(), 1);
        // Columns 0 and 7 hold images and are left out, hence the shift by one: column 1 is
        // compared with texts[0] and column 6 with texts[5].
        for (int column = 1; column <= 6; ++column) {
            EXPECT_EQ(cellText(model, 0, column), c.texts[static_cast<std::size_t>(column - 1)])
                << "column " << column;
        }
        // The id is also handed out as a number under its own role on column 0, a cell that shows
        // no text.
        EXPECT_EQ(model.data(model.index(0, 0), RuleListModel::kRuleIdRole).value<quint32>(),
                  c.rule.ruleId);
    }
}

TEST(RuleListModelTexts, ImageColumnsShowTheBoxOrTheCrossAndNoText) {
    TestDocument own;
    RuleDocument& document = own.document;
    RuleListModel model(document);
    rules::ForwardingRule fromFile = rule({.enabled = false, .id = 2});
    // The byte is set after the rule is built, because the helper's own field only tells on from
    // off. The value 0x80 is neither 0 nor 1, so a model that compared the flag with 1 would show
    // the empty box for row 1.
    fromFile.enabled = 0x80;  // any non-zero flag counts as on
    document.appendRule(rule({.enabled = true, .id = 1}));
    document.appendRule(fromFile);
    document.appendRule(rule({.enabled = false, .id = 3}));

    const QImage ticked = drawRuleImage(RuleImage::TickedBox).toImage();
    const QImage empty = drawRuleImage(RuleImage::EmptyBox).toImage();
    const QImage cross = drawRuleImage(RuleImage::RedCross).toImage();
    // If both boxes were drawn alike, the row checks below would pass whatever the model chose, so
    // the test stops here in that case.
    ASSERT_NE(ticked, empty);
    EXPECT_EQ(cellImage(model, 0, 0), ticked);
    EXPECT_EQ(cellImage(model, 1, 0), ticked);
    EXPECT_EQ(cellImage(model, 2, 0), empty);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(cellImage(model, row, 7), cross);
        EXPECT_TRUE(cellText(model, row, 0).isEmpty());
        EXPECT_TRUE(cellText(model, row, 7).isEmpty());
        for (int column = 1; column <= 6; ++column) {
            // The variant itself must be invalid. A null pixmap would look the same to cellImage
            // but would still be a decoration to the delegate.
            EXPECT_FALSE(model.data(model.index(row, column), Qt::DecorationRole).isValid());
        }
    }
    for (const RuleImage image : {RuleImage::EmptyBox, RuleImage::TickedBox, RuleImage::RedCross}) {
        EXPECT_EQ(drawRuleImage(image).size(), QSize(kRuleImageSize, kRuleImageSize));
    }
}

TEST(RuleListModelTexts, CellBackgroundAlternatesByRowIndexOnly) {
    TestDocument own;
    RuleDocument& document = own.document;
    RuleListModel model(document);
    for (std::uint32_t id = 1; id <= 5; ++id) document.appendRule(rule({.id = id}));
    // The colours are written out here and not taken from RuleListModel::rowBackground, so that a
    // change to that function is noticed. The drawing tests further down do use it.
    const QColor even(220, 240, 255);
    const QColor odd(220, 255, 240);
    // Five rows cover both colours more than once, and every column is asked, since a row is
    // painted cell by cell.
    for (int row = 0; row < model.rowCount(); ++row) {
        for (int column = 0; column < kColumns; ++column) {
            EXPECT_EQ(
                model.data(model.index(row, column), Qt::BackgroundRole).value<QBrush>().color(),
                row % 2 == 0 ? even : odd)
                << "row " << row << " column " << column;
        }
    }
    // Taking a row out recolours the ones after it: the colour goes with the
    // index, not the rule.
    ASSERT_TRUE(document.removeRuleAt(0));
    // The rule now at index 0 was at index 1 and had the odd colour before. One column is enough
    // here, as the loop above has shown that the columns of a row agree.
    EXPECT_EQ(model.data(model.index(0, 3), Qt::BackgroundRole).value<QBrush>().color(), even);
    EXPECT_EQ(model.data(model.index(1, 3), Qt::BackgroundRole).value<QBrush>().color(), odd);
}

// --- operations: rows and rules in step --------------------------------------

TEST_F(RuleListTest, CommandsActOnTheirRowAsRowsComeAndGo) {
    addFour();
    // The spies are made after the four rules are in, so they count just what the commands below
    // cause.
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    ASSERT_TRUE(document.removeRuleAt(1));
    ASSERT_EQ(removed.count(), 1);
    // The arguments of rowsRemoved are the parent, the first row and the last row, so [0][1] is
    // the first row of the first removal.
    EXPECT_EQ(removed[0][1].toInt(), 1);
    EXPECT_EQ(rowIds(model), (std::vector<std::uint32_t>{10, 30, 40}));
    EXPECT_EQ(set.size(), 3u);
    // Three rows are left, so index 3 is one past the end. A refused removal returns false and
    // emits nothing, which the unchanged count confirms.
    EXPECT_FALSE(document.removeRuleAt(3));
    EXPECT_FALSE(document.removeRuleAt(-1));
    EXPECT_EQ(removed.count(), 1);

    // Row 1 is now the rule with id 30.
    ASSERT_TRUE(document.toggleEnabledAt(1));
    EXPECT_EQ(set[1].ruleId, 30u);
    // The neighbour at index 0 is checked as well, to show that the switch touched one rule and
    // not its surroundings.
    EXPECT_EQ(set[1].enabled, 0);
    EXPECT_EQ(set[0].enabled, 1);
    ASSERT_EQ(changed.count(), 1);
    // The first argument of dataChanged is the top left index of the changed block, so its row
    // tells where the change begins.
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);
    EXPECT_EQ(cellImage(model, 1, 0), drawRuleImage(RuleImage::EmptyBox).toImage());

    rules::ForwardingRule edited =
        rule({.first = 5000, .last = 5009, .to = 6000, .single = false, .id = 40});
    // The replacement keeps id 40 but changes the ports and the protocol. The view text must
    // follow: 6000 + (5009 - 5000) = 6009.
    ASSERT_TRUE(document.replaceRuleAt(2, edited));
    EXPECT_EQ(set[2], edited);
    EXPECT_EQ(cellText(model, 2, 5), "6000 - 6009");
    EXPECT_EQ(changed.last()[0].value<QModelIndex>().row(), 2);
    EXPECT_FALSE(document.replaceRuleAt(3, edited));

    EXPECT_FALSE(document.toggleEnabledAt(3));
    // An index outside the rows gives an empty optional on both sides, so a caller can pass a
    // selection mark of -1 without testing it first.
    EXPECT_EQ(model.ruleIdAt(3), std::nullopt);
    EXPECT_EQ(model.ruleIdAt(-1), std::nullopt);

    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    document.appendRule(rule({.id = 50}));
    ASSERT_EQ(inserted.count(), 1);
    // Three rows were left before the append, so the new one is reported at index 3, the old row
    // count.
    EXPECT_EQ(inserted[0][1].toInt(), 3);
    EXPECT_EQ(rowIds(model), (std::vector<std::uint32_t>{10, 30, 40, 50}));
}

// A file may hold the same id twice; each row still acts on its own rule.
TEST_F(RuleListTest, RulesSharingAnIdFromAFileAreEachChangedByTheirOwnRow) {
    // The first two rules share id 5 and are told apart by their ports, 0 - 0 and 1 - 1. A command
    // that looked its rule up by id would find row 0 when row 1 was meant.
    add({rule({.id = 5}), rule({.first = 1, .last = 1, .id = 5}), rule({.id = 6})});
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    ASSERT_TRUE(document.replaceRuleAt(1, rule({.first = 9, .last = 9, .id = 5})));
    EXPECT_EQ(cellText(model, 0, 4), "0 - 0");
    EXPECT_EQ(cellText(model, 1, 4), "9 - 9");
    ASSERT_EQ(changed.count(), 1);
    // The signal has to name row 1 too. A row found again by its id would repaint row 0 and leave
    // the changed row stale.
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);

    ASSERT_TRUE(document.toggleEnabledAt(1));
    EXPECT_EQ(set[0].enabled, 1);
    EXPECT_EQ(set[1].enabled, 0);
    EXPECT_EQ(changed.last()[0].value<QModelIndex>().row(), 1);

    ASSERT_TRUE(document.removeRuleAt(1));
    EXPECT_EQ(rowIds(model), (std::vector<std::uint32_t>{5, 6}));
    // The whole rule is compared because the ids alone could not tell which of the two was
    // removed.
    EXPECT_EQ(set[0], rule({.id = 5}));
}

TEST_F(RuleListTest, ALoadedFileReplacesEveryRowInOneReset) {
    addFour();
    // The number is above 65536, so a row or an id squeezed into 16 bits would show, and large
    // enough that a signal for each row would be plain to see in the counts.
    constexpr int kRules = 100000;
    rules::RuleSet loaded;
    loaded.reserve(kRules);
    for (int i = 0; i < kRules; ++i) {
        // Ports start again at 0 after 65535 while the ids go on: row 65536 has port 0 and id
        // 65537.
        loaded.append(rule({.first = static_cast<std::uint16_t>(i % 65536),
                            .last = static_cast<std::uint16_t>(i % 65536),
                            .id = static_cast<std::uint32_t>(i + 1)}));
    }
    const rules::RuleSet expected = loaded;

    // The widths are taken while the four short ids are shown. They are the measure both for the
    // reset and for the clearing at the end.
    std::vector<int> widthsBefore;
    for (int column = 0; column < kColumns; ++column)
        widthsBefore.push_back(list.columnWidth(column));
    QSignalSpy aboutToReset(&model, &QAbstractItemModel::modelAboutToBeReset);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    load(document, loaded);

    // One pair of reset signals and no insertions or removals: the view rebuilds itself once,
    // where separate signals would have it update for each of the rows.
    EXPECT_EQ(aboutToReset.count(), 1);
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(set, expected);
    ASSERT_EQ(model.rowCount(), kRules);
    // The vertical header is hidden but still counts the rows, so its count shows that the control
    // has followed the reset and not just the model.
    EXPECT_EQ(list.verticalHeader()->count(), kRules);
    // The rows are the first two, the one where the ports start over and the last. Row 99999 has
    // id 100000 and port 99999 - 65536 = 34463.
    for (const int row : {0, 1, 65536, kRules - 1}) {
        EXPECT_EQ(model.ruleIdAt(row), static_cast<std::uint32_t>(row + 1));
        EXPECT_EQ(cellText(model, row, 1), QString::number(row + 1));
        EXPECT_EQ(cellText(model, row, 4), QString("%1 - %1").arg(row % 65536));
    }
    // The columns keep their widths through the reset, but for the rule
    // numbers', which grows for the six-digit numbers (beside their shadow
    // marks) the file brings, and is back to its width once they are gone.
    constexpr int kIdColumn = static_cast<int>(rules::RuleColumn::Id);
    for (int column = 0; column < kColumns; ++column) {
        if (column == kIdColumn) continue;
        EXPECT_EQ(list.columnWidth(column), widthsBefore[static_cast<std::size_t>(column)]);
    }
    EXPECT_GT(list.columnWidth(kIdColumn), widthsBefore[kIdColumn]);

    // A new spy starts from zero, so the reset made by load is not counted with the one made by
    // clear.
    QSignalSpy cleared(&model, &QAbstractItemModel::modelReset);
    document.clear();
    EXPECT_EQ(cleared.count(), 1);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(list.columnWidth(kIdColumn), widthsBefore[kIdColumn]);
}

// --- the control ---------------------------------------------------------------

TEST_F(RuleListTest, ColumnsHaveTheirTitlesAndWidthsAndRowsAreSelectedWhole) {
    const std::vector<QString> titles = {"Enabled",          " # ",
                                         "Apply to Traffic", "Protocol",
                                         "Dst Port Range",   "Translate to Port(s)",
                                         "Reflection",       "",
                                         "Connections"};
    // The test stops if the count differs, since the loop below uses the column as an index into
    // the nine titles.
    ASSERT_EQ(model.columnCount(), kColumns);
    for (int column = 0; column < kColumns; ++column) {
        const auto c = static_cast<std::size_t>(column);
        EXPECT_EQ(model.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(), titles[c]);
        EXPECT_EQ(
            model.headerData(column, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>(),
            Qt::AlignCenter);
    }
    addFour();
    EXPECT_EQ(model.data(model.index(0, 4), Qt::TextAlignmentRole).value<Qt::Alignment>(),
              Qt::AlignCenter);
    EXPECT_EQ(list.selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(list.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_TRUE(list.showGrid());
    EXPECT_TRUE(list.verticalHeader()->isHidden());
    // With fixed sections the control decides the row height, so equal heights for rows 0 and 3
    // are its doing and do not depend on their contents.
    EXPECT_EQ(list.verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
    EXPECT_EQ(list.rowHeight(0), list.rowHeight(3));
    EXPECT_GE(list.rowHeight(0), kRuleImageSize);
    // The size is pinned here because the background test places its points by it, such as x = 599
    // for the last column of pixels and x = 610 for one beyond.
    EXPECT_EQ(list.backgroundBitmap().size(), QSize(600, 300));

    // The titles are in the list's font, which the widths are made for, not in
    // the desktop's header font; rows grow with the font.
    list.setFont(dialogFont());
    EXPECT_EQ(list.horizontalHeader()->font(), list.font());
    QFont large = dialogFont();
    large.setPointSize(20);
    list.setFont(large);
    EXPECT_EQ(list.horizontalHeader()->font(), large);
    // The row height is checked again after the larger font is set, because a height worked out
    // once at the start would cut the 20-point text.
    EXPECT_GE(list.rowHeight(0), list.fontMetrics().height());
    EXPECT_EQ(list.rowHeight(0), list.rowHeight(3));
}

TEST_F(RuleListTest, EveryTitleAndTheWidestTextsFitTheirColumnsAtEveryFontSize) {
    // A five-digit rule number and ranges of five-digit ports, the widest
    // texts of their columns.
    add({rule({.first = 65535, .last = 65535, .to = 65535, .single = false, .id = 99999}),
         rule({.outgoing = true, .id = 88888})});
    // Wider numbers than that widen their column: the largest, beside the
    // mark of a rule the one before shadows, and one that differs from it
    // only in its last digit.
    add({rule({.outgoing = true, .id = 4294967295u}), rule({.first = 7, .id = 4294967294u})});
    // Six-digit counts, the widest the Connections column is made for.
    model.setCounts(std::vector<driver::PortCount>{{.tcp = true,
                                                    .outgoing = false,
                                                    .port = 65535,
                                                    .connections = 999999,
                                                    .answered = 999999}},
                    {});
    // Makes sure that the widest text is really in the cell. Without the counts the column would
    // be empty and fit any width.
    ASSERT_EQ(cellText(model, 0, RuleListModel::kConnectionsColumn), "999999 / 999999 answered");
    show();
    // Each size is set on the visible list, one after the other, so the widths have to follow
    // every change of the font and not just its first value.
    for (const int points : {8, 12, 20}) {
        SCOPED_TRACE(points);
        QFont font = dialogFont();
        font.setPointSize(points);
        list.setFont(font);
        const QFontMetrics header(list.horizontalHeader()->font());
        // The option is filled from the viewport and the list, much as the view does it, so the
        // delegate's answer below is for the font and style in use.
        QStyleOptionViewItem option;
        option.initFrom(list.viewport());
        option.font = list.font();
        option.widget = &list;
        for (int column = 0; column < kColumns; ++column) {
            SCOPED_TRACE(column);
            const QString title = model.headerData(column, Qt::Horizontal).toString();
            // The title is trimmed because \" # \" carries spaces as padding. The width must be
            // strictly larger, which leaves some room beside the bare text.
            EXPECT_GT(list.columnWidth(column), header.horizontalAdvance(title.trimmed()));
            for (int row = 0; row < model.rowCount(); ++row) {
                const QModelIndex cell = model.index(row, column);
                // The delegate is asked and not the font metrics, so whatever it needs around the
                // text counts as well. The text in the failure message tells which cell was too
                // wide.
                EXPECT_LE(list.itemDelegate()->sizeHint(option, cell).width(),
                          list.columnWidth(column))
                    << cellText(model, row, column).toStdString();
            }
        }
    }
}

TEST_F(RuleListTest, ClickingAHeaderNeitherSortsNorShowsAnArrow) {
    // The ids are in neither rising nor falling order, so a sort in either direction would change
    // what rowIds returns.
    add({rule({.id = 3}), rule({.id = 1}), rule({.id = 2})});
    show();
    list.setSelectionMark(1);
    QHeaderView* header = list.horizontalHeader();
    // Column 1 comes round again because in a sortable view clicking a header again turns the
    // order around. Column 3 has the same text in all three rows, so it tests the arrow more than
    // the order.
    for (const int column : {1, 3, 1}) {
        const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                        header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    }
    EXPECT_EQ(rowIds(model), (std::vector<std::uint32_t>{3, 1, 2}));
    EXPECT_FALSE(header->isSortIndicatorShown());
    EXPECT_FALSE(list.isSortingEnabled());
    // The press on the header must not reach the selection either: the mark set before the clicks
    // is still there, with one row selected.
    EXPECT_EQ(list.selectionMark(), 1);
    EXPECT_EQ(list.selectionModel()->selectedRows().size(), 1);
}

TEST_F(RuleListTest, ClickReportsTheCellAndSetsTheMarkBeforeReporting) {
    struct Case {
        const char* name;
        int row;  // -1: a point outside the rows
        int column;
        bool rightOfColumns;
        int reportedRow;
        int markAfter;
    };
    // Points outside the cells are reported too, with row -1, and they clear the mark. For these
    // the column is not compared further down, so the values given here only fill the field.
    const std::vector<Case> cases = {
        {"the enabled box of a row", 2, 0, false, 2, 2},
        {"the red cross of a row that is not selected", 1, 7, false, 1, 1},
        {"a text cell", 3, 4, false, 3, 3},
        {"below the last row", -1, 0, false, -1, -1},
        {"right of the last column", -1, -1, true, -1, -1},
    };
    addFour();
    show();
    // A copy by value, since set follows the document and would otherwise be compared with itself.
    const std::vector<rules::ForwardingRule> before(set.begin(), set.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from row 0, which none of them clicks, so a mark that was left as it
        // was cannot pass for the right one.
        list.setSelectionMark(0);
        std::vector<std::pair<int, int>> reported;
        std::vector<int> markWhenReported;
        // The slot runs inside the emit, which makes the mark it reads the one a receiver would
        // see. It holds references to this pass's vectors, so it is disconnected before they go
        // out of scope.
        const QMetaObject::Connection connection =
            QObject::connect(&list, &CRuleListCtrl::cellClicked, [&](int row, int column) {
                reported.emplace_back(row, column);
                markWhenReported.push_back(list.selectionMark());
            });
        const QPoint at = c.rightOfColumns ? rightOfTheColumns()
                          : c.row < 0      ? belowTheRows()
                                           : centreOf(c.row, c.column);
        click(at);
        QObject::disconnect(connection);

        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].first, c.reportedRow);
        if (c.row >= 0) {
            EXPECT_EQ(reported[0].second, c.column);
        }
        EXPECT_EQ(markWhenReported[0], c.markAfter);
        EXPECT_EQ(list.selectionMark(), c.markAfter);
        // No mark must also mean no selected row. A current index that stayed behind without a
        // selection, or the other way round, fails here.
        EXPECT_EQ(list.selectionModel()->selectedRows().size(), c.markAfter < 0 ? 0 : 1);
        // The control reports; switching or deleting is the window's business.
        EXPECT_EQ(std::vector<rules::ForwardingRule>(set.begin(), set.end()), before);
    }
}

TEST_F(RuleListTest, TheRedCrossSelectsItsRowEvenWhereTheClickWouldDeselect) {
    addFour();
    show();
    std::vector<int> selectedWhenReported;
    QObject::connect(&list, &CRuleListCtrl::cellClicked, [&](int, int) {
        const QModelIndexList rows = list.selectionModel()->selectedRows();
        // The entry is -1 unless exactly one row is selected, so the first click, which deselects,
        // records -1 and the click on the cross records 2.
        selectedWhenReported.push_back(rows.size() == 1 ? rows[0].row() : -1);
    });
    // A control-click on the selected row takes it out of the selection; on its
    // red cross the row stays selected for the question that follows.
    list.setSelectionMark(2);
    click(centreOf(2, 3), Qt::ControlModifier);
    // The first click took row 2 out of the selection, so it is put back to give the second click
    // the same start.
    list.setSelectionMark(2);
    click(centreOf(2, 7), Qt::ControlModifier);
    EXPECT_EQ(selectedWhenReported, (std::vector<int>{-1, 2}));
    EXPECT_EQ(list.selectionMark(), 2);
}

TEST_F(RuleListTest, InsertAndDeleteKeysAreReportedOtherKeysMoveTheSelection) {
    addFour();
    show();
    list.setFocus();
    list.setSelectionMark(1);
    QSignalSpy inserts(&list, &CRuleListCtrl::insertPressed);
    QSignalSpy deletes(&list, &CRuleListCtrl::deletePressed);

    // The numbers are running totals over the whole table, not counts for a single key, so the
    // order of the cases matters and a new one changes those after it.
    struct Case {
        Qt::Key key;
        int inserts;
        int deletes;
        int mark;
    };
    // Insert and Delete leave the mark where it is. Down moves it from 1 to 2 and adds to neither
    // count, and the last Insert shows that keys are still reported after the move.
    const std::vector<Case> cases = {
        {Qt::Key_Insert, 1, 0, 1},
        {Qt::Key_Delete, 1, 1, 1},
        {Qt::Key_Down, 1, 1, 2},
        {Qt::Key_Insert, 2, 1, 2},
    };
    for (const Case& c : cases) {
        // toString hands over a new[] string.
        const std::unique_ptr<char[]> keyName(QTest::toString(c.key));
        SCOPED_TRACE(keyName.get());
        QTest::keyClick(&list, c.key);
        EXPECT_EQ(inserts.count(), c.inserts);
        EXPECT_EQ(deletes.count(), c.deletes);
        EXPECT_EQ(list.selectionMark(), c.mark);
    }
    // The Delete key was only reported. The rule stays until the receiver of the signal removes
    // it.
    EXPECT_EQ(set.size(), 4u);
}

TEST_F(RuleListTest, DoubleClickAnywhereIsReportedOnceAndItsSecondClickIsNoClick) {
    addFour();
    show();
    // A widget has a window handle only once its native window exists, so this comes after show().
    QWindow* window = list.windowHandle();
    ASSERT_NE(window, nullptr);
    for (const QPoint at : {centreOf(1, 3), centreOf(2, 0), belowTheRows()}) {
        // New spies for each point keep the counts at one each. The one click comes from the first
        // press; the second press arrives as the double click and must not be counted again.
        QSignalSpy doubles(&list, &CRuleListCtrl::rowDoubleClicked);
        QSignalSpy clicks(&list, &CRuleListCtrl::cellClicked);
        // Through the window: two presses and releases, of which the platform
        // makes a click and a double click.
        QTest::mouseDClick(window, Qt::LeftButton, {}, list.viewport()->mapTo(&list, at));
        EXPECT_EQ(doubles.count(), 1);
        EXPECT_EQ(clicks.count(), 1);
    }
}

TEST_F(RuleListTest, RightClickAnywhereAsksForTheMenuAtThePointer) {
    addFour();
    show();
    QWindow* window = list.windowHandle();
    ASSERT_NE(window, nullptr);
    // One point is on a cell and one below the rows, so a menu tied to a valid index would be
    // missed at the second.
    for (const QPoint at : {centreOf(2, 5), belowTheRows()}) {
        QSignalSpy menus(&list, &CRuleListCtrl::contextMenuAt);
        QSignalSpy clicks(&list, &CRuleListCtrl::cellClicked);
        // Through the window, as the platform delivers it, so the right button
        // makes its context-menu event.
        QTest::mouseClick(window, Qt::RightButton, {}, list.viewport()->mapTo(&list, at));
        ASSERT_EQ(menus.count(), 1);
        // The position is in screen coordinates, ready for opening a menu there without further
        // mapping.
        EXPECT_EQ(menus[0][0].toPoint(), list.viewport()->mapToGlobal(at));
        EXPECT_EQ(clicks.count(), 0);
    }
}

TEST_F(RuleListTest, SelectionMarkStaysWithItsRowAsOthersAreRemoved) {
    addFour();
    list.setSelectionMark(2);  // id 30
    ASSERT_EQ(list.selectionMark(), 2);
    // Row 0 goes away above the mark, so the mark moves from 2 to 1 and still means id 30. Keeping
    // the bare number 2 would leave it on id 40.
    ASSERT_TRUE(document.removeRuleAt(0));  // id 10
    EXPECT_EQ(list.selectionMark(), 1);
    EXPECT_EQ(model.ruleIdAt(list.selectionMark()), 30u);
    // Removing a row below the mark changes nothing. Two rows, ids 20 and 30, are left.
    ASSERT_TRUE(document.removeRuleAt(2));  // id 40
    EXPECT_EQ(list.selectionMark(), 1);
    // When the marked row itself goes, the mark is cleared and does not pass to a neighbour, so a
    // following command cannot act on a rule nobody chose.
    ASSERT_TRUE(document.removeRuleAt(1));  // id 30
    EXPECT_EQ(list.selectionMark(), -1);

    list.setSelectionMark(0);
    document.clear();
    EXPECT_EQ(list.selectionMark(), -1);
    // The document is empty by now, so row 5 does not exist and the request ends in no mark.
    list.setSelectionMark(5);  // no such row
    EXPECT_EQ(list.selectionMark(), -1);
}

TEST_F(RuleListTest, ATextTooLongForItsCellShowsWholeAsATip) {
    add({rule({.first = 100, .last = 200, .to = 65500, .single = false, .id = 3})});
    show();
    // Thirty pixels are too few for the text, which forces the cut that the tip makes up for. The
    // column would otherwise be wide enough.
    list.setColumnWidth(5, 30);
    const QPoint at = centreOf(0, 5);
    QHelpEvent help(QEvent::ToolTip, at, list.viewport()->mapToGlobal(at));
    // The event is sent directly, which spares the test the wait for the hover delay. It carries
    // the viewport position to find the cell and the global one to place the tip.
    QApplication::sendEvent(list.viewport(), &help);
    EXPECT_EQ(QToolTip::text(), "65500 - 65600");
    // The tip belongs to the whole application and not to the list, so it is taken down here lest
    // a later test read this text.
    QToolTip::hideText();
}

// --- shadowed rules ---------------------------------------------------------------

QString tipOf(const RuleListModel& model, int row, int column = 3) {
    // The default is an ordinary text column, where the tip speaks of shadowing alone. The
    // connections column has a tip of its own.
    return model.data(model.index(row, column), Qt::ToolTipRole).toString();
}

// The list draws the warning mark in the number's cell from this role.
bool markedAt(const RuleListModel& model, int row) {
    return !model.data(model.index(row, 1), RuleListModel::kShadowingRole).toString().isEmpty();
}

TEST(RuleListModelShadowing, AShadowedRuleIsMarkedAndTippedAndFollowsEveryChange) {
    TestDocument own;
    RuleDocument& document = own.document;
    RuleListModel model(document);
    // Rule 1 comes first and takes 8080 - 8089. That covers all of rule 2 (8085), but only ten of
    // the twenty ports of rule 3 (8080 - 8099), which is therefore shadowed in part. Port 8085 is
    // also in rule 2, yet the tip for rule 3 names rule 1.
    document.appendRule(rule({.first = 8080, .last = 8089, .to = 80, .single = false, .id = 1}));
    document.appendRule(rule({.first = 8085, .last = 8085, .to = 81, .id = 2}));
    document.appendRule(rule({.first = 8080, .last = 8099, .to = 90, .single = false, .id = 3}));
    EXPECT_TRUE(tipOf(model, 0).isEmpty());
    EXPECT_FALSE(markedAt(model, 0));
    EXPECT_EQ(tipOf(model, 1), "Shadowed: rule 1 takes port 8085");
    EXPECT_TRUE(markedAt(model, 1));
    EXPECT_EQ(tipOf(model, 2, 6), "Shadowed in part: rule 1 takes ports 8080 - 8089");
    EXPECT_TRUE(markedAt(model, 2));

    // Switching rule 1 off frees rule 2 and leaves rule 3 shadowed by it, and
    // the view hears of the rows that did not change themselves.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    ASSERT_TRUE(document.toggleEnabledAt(0));
    // Looks for a change whose row range reaches row 2. The switch was at row 0, so a signal for
    // that row alone would leave the old marks of later rows on the screen.
    EXPECT_TRUE(std::any_of(changed.begin(), changed.end(), [](const QList<QVariant>& args) {
        return args[0].value<QModelIndex>().row() <= 2 && args[1].value<QModelIndex>().row() >= 2;
    }));
    EXPECT_TRUE(tipOf(model, 0).isEmpty());  // switched off: never reported
    EXPECT_TRUE(tipOf(model, 1).isEmpty());
    EXPECT_EQ(tipOf(model, 2), "Shadowed in part: rule 2 takes port 8085");

    // With rule 2 gone and rule 1 switched off, nothing stands before rule 3 any more, and it has
    // moved up to row 1.
    ASSERT_TRUE(document.removeRuleAt(1));
    EXPECT_TRUE(tipOf(model, 1).isEmpty());
    EXPECT_FALSE(markedAt(model, 1));

    rules::RuleSet loaded;
    // The two rules agree in direction, protocol and port and differ in the target. The second can
    // never be reached, and this has to be found after a reset as well as after single changes.
    loaded.append(rule({.outgoing = true, .first = 5000, .last = 5000, .to = 6000, .id = 7}));
    loaded.append(rule({.outgoing = true, .first = 5000, .last = 5000, .to = 6001, .id = 8}));
    load(document, loaded);
    EXPECT_EQ(tipOf(model, 1), "Shadowed: rule 7 takes port 5000");
    document.clear();
    EXPECT_EQ(model.rowCount(), 0);
}

TEST_F(RuleListTest, AShadowedRowShowsWhoTakesItsPortsAsATip) {
    // Both rules want TCP port 8080 and the first one has it, so row 1 is fully shadowed. The tip
    // is asked for on the protocol cell, to show that it is not tied to the cell with the mark.
    add({rule({.first = 8080, .last = 8089, .to = 80, .single = false, .id = 1}),
         rule({.first = 8080, .last = 8080, .to = 81, .id = 2})});
    show();
    const QPoint at = centreOf(1, 3);
    QHelpEvent help(QEvent::ToolTip, at, list.viewport()->mapToGlobal(at));
    QApplication::sendEvent(list.viewport(), &help);
    EXPECT_EQ(QToolTip::text(), "Shadowed: rule 1 takes port 8080");
    QToolTip::hideText();
}

// --- what the control draws -----------------------------------------------------

class RuleListLookTest : public RuleListTest {
  protected:
    // Only the viewport is grabbed, without header and scroll bars, so positions from visualRect
    // and the point helpers can be used in the picture as they are.
    QImage viewportPicture() { return list.viewport()->grab().toImage(); }

    // The first and last x inside rect, on its middle line, whose pixel differs
    // from background.
    static std::pair<int, int> drawnSpan(const QImage& picture, QRect rect, QColor background) {
        // One line of pixels is enough to find a picture centred in its cell. If pixels 12 to 27
        // differ, the result is {12, 27}, 16 pixels wide. Gaps within the span do not matter, and
        // {-1, -1} means that nothing was drawn.
        const int y = rect.center().y();
        int first = -1, last = -1;
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (picture.pixelColor(x, y) != background) {
                if (first < 0) first = x;
                last = x;
            }
        }
        return {first, last};
    }
};

TEST_F(RuleListLookTest, RowsAreColouredByIndexAndImagesSitInTheMiddleOfTheirCells) {
    addFour();
    show();
    // A selected row is painted in the highlight colour, which would hide the row colours compared
    // below.
    list.setSelectionMark(-1);
    list.clearFocus();  // the current row's focus frame aside
    const QImage picture = viewportPicture();
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        const QColor background = RuleListModel::rowBackground(row);
        const QRect text = list.visualRect(model.index(row, 2));
        // Two pixels in from the corner lies beyond the cell's edge and before the centred text,
        // so the pixel is plain background.
        EXPECT_EQ(picture.pixelColor(text.left() + 2, text.top() + 2), background);
        for (const int column : {0, 7}) {
            const QRect cell = list.visualRect(model.index(row, column));
            // The last pixel column is left out because the grid line is drawn there and would be
            // taken for part of the picture.
            const auto [first, last] = drawnSpan(picture, cell.adjusted(0, 0, -1, 0), background);
            ASSERT_GE(first, 0) << "column " << column << " shows no image";
            EXPECT_LE(last - first + 1, kRuleImageSize);
            // As much room on the left of the picture as on its right.
            EXPECT_NEAR(first - cell.left(), (cell.right() - 1) - last, 1) << "column " << column;
        }
    }
}

TEST_F(RuleListLookTest, AShadowedRulesNumberHasAWarningMarkAtTheCellsLeft) {
    // Rule 2 wants a port of rule 1's range and is marked. Rules 1 and 3 have their ports to
    // themselves, so a marked row stands between two unmarked ones.
    add({rule({.first = 8080, .last = 8089, .to = 80, .single = false, .id = 1}),
         rule({.first = 8080, .last = 8080, .to = 81, .id = 2}),
         rule({.first = 9000, .last = 9000, .to = 90, .id = 3})});
    show();
    const QImage picture = viewportPicture();
    // The left third of the number's cell: plain background unless marked.
    auto markedPixels = [&](int row) {
        const QRect cell = list.visualRect(model.index(row, 1));
        int count = 0;
        // Stops after a third of the width because the number is centred and starts further right.
        // The cell's edges are left out on all counted sides.
        for (int x = cell.left() + 1; x < cell.left() + cell.width() / 3; ++x) {
            for (int y = cell.top() + 1; y < cell.bottom(); ++y) {
                if (picture.pixelColor(x, y) != RuleListModel::rowBackground(row)) ++count;
            }
        }
        return count;
    };
    EXPECT_EQ(markedPixels(0), 0);
    // More than twenty pixels are asked for, so that a few stray ones do not pass for a mark,
    // while the unmarked rows must have none at all.
    EXPECT_GT(markedPixels(1), 20);
    EXPECT_EQ(markedPixels(2), 0);
}

// The Connections column: the counts of each switched-on rule, added up from
// the driver's ports, and a warning mark with its tip where none was answered.
TEST_F(RuleListLookTest, TheConnectionsColumnShowsEachRulesCountsAndMarksTheUnanswered) {
    add({rule({.first = 8080, .last = 8080, .to = 80, .id = 1}),
         rule({.first = 9000, .last = 9009, .to = 9100, .single = false, .id = 2}),
         rule({.first = 7000, .last = 7000, .to = 70, .enabled = false, .id = 3}),
         rule({.first = 443, .last = 443, .to = 8443, .id = 4})});
    EXPECT_EQ(model.headerData(RuleListModel::kConnectionsColumn, Qt::Horizontal).toString(),
              QStringLiteral("Connections"));
    const int column = RuleListModel::kConnectionsColumn;
    auto texts = [&] {
        std::vector<QString> found;
        for (int row = 0; row < model.rowCount(); ++row)
            found.push_back(cellText(model, row, column));
        return found;
    };
    // Compared with four empty strings: a cell stays blank as long as nothing was counted and does
    // not show zeros.
    EXPECT_EQ(texts(), std::vector<QString>(4)) << "no counts before the driver's";

    // Builds the count of one incoming TCP port. Direction and protocol are fixed because the
    // rules above are incoming TCP rules too.
    auto tcpIn = [](std::uint16_t port, std::uint64_t connections, std::uint64_t answered) {
        return driver::PortCount{.tcp = true,
                                 .outgoing = false,
                                 .port = port,
                                 .connections = connections,
                                 .answered = answered};
    };
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Ports 9000 and 9005 both lie in rule 2's range, giving 2 + 1 = 3 connections and none
    // answered. Port 7000 belongs to rule 3, which is off and stays blank in spite of its count.
    // Rule 4 has no entry and is blank as well.
    model.setCounts(std::vector<driver::PortCount>{tcpIn(8080, 3, 3), tcpIn(9000, 2, 0),
                                                   tcpIn(9005, 1, 0), tcpIn(7000, 4, 4)},
                    {});
    // One signal announces the new counts of the whole column, however many rows they touch.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(texts(), (std::vector<QString>{"3 / 3 answered", "3 / 0 answered", "", ""}));
    const QString tip =
        "Connections to this rule were translated but none was answered: nothing may be "
        "listening on ports 9100 - 9109 of this computer, or another firewall may drop them.";
    // The tip names the ports after translation, where the local program would listen: 9100 to
    // 9100 + (9009 - 9000) = 9109.
    EXPECT_EQ(model.data(model.index(1, column), RuleListModel::kUnansweredRole).toString(), tip);
    EXPECT_EQ(model.data(model.index(1, column), Qt::ToolTipRole).toString(), tip);
    EXPECT_TRUE(
        model.data(model.index(0, column), RuleListModel::kUnansweredRole).toString().isEmpty());
    // Rule 2 is not shadowed, so its other cells have no tip at all; the warning about answers
    // belongs to the connections cell.
    EXPECT_FALSE(model.data(model.index(1, 4), Qt::ToolTipRole).isValid()) << "its cell alone";

    // The mark sits at the left of the cell, as a shadowed rule's does.
    show();
    const QImage picture = viewportPicture();
    auto markedPixels = [&](int row) {
        const QRect cell = list.visualRect(model.index(row, column));
        int count = 0;
        // Counts within fifteen pixels at the left and not within a third of the cell, because
        // this column's text is much longer than a rule number.
        for (int x = cell.left() + 1; x < cell.left() + 16; ++x) {
            for (int y = cell.top() + 1; y < cell.bottom(); ++y) {
                if (picture.pixelColor(x, y) != RuleListModel::rowBackground(row)) ++count;
            }
        }
        return count;
    };
    EXPECT_EQ(markedPixels(0), 0);
    EXPECT_GT(markedPixels(1), 20);

    // Advice that names the rule names the chain; a rule switched on gets its
    // ports back from the rule after it.
    driver::FirewallAdvice input;
    input.table = "filter";
    input.chain = "INPUT";
    input.reason = "policy drop";
    // These are the rule's ports before translation, 9000 - 9009. They tie the advice to rule 2,
    // whose tip now names the chain in place of the general words about another firewall.
    input.ports = {{9000, 9009}};
    model.setCounts(std::vector<driver::PortCount>{tcpIn(9000, 2, 0), tcpIn(7000, 4, 4)}, {input});
    EXPECT_EQ(model.data(model.index(1, column), Qt::ToolTipRole).toString(),
              "Connections to this rule were translated but none was answered: nothing may be "
              "listening on ports 9100 - 9109 of this computer, or table ip filter, chain INPUT "
              "(input hook) may drop them.");
    // No new counts are set after the switch. The model adds up those it was given last, so rule 3
    // shows its 4 of port 7000 at once, and rule 1 is blank because the latest counts leave out
    // port 8080.
    ASSERT_TRUE(document.toggleEnabledAt(2));
    EXPECT_EQ(texts(), (std::vector<QString>{"", "2 / 0 answered", "4 / 4 answered", ""}));
    // An empty optional means that there are no counts to be had. The texts of the earlier counts
    // must go and not stay behind.
    model.setCounts(std::nullopt, {});
    EXPECT_EQ(texts(), std::vector<QString>(4)) << "a driver that does not count";
}

TEST_F(RuleListLookTest, BackgroundPictureShowsUnstretchedWhereNoRowIsPainted) {
    // In the window's font the rule columns end inside the picture; the
    // Connections column after them would take the list past it.
    list.setFont(dialogFont());
    list.setColumnHidden(RuleListModel::kConnectionsColumn, true);
    addFour();
    show();
    // The viewport has to reach past the 600 by 300 picture both ways, or the points at x = 610
    // and y = 350 would lie outside the grabbed image.
    ASSERT_GT(list.viewport()->width(), 600);
    ASSERT_GT(list.viewport()->height(), 300);
    const QImage picture = viewportPicture();
    const QImage bitmap = list.backgroundBitmap().toImage();
    const int belowRows = belowTheRows().y();
    const int rightOfColumns = rightOfTheColumns().x();

    // Below the last row and right of the last column: the picture's own pixel
    // at the same place.
    for (const QPoint at : {QPoint(3, belowRows), QPoint(300, 290), QPoint(599, belowRows),
                            QPoint(rightOfColumns, 2), QPoint(599, 0)}) {
        // Equal pixels at equal positions show that the picture starts at the viewport's top left
        // and is drawn at its own size. Any shift or scaling would move its grain.
        EXPECT_EQ(picture.pixelColor(at), bitmap.pixelColor(at)) << at.x() << "," << at.y();
    }
    // Beyond the picture its edge colours carry on, each line of pixels in one
    // colour: the grainy picture is neither tiled nor stretched there.
    for (const int y : {20, 150, 299, 350}) {
        // Both points are right of the picture's last column, 599, and must agree on each line.
        // The line at 350 is below the picture as well, so the corner area is covered too.
        EXPECT_EQ(picture.pixelColor(610, y), picture.pixelColor(690, y)) << "line " << y;
        EXPECT_NE(picture.pixelColor(610, y), list.palette().color(QPalette::Base));
    }
    // Below the picture, too, the fill is even: two points far apart in both directions have the
    // same colour.
    EXPECT_EQ(picture.pixelColor(20, 350), picture.pixelColor(400, 390));
    // Rows cover it.
    EXPECT_EQ(picture.pixelColor(list.visualRect(model.index(1, 3)).topLeft() + QPoint(2, 2)),
              RuleListModel::rowBackground(1));
}

TEST_F(RuleListLookTest, ThePictureStaysInPlaceWhileTheRowsScroll) {
    // Sixty rows in a list 200 pixels high make it scroll, which the check on the bar's maximum
    // confirms before the steps below depend on it.
    for (std::uint32_t id = 1; id <= 60; ++id) document.appendRule(rule({.id = id}));
    list.resize(700, 200);
    show();
    QScrollBar* bar = list.verticalScrollBar();
    ASSERT_GT(bar->maximum(), 3);
    QScreen* screen = list.screen();
    // Small steps, a jump to the end, one step back and a jump to the top. A small scroll can move
    // pixels already on the screen, which would carry the fixed picture along with the rows; a
    // long jump repaints more.
    for (const int value : {1, 3, bar->maximum(), bar->maximum() - 1, 0}) {
        SCOPED_TRACE(value);
        bar->setValue(value);
        QApplication::processEvents();
        // What is on the screen, scrolled, against the list painted afresh.
        const QImage shown = screen->grabWindow(list.winId()).toImage();
        const QImage fresh = list.grab().toImage();
        ASSERT_EQ(shown.size(), fresh.size());
        // Both are brought to one format first, since the two ways of grabbing may give different
        // ones, and images of different formats need not compare equal even if they look the same.
        EXPECT_TRUE(shown.convertToFormat(QImage::Format_RGB32) ==
                    fresh.convertToFormat(QImage::Format_RGB32))
            << "the list on the screen differs from the list painted afresh";
    }
}

}  // namespace
}  // namespace kestrun::ui
