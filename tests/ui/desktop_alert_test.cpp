// The desktop alert pop-ups: one alert's text, place, fading and time, the
// stack of alerts still open, and an alert end to end, from a simulated
// connection through halvornd and the monitor to the window's pop-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QTest>
#include <ostream>

#include "support/processes.h"
#include "ui/desktop_alert_wnd.h"
#include "ui/kestrun_icons.h"
#include "ui/window_fixture.h"

namespace kestrun::ui {
namespace {

using Phase = CDesktopAlertWnd::Phase;

const QRect kArea(0, 0, 1024, 740);  // a screen whose task bar takes 28 rows

// Fast fading so the tests see every phase quickly.
AlertSettings quick(int autoCloseMs) {
    AlertSettings settings;
    settings.animationStepMs = 1;
    settings.autoCloseMs = autoCloseMs;
    return settings;
}

TEST(DesktopAlert, ShowsTheBatchTextAtTheCornerFadesInAndClosesByItself) {
    AlertStack stack;
    QPointer<CDesktopAlertWnd> alert =
        stack.show(drawAlertImage(),
                   QStringLiteral("Incoming TCP translated 198.18.0.7 : 8080\r\n"
                                  "Outgoing TCP reflected 10.0.0.1 : 5003"),
                   kArea, quick(200));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), QStringLiteral("Incoming TCP translated 198.18.0.7 : 8080\r\n"
                                            "Outgoing TCP reflected 10.0.0.1 : 5003"));
    EXPECT_EQ(alert->geometry().bottomRight(), kArea.bottomRight());
    EXPECT_TRUE(alert->isVisible());
    EXPECT_FALSE(alert->isActiveWindow());
    EXPECT_EQ(alert->phase(), Phase::FadingIn);

    ASSERT_TRUE(QTest::qWaitFor([&] { return alert && alert->phase() == Phase::Shown; }, 10000));
    EXPECT_NEAR(alert->windowOpacity(), 200.0 / 255.0, 0.01);
    ASSERT_TRUE(QTest::qWaitFor([&] { return alert.isNull(); }, 10000));
    EXPECT_TRUE(stack.open().empty());
}

TEST(DesktopAlert, TheDefaultsAreThoseOfTheDesktopAlerts) {
    const AlertSettings settings;
    EXPECT_EQ(settings.animationStepMs, 30);
    EXPECT_EQ(settings.transparency, 200);
    EXPECT_EQ(settings.autoCloseMs, 3000);
}

TEST(DesktopAlert, TheCloseBoxEndsItBeforeItsTime) {
    AlertStack stack;
    QPointer<CDesktopAlertWnd> alert =
        stack.show(drawAlertImage(), QStringLiteral("Outgoing TCP translated 192.168.0.1 : 8080"),
                   kArea, quick(60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return alert->phase() == Phase::Shown; }, 10000));
    QTest::mouseClick(alert->closeButton(), Qt::LeftButton);
    EXPECT_EQ(alert->phase(), Phase::FadingOut);
    ASSERT_TRUE(QTest::qWaitFor([&] { return alert.isNull(); }, 10000));
}

TEST(DesktopAlert, AlertsStillOpenPushANewOneUpUntilTheAreaIsFull) {
    AlertStack stack;
    std::vector<CDesktopAlertWnd*> shown;
    for (int i = 0; i < 40; ++i) {
        shown.push_back(stack.show(drawAlertImage(), QStringLiteral("line"), kArea, quick(60000)));
    }
    const int height = shown[0]->height();
    EXPECT_EQ(shown[0]->geometry().bottom(), kArea.bottom());
    EXPECT_LT(shown[1]->geometry().bottom(), shown[0]->geometry().top());
    for (CDesktopAlertWnd* alert : shown) {
        EXPECT_TRUE(kArea.contains(alert->geometry())) << alert->geometry().top();
        EXPECT_EQ(alert->geometry().right(), kArea.right());
    }
    // Once the column is full the next one starts at the corner again.
    const int fit = kArea.height() / height;
    EXPECT_EQ(shown[static_cast<std::size_t>(fit)]->geometry().bottom(), kArea.bottom());
    EXPECT_EQ(stack.open().size(), shown.size());
}

TEST(DesktopAlert, ABigBatchStaysWithinTheScreen) {
    QStringList lines;
    for (int i = 0; i < 1000; ++i) {
        lines << QStringLiteral("Incoming TCP translated 198.18.0.%1 : 8080").arg(i % 256);
    }
    AlertStack stack;
    CDesktopAlertWnd* alert =
        stack.show(drawAlertImage(), lines.join(QStringLiteral("\r\n")), kArea, quick(60000));
    EXPECT_TRUE(kArea.contains(alert->geometry()));
    EXPECT_EQ(alert->text().count(QStringLiteral("\r\n")), 999);
}

// Whether the alert shows every line of its text whole across, and, unless it
// had to scroll, every line at all.
::testing::AssertionResult showsEveryLineWhole(CDesktopAlertWnd& alert) {
    auto* scroll = alert.findChild<QScrollArea*>();
    if (!scroll) return ::testing::AssertionFailure() << "no text area";
    auto* body = qobject_cast<QLabel*>(scroll->widget());
    if (!body) return ::testing::AssertionFailure() << "no text";
    const QFontMetrics metrics(body->font());
    const QStringList lines = body->text().split(u'\n');
    for (const QString& line : lines) {
        if (metrics.horizontalAdvance(line) > body->contentsRect().width()) {
            return ::testing::AssertionFailure() << "the label cuts " << line.toStdString();
        }
    }
    if (body->width() > scroll->viewport()->width()) {
        return ::testing::AssertionFailure()
               << "the text is " << body->width() << " wide in a view of "
               << scroll->viewport()->width();
    }
    if (!scroll->verticalScrollBar()->isVisible() &&
        lines.size() * metrics.lineSpacing() > scroll->viewport()->height()) {
        return ::testing::AssertionFailure()
               << lines.size() << " lines in a view of " << scroll->viewport()->height();
    }
    return ::testing::AssertionSuccess();
}

QString batchOf(int count) {
    QStringList lines;
    for (int i = 0; i < count; ++i) {
        lines << QStringLiteral("Outgoing TCP reflected 198.19.255.%1 : 65535").arg(255 - i % 256);
    }
    return lines.join(QStringLiteral("\r\n"));
}

struct AlertTextCase {
    const char* name;
    QString text;
    int pointSize;  // 0: the alert's own font
};

void PrintTo(const AlertTextCase& c, std::ostream* os) { *os << c.name; }

class AlertText : public ::testing::TestWithParam<AlertTextCase> {};

TEST_P(AlertText, TakesTheSizeOfItsTextInItsFontWithinTheArea) {
    AlertStack stack;
    QPointer<CDesktopAlertWnd> alert =
        stack.show(drawAlertImage(), GetParam().text, kArea, quick(60000));
    ASSERT_TRUE(alert);
    if (GetParam().pointSize != 0) {
        QFont large = alert->font();
        large.setPointSize(GetParam().pointSize);
        alert->setFont(large);
    }
    QApplication::processEvents();
    EXPECT_TRUE(QTest::qWaitFor([&] { return showsEveryLineWhole(*alert); }, 5000))
        << showsEveryLineWhole(*alert).message();
    EXPECT_TRUE(kArea.contains(alert->geometry())) << alert->width() << "x" << alert->height();
    EXPECT_EQ(alert->geometry().bottomRight(), kArea.bottomRight());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AlertText,
    ::testing::Values(AlertTextCase{"ALongAddress",
                                    QStringLiteral("Incoming TCP translated 198.19.255.255 : 8080"),
                                    0},
                      AlertTextCase{"ABatchOfTwenty", batchOf(20), 0},
                      AlertTextCase{"ALongAddressInALargeFont",
                                    QStringLiteral("Incoming TCP translated 198.19.255.255 : 8080"),
                                    28},
                      AlertTextCase{"ABatchOfTwentyInALargeFont", batchOf(20), 20},
                      AlertTextCase{"ABatchTooTallForTheScreenInALargeFont", batchOf(200), 20}),
    [](const ::testing::TestParamInfo<AlertTextCase>& param) { return param.param.name; });

// Main window, Apply against halvornd's sim backend, a simulated incoming
// connection: the window's own pop-up shows the alert, then closes by itself.
class AlertEndToEnd : public kestrun::testing::WindowFixture {};

TEST_F(AlertEndToEnd, ASimulatedIncomingConnectionPopsUpItsAlert) {
    kestrun::testing::Daemon daemon(HALVORND_PATH, deviceDir.path());
    open(QStringLiteral(KESTRUN_SOURCE_DIR "/examples/mixed.Kestrun"));
    window->apply();
    ASSERT_TRUE(waitForApply());
    ASSERT_THAT(prompter.texts(), ::testing::ElementsAre("Rules have been applied successfully!"));

    const kestrun::testing::ProgramResult simulated = kestrun::testing::runProgram(
        {HALVORND_PATH, "simulate", "--device-dir", deviceDir.path().string(), "tcp", "incoming",
         "8080", "198.18.0.7"});
    ASSERT_EQ(simulated.exitCode, 0) << simulated.err;

    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->desktopAlerts().open().empty(); }, 10000));
    QElapsedTimer sinceShown;
    sinceShown.start();
    QPointer<CDesktopAlertWnd> alert = window->desktopAlerts().open().front();
    EXPECT_EQ(alert->text(), QStringLiteral("Incoming TCP translated 198.18.0.7 : 8080"));
    const QRect area = window->screen()->availableGeometry();
    EXPECT_EQ(alert->geometry().bottomRight(), area.bottomRight());
    EXPECT_EQ(alert->settings().autoCloseMs, 3000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return alert && alert->phase() == Phase::Shown; }, 10000));
    EXPECT_NEAR(alert->windowOpacity(), 200.0 / 255.0, 0.01);

    ASSERT_TRUE(QTest::qWaitFor([&] { return alert.isNull(); }, 15000));
    EXPECT_GE(sinceShown.elapsed(), 3000);
    EXPECT_TRUE(window->desktopAlerts().open().empty());
}

}  // namespace
}  // namespace kestrun::ui
