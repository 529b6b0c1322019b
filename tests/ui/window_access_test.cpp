// The main window as a new user meets it: its size against the screen at
// several font sizes, and every command from the keyboard.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFont>
#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QRect>
#include <QScrollBar>
#include <QSet>
#include <QSize>
#include <QSizePolicy>
#include <QStringList>
#include <QStyle>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <vector>

#include "support/rule_fields.h"
#include "ui/about_dlg.h"
#include "ui/command_ids.h"
#include "ui/dialog_units.h"
#include "ui/help.h"
#include "ui/kestrun_dlg.h"
#include "ui/rule_list_ctrl.h"
#include "ui/rule_list_model.h"
#include "ui/rule_properties_dlg.h"
#include "ui/window_fixture.h"

namespace kestrun::ui {
namespace {

using kestrun::testing::rule;

// Drives the main window with simulated keys and clicks and measures the layout that results,
// taking many of the expected sizes and menu texts from the style and the window itself. A test
// first calls open(), or openWithRules() when it needs rows and a focused list; button() and
// textsOf() look into that window, so they come after. Pop-up menus and modal boxes can hold their
// caller in an event loop of their own, so whatever closes them is put on a timer before the key
// or exec() that opens them. The application font is shared by the whole process: the help page
// test changes it and sets it back at its end.
class WindowAccessTest : public kestrun::testing::WindowFixture {
  protected:
    QPushButton* button(int id) const { return window->button(id); }

    // The window with three rules, active, the list with the focus.
    void openWithRules() {
        open();
        // The three rules differ only in their ids, which are deliberately not in order: rows 0, 1
        // and 2 hold 3, 9 and 4, so an id seen later tells which row it came from and cannot be
        // mistaken for a row number.
        for (const std::uint32_t id : {3u, 9u, 4u}) {
            const rules::ForwardingRule added =
                rule({.first = 80, .last = 80, .to = 8080, .id = id});
            window->addRule(&added);
        }
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        window->ruleList()->setFocus(Qt::TabFocusReason);
        // Focus arrives through the event loop, so it is waited for; keys sent earlier could miss
        // the list.
        ASSERT_TRUE(QTest::qWaitFor([this] { return window->ruleList()->hasFocus(); }, 5000));
    }

    // The texts of the pop-up menu that press opens, which is then closed;
    // empty when none opened.
    QStringList menuOpenedBy(const std::function<void()>& press) {
        QStringList texts;
        bool seen = false;
        QTimer poll;
        poll.setInterval(5);
        // Polling works both for a menu that opens while press() is still running and holds it
        // there, and for one that appears only after press() has returned. The texts are copied
        // before the menu is closed, with their ampersands; a separator would add its own,
        // normally empty, text.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (const QAction* action : menu->actions()) texts << action->text();
                seen = true;
                poll.stop();
                menu->close();
            }
        });
        poll.start();
        press();
        // Returns at once when the menu was already seen during press(). Otherwise it allows five
        // seconds, and a timeout is reported through the empty list rather than here.
        static_cast<void>(QTest::qWaitFor([&] { return seen; }, 5000));
        poll.stop();
        return texts;
    }

    QStringList textsOf(int buttonId) const {
        QStringList texts;
        for (const QAction* action : button(buttonId)->menu()->actions()) texts << action->text();
        return texts;
    }
};

// One window goes through all the cases, so each fit starts from the size and font the previous
// case left. The areas go from roomy to tight, which makes the window shrink as well as open at a
// good size.
TEST_F(WindowAccessTest, TheWindowFitsItsAreaWithEveryControlInsideAtEveryFontSize) {
    open();
    struct Case {
        QSize area;
        int points;
        bool roomForAllColumns;
    };
    const std::vector<Case> cases = {
        {{2000, 1500}, 8, true}, {{2000, 1500}, 12, true},
        {{1280, 800}, 12, true},  // a large system font
        {{640, 400}, 8, false},   // a 1280x800 screen at twice the scale
        {{480, 300}, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.area.width() << "x" << c.area.height() << " at " << c.points << "pt");
        QFont font = dialogFont();
        font.setPointSize(c.points);
        // The font is set before the fit, because the room the controls need depends on it.
        window->setFont(font);
        window->fitToArea(QRect(QPoint(0, 0), c.area));
        EXPECT_LE(window->width(), c.area.width());
        EXPECT_LE(window->height(), c.area.height());

        const QRect inside = window->rect();
        for (const int id :
             {control::kFileButton, control::kActionButton, control::kNotificationButton,
              control::kHelpButton, control::kApplyButton}) {
            EXPECT_TRUE(inside.contains(button(id)->geometry())) << "button " << id;
        }
        EXPECT_TRUE(inside.contains(window->trayCheckBox()->geometry()));
        EXPECT_TRUE(inside.contains(window->ruleList()->geometry()));
        // Nothing lies on anything else.
        EXPECT_LT(button(control::kNotificationButton)->geometry().right(),
                  button(control::kHelpButton)->geometry().left());
        // QRect::right() and bottom() name the last pixel inside the rectangle, so a strict
        // comparison allows neighbours to touch but not to share a pixel: a button with top 0 and
        // height 20 has bottom 19, and the list may start at 20.
        EXPECT_LT(button(control::kHelpButton)->geometry().bottom(),
                  window->ruleList()->geometry().top());
        EXPECT_LT(window->ruleList()->geometry().bottom(),
                  button(control::kApplyButton)->geometry().top());
        EXPECT_LT(window->trayCheckBox()->geometry().right(),
                  button(control::kApplyButton)->geometry().left());

        // With enough room the columns together must fit the viewport, so that no sideways
        // scrolling is needed to read a rule. In the two small areas only the controls' places are
        // checked, not the column widths.
        if (c.roomForAllColumns) {
            int columns = 0;
            for (int column = 0; column < window->ruleModel()->columnCount(); ++column) {
                columns += window->ruleList()->columnWidth(column);
            }
            EXPECT_LE(columns, window->ruleList()->viewport()->width());
        }
    }
}

TEST_F(WindowAccessTest, TheMenusOpenFromTheKeyboard) {
    openWithRules();
    // The list's own menu is spelled out here, while the button menus are read from the buttons by
    // textsOf(), so new entries there need no change in this test.
    const QStringList context = {"&New", "&Delete", "&Edit"};
    CRuleListCtrl* list = window->ruleList();
    struct Case {
        const char* keys;
        QWidget* target;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QStringList menu;
    };
    const std::vector<Case> cases = {
        {"F10", list, Qt::Key_F10, Qt::NoModifier, textsOf(control::kFileButton)},
        {"Alt", list, Qt::Key_Alt, Qt::AltModifier, textsOf(control::kFileButton)},
        {"Alt+F", list, Qt::Key_F, Qt::AltModifier, textsOf(control::kFileButton)},
        {"Alt+A", list, Qt::Key_A, Qt::AltModifier, textsOf(control::kActionButton)},
        {"Alt+N", list, Qt::Key_N, Qt::AltModifier, textsOf(control::kNotificationButton)},
        {"Alt+H", list, Qt::Key_H, Qt::AltModifier, textsOf(control::kHelpButton)},
        {"Menu", list, Qt::Key_Menu, Qt::NoModifier, context},
        {"Shift+F10", list, Qt::Key_F10, Qt::ShiftModifier, context},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // The closed menu of the case before gives the window back its
        // activation in its own time: shortcuts need it.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        list->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->hasFocus(); }, 5000));
        EXPECT_EQ(menuOpenedBy([&] { QTest::keyClick(c.target, c.key, c.modifiers); }), c.menu);
        // F10, Alt and the menu keys leave the focus where it was: the list
        // is still the window's focus widget, not a menu button. (Whether the
        // window is active again yet is the platform's affair.)
        const bool letter = c.modifiers == Qt::AltModifier && c.key != Qt::Key_Alt;
        if (!letter) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return window->focusWidget() == list; }, 5000));
        }
    }
}

TEST_F(WindowAccessTest, EveryMenuButtonTakesTheFocusAndEveryEntryHasItsOwnLetter) {
    open();
    for (const int id : {control::kFileButton, control::kActionButton, control::kNotificationButton,
                         control::kHelpButton}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(button(id)->focusPolicy() & Qt::TabFocus);
        // Exactly one ampersand means one access key and no doubled ampersand, which Qt would show
        // as a literal character.
        EXPECT_EQ(button(id)->text().count(u'&'), 1);
        // A new set for each menu: two entries of one menu may not share a letter, but entries of
        // different menus may.
        QSet<QChar> letters;
        for (const QString& text : textsOf(id)) {
            const qsizetype amp = text.indexOf(u'&');
            // Must stop the test here: without an ampersand indexOf() gives -1, and the next line
            // would take the first character for the access key.
            ASSERT_GE(amp, 0) << text.toStdString();
            // Access keys ignore case, so the letters are compared in lower case: "&New" counts as
            // n.
            const QChar letter = text.at(amp + 1).toLower();
            EXPECT_FALSE(letters.contains(letter)) << text.toStdString();
            letters.insert(letter);
        }
    }
    QSet<QChar> buttons;
    for (const int id : {control::kFileButton, control::kActionButton, control::kNotificationButton,
                         control::kHelpButton}) {
        const QString text = button(id)->text();
        buttons.insert(text.at(text.indexOf(u'&') + 1).toLower());
    }
    // A set drops duplicates, so four entries from four buttons prove that no two buttons answer
    // to the same Alt key.
    EXPECT_EQ(buttons.size(), 4);
}

TEST_F(WindowAccessTest, TheListShowsItsCurrentRowAndItsKeysWorkOnIt) {
    openWithRules();
    CRuleListCtrl* list = window->ruleList();
    // Row 1 is current when the list takes the focus, not yet selected, and
    // framed.
    EXPECT_EQ(list->currentIndex().row(), 0);
    EXPECT_EQ(list->selectionMark(), -1);
    // The same cell is pictured with and without the focus. Nothing else changes between the two
    // pictures, so a difference in pixels must come from how the focus is drawn.
    const QRect firstRow = list->visualRect(window->ruleModel()->index(0, 2));
    const QImage focused = list->viewport()->grab(firstRow).toImage();
    list->clearFocus();
    const QImage unfocused = list->viewport()->grab(firstRow).toImage();
    EXPECT_NE(focused, unfocused) << "no focus frame on the current row";
    list->setFocus(Qt::TabFocusReason);

    int edits = 0;
    std::uint32_t editedId = 0;
    // Called before each key, since a key that opens the modal editor may not return until the
    // editor is closed. The timer then fires inside the editor's event loop, notes which rule it
    // holds and rejects it, so the rules stay as they were.
    const auto closeEditor = [&] {
        QTimer::singleShot(0, [&] {
            if (auto* editor =
                    qobject_cast<CRulePropertiesDlg*>(QApplication::activeModalWidget())) {
                ++edits;
                editedId = editor->workingRule.ruleId;
                editor->reject();
            }
        });
    };

    // The expected state after the key. Rows count from 0, though the labels count from 1; mark is
    // -1 while nothing is selected. The edits are a running total and editedId is the last rule
    // edited, so both carry over to keys that open no editor.
    struct Case {
        const char* keys;
        Qt::Key key;
        int currentRow;
        int mark;
        std::vector<bool> enabled;
        int edits;
        std::uint32_t editedId;
    };
    // The order matters, as each key acts on the state the last one left. Space switches the
    // current row without selecting it, hence mark -1 in the first two cases; Down then selects
    // row 1. Switching that row off lasts to the end. Return there edits id 9, F2 on row 2 edits
    // id 4, and Enter back on row 1 edits 9 again, three edits in all.
    const std::vector<Case> cases = {
        {"Space", Qt::Key_Space, 0, -1, {false, true, true}, 0, 0},
        {"Space again", Qt::Key_Space, 0, -1, {true, true, true}, 0, 0},
        {"Down", Qt::Key_Down, 1, 1, {true, true, true}, 0, 0},
        {"Space on row 2", Qt::Key_Space, 1, 1, {true, false, true}, 0, 0},
        {"Return", Qt::Key_Return, 1, 1, {true, false, true}, 1, 9},
        {"Down", Qt::Key_Down, 2, 2, {true, false, true}, 1, 9},
        {"F2", Qt::Key_F2, 2, 2, {true, false, true}, 2, 4},
        {"Up", Qt::Key_Up, 1, 1, {true, false, true}, 2, 4},
        {"Enter", Qt::Key_Enter, 1, 1, {true, false, true}, 3, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        closeEditor();
        QTest::keyClick(list, c.key);
        EXPECT_EQ(list->currentIndex().row(), c.currentRow);
        EXPECT_EQ(list->selectionMark(), c.mark);
        std::vector<bool> enabled;
        for (std::size_t i = 0; i < window->rules().size(); ++i) {
            enabled.push_back(window->rules()[i].isEnabled());
        }
        EXPECT_EQ(enabled, c.enabled);
        EXPECT_EQ(edits, c.edits);
        EXPECT_EQ(editedId, c.editedId);
        // Runs the pending timer now, while no editor is open, so that it does nothing and cannot
        // meet the editor of the next key.
        QApplication::processEvents();  // a timer no editor took
    }

    // Insert and Delete as before: a new row, and the question on the marked
    // one.
    QTest::keyClick(list, Qt::Key_Insert);
    EXPECT_EQ(window->rules().size(), 4u);
    QTest::keyClick(list, Qt::Key_Delete);
    // The count covers the whole test, so it also shows that neither the edits nor Insert asked
    // anything.
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(window->rules().size(), 4u);  // answered No
}

TEST_F(WindowAccessTest, TheMenuButtonsStandTheStylesSpacingApart) {
    open();
    // As a layout spaces its widgets: the style's spacing, or else its spacing
    // between two push buttons.
    const QStyle* style = window->style();
    // A negative metric is how a style says that its spacing depends on the kinds of widget
    // involved; layoutSpacing() then gives the value for a pair of push buttons.
    int spacing = style->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, window.get());
    if (spacing < 0) {
        spacing = style->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton,
                                       Qt::Horizontal, nullptr, window.get());
    }
    ASSERT_GT(spacing, 0);
    const int order[] = {control::kFileButton, control::kActionButton,
                         control::kNotificationButton};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        SCOPED_TRACE(order[i]);
        const QRect left = button(order[i])->geometry();
        const QRect right = button(order[i + 1])->geometry();
        // The free pixels between two buttons: with the left one at 10 and 80 wide, right() is 89,
        // and a neighbour at 96 leaves 96 - 89 - 1 = 6.
        EXPECT_EQ(right.left() - left.right() - 1, spacing);
        EXPECT_GE(left.width(), button(order[i])->sizeHint().width());
    }
}

TEST_F(WindowAccessTest, TheHelpPageWrapsAtTheViewersWidthAtEveryFontSize) {
    // The desktop's font, and that font at one and a half and twice the
    // resolution.
    const QFont desktop = QApplication::font();
    for (const double scale : {1.0, 1.5, 2.0}) {
        SCOPED_TRACE(scale);
        QFont font = desktop;
        // Fractional sizes are kept: a 9 point font becomes 9, 13.5 and 18 points.
        font.setPointSizeF(desktop.pointSizeF() * scale);
        // Set before open(), so that the window and its help viewer are made under the new font;
        // close() ends the round so that the next one starts with a window of its own.
        QApplication::setFont(font);
        open();
        window->runCommand(command::kHelpTopics);
        HelpViewer* viewer = window->helpViewer();
        ASSERT_NE(viewer, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer));
        QApplication::processEvents();
        EXPECT_LE(viewer->document()->size().width(), viewer->viewport()->width());
        // A maximum of 0 means there is nothing to scroll to sideways, so the viewer agrees with
        // the document width checked above.
        EXPECT_EQ(viewer->horizontalScrollBar()->maximum(), 0);
        close();
    }
    QApplication::setFont(desktop);
}

TEST_F(WindowAccessTest, TheAboutBoxIsAsLargeAsItsTextAndItsCloseButton) {
    open();
    CAboutDlg about(window.get());
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    const QRect text = about.text().geometry();
    const QRect buttons = about.buttons().geometry();
    const QSize needed = about.text().sizeHint();
    const int left = about.style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, &about);
    const int top = about.style()->pixelMetric(QStyle::PM_LayoutTopMargin, nullptr, &about);
    const int bottom = about.style()->pixelMetric(QStyle::PM_LayoutBottomMargin, nullptr, &about);
    // The whole text shows, the Close button under it, with the style's
    // margins and no more around them.
    EXPECT_GE(text.height(), needed.height());
    EXPECT_GE(text.width(), needed.width());
    EXPECT_LE(text.top(), top);
    EXPECT_GT(buttons.top(), text.bottom());
    EXPECT_GE(buttons.height(), about.buttons().sizeHint().height());
    // Counts the pixels below the buttons: in a box 200 high with bottom() at 190, that is 200 -
    // 190 - 1 = 9.
    EXPECT_LE(about.height() - buttons.bottom() - 1, bottom);
    // A box wider than its text may centre it, so the larger of the two distances is allowed: a
    // 300 wide box around 260 of text permits a left edge of 20 even where the margin is 9.
    EXPECT_LE(text.left(), std::max(left, (about.width() - needed.width()) / 2));
}

TEST_F(WindowAccessTest, TheAboutBoxEndsByItsCloseButtonByEscAndByEnter) {
    open();
    struct Case {
        const char* how;
        std::function<void(CAboutDlg&)> end;
    };
    const std::vector<Case> cases = {
        {"Close",
         [](CAboutDlg& about) {
             QPushButton* close = about.buttons().button(QDialogButtonBox::Close);
             ASSERT_NE(close, nullptr);
             // The button is the box's one, with the text Qt gives it.
             EXPECT_EQ(about.buttons().standardButtons(), QDialogButtonBox::Close);
             EXPECT_FALSE(close->text().isEmpty());
             QTest::mouseClick(close, Qt::LeftButton);
         }},
        {"Esc",
         [](CAboutDlg& about) {
             // The key goes to the widget with the focus, as from a real keyboard, so it has to
             // work from there; the box itself stands in when nothing has the focus.
             QTest::keyClick(
                 QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : &about,
                 Qt::Key_Escape);
         }},
        {"Enter", [](CAboutDlg& about) { QTest::keyClick(&about, Qt::Key_Return); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        CAboutDlg about(window.get());
        bool ended = false;
        // Queued before exec(), which blocks, and run by the box's own event loop. If the box
        // never becomes active, the ASSERT leaves just this lambda, and ended stays false for the
        // check after exec() to report.
        QTimer::singleShot(0, &about, [&] {
            ASSERT_TRUE(QTest::qWaitForWindowActive(&about));
            c.end(about);
            ended = true;
        });
        // Ends a box that ignored its key after two seconds, so the test fails instead of hanging.
        // The code 42 is neither Accepted (1) nor Rejected (0). With the box as its context, the
        // timer is dropped when the box is destroyed at the end of the round.
        QTimer::singleShot(2000, &about, [&] { about.done(42); });
        const int result = about.exec();
        EXPECT_TRUE(ended);
        EXPECT_NE(result, 42) << "the box did not end";
    }
}

}  // namespace
}  // namespace kestrun::ui
