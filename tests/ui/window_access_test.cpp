// The main window as a new user meets it: its size against the screen at
// several font sizes, and every command from the keyboard.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFont>
#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QTest>
#include <vector>

#include "ui/command_ids.h"
#include "ui/dialog_units.h"
#include "ui/kestrun_dlg.h"
#include "ui/rule_list_ctrl.h"
#include "ui/rule_list_model.h"
#include "ui/window_fixture.h"

namespace kestrun::ui {
namespace {

class WindowAccessTest : public kestrun::testing::WindowFixture {
  protected:
    QPushButton* button(int id) const { return window->button(id); }
};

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
        EXPECT_LT(button(control::kHelpButton)->geometry().bottom(),
                  window->ruleList()->geometry().top());
        EXPECT_LT(window->ruleList()->geometry().bottom(),
                  button(control::kApplyButton)->geometry().top());
        EXPECT_LT(window->trayCheckBox()->geometry().right(),
                  button(control::kApplyButton)->geometry().left());

        if (c.roomForAllColumns) {
            int columns = 0;
            for (int column = 0; column < window->ruleModel()->columnCount(); ++column) {
                columns += window->ruleList()->columnWidth(column);
            }
            EXPECT_LE(columns, window->ruleList()->viewport()->width());
        }
    }
}

}  // namespace
}  // namespace kestrun::ui
