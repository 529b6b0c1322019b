// The window under long random use: bounded runs of seeded random commands,
// clicks, keys, tips, rule files and connection counts, with Qt's messages
// caught. Any warning Qt gives (an item model asked for an index that is not
// there, say) fails the run, with its seed and step.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QTest>
#include <QTimer>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "driver/port_counts.h"
#include "rules/rule_file.h"
#include "support/rule_fields.h"
#include "ui/command_ids.h"
#include "ui/rule_list_ctrl.h"
#include "ui/rule_list_model.h"
#include "ui/window_fixture.h"

namespace kestrun::ui {
namespace {

using kestrun::testing::rule;

// Qt's warnings and worse while it is installed.
class QtMessages {
  public:
    QtMessages() {
        caught().clear();
        previous_ = qInstallMessageHandler(&QtMessages::handle);
    }
    ~QtMessages() { qInstallMessageHandler(previous_); }
    QtMessages(const QtMessages&) = delete;
    QtMessages& operator=(const QtMessages&) = delete;

    static std::vector<std::string>& caught() {
        static std::vector<std::string> messages;
        return messages;
    }

  private:
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtDebugMsg || type == QtInfoMsg) return;
        // The test machine's environment and the offscreen platform's
        // limits, not the window.
        if (text.startsWith(QStringLiteral("QStandardPaths:")) ||
            text.startsWith(QStringLiteral("This plugin does not support"))) {
            return;
        }
        caught().push_back(text.toStdString());
    }
    QtMessageHandler previous_ = nullptr;
};

class WindowRandomUse : public kestrun::testing::FileWindowFixture {
  protected:
    // Files to open: none, one and many rules, some shadowing others, and
    // one that does not read.
    void writeFiles() {
        rules::RuleSet many;
        for (std::uint16_t i = 0; i < 40; ++i) {
            many.append(rule({.first = static_cast<std::uint16_t>(8000 + i % 7),
                              .last = static_cast<std::uint16_t>(8000 + i % 7 + i % 3),
                              .to = 80,
                              .single = i % 3 == 0,
                              .enabled = i % 4 != 0,
                              .id = static_cast<std::uint32_t>(i + 1)}));
        }
        rules::RuleSet one;
        one.append(rule({.first = 8000, .last = 8000, .to = 80, .id = 1}));
        writeFile(pathIn("many.Kestrun"), many);
        writeFile(pathIn("one.Kestrun"), one);
        writeFile(pathIn("none.Kestrun"), rules::RuleSet{});
        std::ofstream(pathIn("bad.Kestrun").toStdString()) << "not rules";
    }

    std::vector<QAccessible::Id> accessibleCells;

    QPoint anywhere(std::mt19937& random) const {
        const QSize size = window->ruleList()->viewport()->size();
        return {static_cast<int>(random() % static_cast<unsigned>(std::max(1, size.width()))),
                static_cast<int>(random() % static_cast<unsigned>(std::max(1, size.height())))};
    }

    // One random step.
    void step(std::mt19937& random) {
        CRuleListCtrl* list = window->ruleList();
        const auto pick = [&](unsigned n) { return static_cast<int>(random() % n); };
        // The answers to whatever is asked: Yes and No at random.
        prompter.answers = {pick(2) != 0 ? Answer::Yes : Answer::No,
                            pick(2) != 0 ? Answer::Yes : Answer::No};
        // An editor or a box that opens is committed or left.
        const bool commit = pick(2) != 0;
        QTimer::singleShot(0, [commit] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                QTest::keyClick(modal, commit ? Qt::Key_Return : Qt::Key_Escape);
            }
        });
        switch (pick(17)) {
            case 0:
                window->runCommand(command::kActionNew);
                break;
            case 1:
                window->runCommand(pick(2) != 0 ? command::kActionDelete : command::kContextDelete);
                break;
            case 2:
                window->runCommand(pick(2) != 0 ? command::kActionEdit : command::kContextEdit);
                break;
            case 3: {
                static const Qt::Key keys[] = {
                    Qt::Key_Up,  Qt::Key_Down,  Qt::Key_PageDown, Qt::Key_PageUp, Qt::Key_Home,
                    Qt::Key_End, Qt::Key_Space, Qt::Key_Delete,   Qt::Key_Insert, Qt::Key_Return};
                QTest::keyClick(list, keys[pick(std::size(keys))]);
                break;
            }
            case 4:
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, anywhere(random));
                break;
            case 5:
                QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, anywhere(random));
                break;
            case 6: {
                // A click on a row's box or red cross.
                const int rows = window->ruleModel()->rowCount();
                if (rows == 0) break;
                const int column = pick(2) != 0 ? 0 : 7;
                const QRect cell =
                    list->visualRect(window->ruleModel()->index(pick(unsigned(rows)), column));
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
                break;
            }
            case 7: {
                const QPoint at = anywhere(random);
                QHelpEvent tip(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
                QApplication::sendEvent(list->viewport(), &tip);
                QTest::mouseMove(list->viewport(), anywhere(random));
                break;
            }
            case 8: {
                static const char* const names[] = {"many.Kestrun", "one.Kestrun", "none.Kestrun",
                                                    "bad.Kestrun", "gone.Kestrun"};
                prompter.openPaths = {pathIn(names[pick(std::size(names))])};
                window->runCommand(command::kFileOpen);
                break;
            }
            case 9:
                window->runCommand(command::kRecentFile1 + pick(settings::kRecentFilePlaces));
                break;
            case 10: {
                // Counts as the poller hands them in, for ports some rules
                // take and some do not.
                std::vector<driver::PortCount> ports;
                for (int i = pick(4); i > 0; --i) {
                    const std::uint64_t connections = 1 + static_cast<std::uint64_t>(pick(5));
                    ports.push_back({.port = static_cast<std::uint16_t>(7998 + pick(12)),
                                     .connections = connections,
                                     .answered = pick(2) != 0 ? connections : 0});
                }
                window->ruleModel()->setCounts(std::move(ports), {});
                break;
            }
            case 11:
                list->setSelectionMark(pick(unsigned(window->ruleModel()->rowCount() + 2)) - 1);
                break;
            case 12:
                window->refreshCounts();
                QApplication::processEvents();
                break;
            case 13:
                list->setFocus();
                QApplication::processEvents();
                break;
            case 14: {
                // Typed, as a search of the list.
                static const char keys[] = "1234589ao";
                QTest::keyClick(list, keys[pick(sizeof keys - 1)]);
                break;
            }
            case 15: {
                // What an assistive technology reads of the list: the cells
                // it met before, which it keeps, and the cells there now.
                for (const QAccessible::Id id : accessibleCells) {
                    QAccessibleInterface* cell = QAccessible::accessibleInterface(id);
                    if (cell == nullptr) continue;
                    (void)cell->text(QAccessible::Name);
                    (void)cell->text(QAccessible::Description);
                }
                accessibleCells.clear();
                QAccessibleInterface* table = QAccessible::queryAccessibleInterface(list);
                if (table == nullptr) break;
                for (int i = 0; i < table->childCount(); ++i) {
                    if (QAccessibleInterface* cell = table->child(i)) {
                        (void)cell->text(QAccessible::Name);
                        accessibleCells.push_back(QAccessible::uniqueId(cell));
                    }
                }
                break;
            }
            case 16: {
                // The list's menu from the keyboard, left at once.
                QTimer::singleShot(0, [] {
                    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
                });
                QTest::keyClick(list, Qt::Key_Menu);
                break;
            }
        }
        QApplication::processEvents();
        list->viewport()->repaint();
    }
};

// The run has no threads of its own, but under ThreadSanitizer every paint
// is checked against Qt's image threads, which the sanitizer cannot see into
// (tests/tsan.supp), at a cost of minutes a run: the release and
// AddressSanitizer builds run it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

TEST_F(WindowRandomUse, NoQtWarningInLongRandomUse) {
    if (kUnderThreadSanitizer) GTEST_SKIP() << "minutes a run under ThreadSanitizer (see above)";
    writeFiles();
    constexpr int kRuns = 12;
    constexpr int kSteps = 250;
    QAccessible::setActive(true);
    for (int seed = 1; seed <= kRuns; ++seed) {
        accessibleCells.clear();
        open(pathIn(seed % 2 == 0 ? "many.Kestrun" : "one.Kestrun"));
        window->ruleList()->setFocus();
        std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
        const QtMessages messages;
        for (int i = 0; i < kSteps; ++i) {
            step(random);
            ASSERT_TRUE(QtMessages::caught().empty())
                << "seed " << seed << ", step " << i << ": " << QtMessages::caught().front();
            ASSERT_EQ(window->ruleModel()->rowCount(), static_cast<int>(window->rules().size()));
        }
    }
}

// What a view, a delegate or an assistive technology may still hold after
// the rows changed: an index of a row that went, an index of no cell, one
// of another model. The model answers nothing for them, and says nothing.
TEST_F(WindowRandomUse, IndexesOfNoCellAreAnsweredWithNothingQuietly) {
    writeFiles();
    open(pathIn("many.Kestrun"));
    RuleListModel& model = *window->ruleModel();
    const QModelIndex last = model.index(model.rowCount() - 1, RuleListModel::kConnectionsColumn);
    const QModelIndex first = model.index(0, 1);
    ASSERT_TRUE(last.isValid());
    window->document().clear();
    RuleListModel other(window->document());
    const QtMessages messages;
    for (const QModelIndex& index : {last, first, QModelIndex(), other.index(0, 0)}) {
        for (const int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::DecorationRole),
                               RuleListModel::kRuleIdRole, RuleListModel::kShadowingRole,
                               RuleListModel::kUnansweredRole}) {
            EXPECT_FALSE(model.data(index, role).isValid()) << "row " << index.row();
        }
    }
    EXPECT_TRUE(QtMessages::caught().empty()) << QtMessages::caught().front();
}

}  // namespace
}  // namespace kestrun::ui
