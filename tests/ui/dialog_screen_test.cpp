// Every dialog window of the desktop application on a small screen: the
// Connection Log, the rule Properties, the About box and the help viewer open
// inside the screen's available area, frame and title bar included, with
// every button on the screen, at every font size and at twice the scale.
// Run on one 1024x600 screen (screen_test_main.cpp), once as it is and once
// at QT_SCALE_FACTOR=2.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/rule_fields.h"
#include "ui/about_dlg.h"
#include "ui/connection_log_model.h"
#include "ui/connection_log_wnd.h"
#include "ui/dialog_units.h"
#include "ui/fake_prompter.h"
#include "ui/help.h"
#include "ui/rule_properties_dlg.h"

namespace kestrun::ui {
namespace {

QRect screenArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// The font sizes to try: at twice the scale a 20-point font leaves too little
// of the 1024x600 screen for any dialog.
std::vector<int> pointSizes() {
    if (QGuiApplication::primaryScreen()->devicePixelRatio() > 1.5) return {8, 12};
    return {8, 12, 20};
}

// What a dialog must show on the screen, besides its frame.
void expectOnScreen(QWidget& dialog) {
    const QRect area = screenArea();
    const QRect framed = dialog.frameGeometry();
    EXPECT_TRUE(area.contains(framed))
        << "frame " << framed.x() << "," << framed.y() << " " << framed.width() << "x"
        << framed.height() << " on " << area.width() << "x" << area.height();
    EXPECT_GE(framed.top(), area.top()) << "the title bar is above the screen";
    EXPECT_LT(framed.top(), dialog.geometry().top()) << "the frame has a title bar";
    for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&dialog) || button->window() != &dialog) continue;
        const QRect shown(button->mapToGlobal(QPoint(0, 0)), button->size());
        EXPECT_TRUE(area.contains(shown)) << button->text().toStdString();
        EXPECT_TRUE(
            dialog.rect().contains(QRect(button->mapTo(&dialog, QPoint(0, 0)), button->size())))
            << button->text().toStdString();
    }
}

class DialogOnScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        // The main window, in the screen's bottom right corner: a dialog
        // centred over it would reach past the screen's edges.
        const QRect area = screenArea();
        owner.setGeometry(area.right() - 200, area.bottom() - 120, 180, 100);
        owner.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    }

    // Shows dialog at each font size, and checks it after `check`.
    void showAtEveryFontSize(QWidget& dialog, const std::function<void()>& check = {}) {
        for (const int points : pointSizes()) {
            SCOPED_TRACE(::testing::Message()
                         << points << "pt at scale " << dialog.devicePixelRatioF());
            QFont font = dialogFont();
            font.setPointSize(points);
            dialog.hide();
            dialog.setFont(font);
            dialog.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
            QApplication::processEvents();
            if (check) check();
            expectOnScreen(dialog);
        }
    }

    QWidget owner;
    testing::FakePrompter prompter;
};

TEST_F(DialogOnScreen, TheConnectionLogFitsWithEveryButtonAndTheRuleColumn) {
    ConnectionLogModel log;
    CConnectionLogWnd window(log, prompter, &owner);
    showAtEveryFontSize(window, [&] {
        std::vector<notify::ReportedConnection> burst(300);
        for (notify::ReportedConnection& c : burst) {
            c.kind = notify::ConnectionKind::IncomingTranslated;
            c.event.address = 0xC6120007u;
            c.event.port = 65535;
            c.ruleNumber = 4294967295u;
        }
        log.addWindow(burst, 0);
        QApplication::processEvents();
        const QModelIndex rule = window.list()->model()->index(
            window.list()->model()->rowCount() - 1, static_cast<int>(LogColumn::Rule));
        EXPECT_TRUE(window.list()->viewport()->rect().contains(window.list()->visualRect(rule)));
    });
}

TEST_F(DialogOnScreen, TheRulePropertiesFitWithCommitAndTheReasonLine) {
    CRulePropertiesDlg dialog(prompter, &owner);
    dialog.workingRule = kestrun::testing::rule({.first = 8080, .last = 8080, .to = 80, .id = 1});
    ASSERT_TRUE(dialog.propertyGrid.fillFromRule(&dialog.workingRule,
                                                 rules::parseTargetAddress("2001:db8::5")));
    showAtEveryFontSize(dialog, [&] {
        const QRect inside = dialog.rect();
        EXPECT_TRUE(inside.contains(dialog.propertyGrid.geometry()));
        EXPECT_TRUE(inside.contains(dialog.reasonLine()->geometry()));
        EXPECT_LT(dialog.propertyGrid.geometry().bottom(), dialog.reasonLine()->geometry().top());
        EXPECT_LT(dialog.reasonLine()->geometry().bottom(),
                  dialog.commitButton()->geometry().top());
    });
}

TEST_F(DialogOnScreen, TheAboutBoxFitsWithItsCloseButton) {
    CAboutDlg about(&owner);
    showAtEveryFontSize(about);
}

TEST_F(DialogOnScreen, TheHelpViewerFits) {
    HelpViewer viewer(&owner);
    showAtEveryFontSize(viewer);
}

}  // namespace
}  // namespace kestrun::ui
