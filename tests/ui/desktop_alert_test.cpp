// The desktop alert pop-ups: one alert's text, place, fading and time, the
// stack of alerts still open, and an alert end to end, from a simulated
// connection through halvornd and the monitor to the window's pop-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTest>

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

// Main window, Apply against halvornd's sim backend, a simulated incoming
// connection: the window's own pop-up shows the alert, then closes by itself.
class AlertEndToEnd : public kestrun::testing::WindowFixture {};

TEST_F(AlertEndToEnd, ASimulatedIncomingConnectionPopsUpItsAlert) {
    kestrun::testing::Daemon daemon(HALVORND_PATH, deviceDir.path());
    open(QStringLiteral(KESTRUN_SOURCE_DIR "/examples/mixed.Kestrun"));
    window->apply();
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
