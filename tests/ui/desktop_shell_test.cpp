// The window's ways out of sight and back, and its Help items: the tray (with
// a notification area and without one), the About box, the help page and the
// product's web pages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <functional>

#include "rules/forwarding_rule.h"
#include "ui/about_dlg.h"
#include "ui/command_ids.h"
#include "ui/help.h"
#include "ui/kestrun_icons.h"
#include "ui/tray_icon.h"
#include "ui/window_fixture.h"

namespace kestrun::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TrayTest : public kestrun::testing::WindowFixture {
  protected:
    // Minimises as the title bar's button does, with the box as given.
    void minimise(bool boxTicked) {
        window->trayCheckBox()->setChecked(boxTicked);
        window->showMinimized();
        QApplication::processEvents();
        QApplication::processEvents();
    }
};

TEST_F(TrayTest, MinimiseWithTheBoxTickedHidesIntoTheTrayAndDoubleClickBringsItBack) {
    open();
    minimise(true);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(tray.shown());
    EXPECT_TRUE(window->trayIconShown());
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Kestrun"));

    // A single click does nothing.
    tray.click(TrayClick::Single);
    QApplication::processEvents();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(tray.shown());

    tray.click(TrayClick::DoubleClick);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_FALSE(tray.shown());
    EXPECT_FALSE(window->trayIconShown());

    // A second trip adds the icon again, once.
    minimise(true);
    EXPECT_EQ(tray.adds, 2);
    window->runCommand(command::kTrayOpen);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(tray.removes, 2);
}

TEST_F(TrayTest, MinimiseIsOrdinaryWithTheBoxClearOrWithoutATray) {
    struct Case {
        const char* name;
        bool boxTicked;
        bool trayPresent;
    };
    for (const Case c : {Case{"box clear", false, true}, Case{"no tray", true, false}}) {
        SCOPED_TRACE(c.name);
        tray.present = c.trayPresent;
        open();
        minimise(c.boxTicked);
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(window->isMinimized());
        EXPECT_FALSE(tray.shown());
        EXPECT_EQ(tray.adds, 0);
    }
}

// The panel restarts with the window hidden in the tray: the tray is gone,
// so the window comes back. Shown, or minimised without the tray, the
// window stays as it is.
TEST_F(TrayTest, TheWindowComesBackWhenTheTrayGoesWhileItIsHiddenThere) {
    open();
    minimise(true);
    ASSERT_FALSE(window->isVisible());
    tray.setPresent(false);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_FALSE(tray.shown());
    EXPECT_FALSE(window->trayIconShown());

    // Gone and back while the window shows: nothing happens.
    tray.setPresent(true);
    tray.setPresent(false);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(tray.adds, 1);
    minimise(true);  // no tray now: an ordinary minimise
    tray.setPresent(false);
    EXPECT_TRUE(window->isMinimized());
    EXPECT_EQ(tray.adds, 1);
}

// The desktop's icon announces the notification area's going and coming
// while it is added, once each, and asks nothing while it is not.
TEST(SystemTray, AnnouncesEachChangeOfTheAreaWhileTheIconIsAdded) {
    bool there = true;
    int asked = 0;
    SystemTrayIcon icon(appIcon(), QStringLiteral("Kestrun"), nullptr, [&] {
        ++asked;
        return there;
    });
    QSignalSpy changes(&icon, &TrayIcon::availabilityChanged);
    there = false;
    icon.checkAvailability();
    EXPECT_EQ(asked, 0) << "not added: nothing asked";
    EXPECT_EQ(changes.count(), 0);

    there = true;
    icon.add();
    icon.checkAvailability();
    EXPECT_EQ(changes.count(), 0) << "no change since the icon was added";
    there = false;
    icon.checkAvailability();
    icon.checkAvailability();
    there = true;
    icon.checkAvailability();
    ASSERT_EQ(changes.count(), 2);
    EXPECT_EQ(changes[0][0].toBool(), false);
    EXPECT_EQ(changes[1][0].toBool(), true);
    icon.remove();
}

TEST_F(TrayTest, TheTrayMenuHasOpenAboutAndExit) {
    open();
    std::vector<std::pair<int, QString>> items;
    for (QAction* action : window->trayMenu()->actions()) {
        items.emplace_back(action->isSeparator() ? 0 : action->data().toInt(), action->text());
    }
    EXPECT_THAT(items, ElementsAre(std::pair{command::kTrayOpen, QStringLiteral("Open")},
                                   std::pair{0, QString()},
                                   std::pair{command::kTrayAbout, QStringLiteral("About")},
                                   std::pair{0, QString()},
                                   std::pair{command::kTrayExit, QStringLiteral("Exit")}));

    tray.click(TrayClick::Context);
    EXPECT_TRUE(window->trayMenu()->isVisible());
    window->trayMenu()->hide();
}

TEST_F(TrayTest, ExitFromTheTrayMenuAsksToSaveFirstAndTakesTheIconAway) {
    open();
    window->newRule();  // an unsaved change
    minimise(true);
    ASSERT_TRUE(tray.shown());

    bool finished = false;
    QObject::connect(window.get(), &QDialog::finished, [&](int result) {
        finished = true;
        EXPECT_EQ(result, 1);
        // The question came before the end.
        EXPECT_THAT(prompter.texts(), ElementsAre("Would you like to save the changes?"));
    });
    window->menuAction(command::kTrayExit)->trigger();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(tray.shown());
    EXPECT_FALSE(window->trayIconShown());
}

// Runs `check` on the modal dialog that opens next, then closes it.
void whenModalOpens(const std::function<void(QWidget*)>& check) {
    QTimer::singleShot(0, [check] {
        ASSERT_TRUE(
            QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 10000));
        QWidget* modal = QApplication::activeModalWidget();
        check(modal);
        modal->close();
    });
}

TEST_F(TrayTest, AboutShowsOneBoxAtATimeFromHelpAndFromTheTray) {
    open();
    int boxes = -1;
    QString firstLine;
    whenModalOpens([&](QWidget* modal) {
        auto* about = qobject_cast<CAboutDlg*>(modal);
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(about->windowTitle(), QStringLiteral("Kestrun"));
        EXPECT_TRUE(about->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_EQ(about->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
        EXPECT_TRUE(about->text().alignment() & Qt::AlignHCenter);
        firstLine = about->text().text().section(u'\n', 0, 0);
        EXPECT_TRUE(window->aboutBoxOpen());
        // The tray's About and Help's About again, while the box shows.
        window->menuAction(command::kTrayAbout)->trigger();
        window->runCommand(command::kAbout);
        boxes = static_cast<int>(window->findChildren<CAboutDlg*>().size());
    });
    window->runCommand(command::kAbout);
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(firstLine, QStringLiteral("Kestrun 3.72"));
    EXPECT_FALSE(window->aboutBoxOpen());
    EXPECT_THAT(window->findChildren<CAboutDlg*>(), IsEmpty());
}

TEST_F(TrayTest, AboutFromTheTrayShowsWhileTheWindowIsHidden) {
    open();
    minimise(true);
    ASSERT_FALSE(window->isVisible());
    bool shown = false;
    whenModalOpens([&](QWidget* modal) { shown = modal->isVisible(); });
    window->menuAction(command::kTrayAbout)->trigger();
    EXPECT_TRUE(shown);
    EXPECT_FALSE(window->isVisible());
}

using HelpTest = kestrun::testing::WindowFixture;

TEST_F(HelpTest, HelpTopicsAndF1OpenTheBundledPageInOneViewer) {
    open();
    ASSERT_FALSE(helpPagePath().isEmpty());
    window->runCommand(command::kHelpTopics);
    HelpViewer* viewer = window->helpViewer();
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_EQ(viewer->documentTitle(), QStringLiteral("Kestrun Help"));
    const QString page = viewer->toPlainText();
    for (const char* topic : {"Traffic Reflection", "Apply", "Alerts", "The tray", "halvornd"}) {
        EXPECT_TRUE(page.contains(QString::fromLatin1(topic))) << topic;
    }

    viewer->close();
    window->runCommand(command::kHelp);
    EXPECT_EQ(window->helpViewer(), viewer);
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_THAT(prompter.shown, IsEmpty());
}

TEST_F(HelpTest, TheWebPagesOpenUnderTheConfiguredAddress) {
    open(std::nullopt, QStringLiteral("https://example.org/base/"));
    window->runCommand(command::kOnlineHelp);
    window->runCommand(command::kCheckForUpdates);
    EXPECT_THAT(
        prompter.webPages,
        ElementsAre(QUrl(QStringLiteral("https://example.org/base/products/kestrun/onlinehelp")),
                    QUrl(QStringLiteral("https://example.org/base/products/kestrun/"))));
    EXPECT_THAT(prompter.shown, IsEmpty());

    prompter.webPagesOpen = false;
    window->runCommand(command::kOnlineHelp);
    EXPECT_THAT(prompter.texts(),
                ElementsAre("Unable to open the web page!\n"
                            "https://example.org/base/products/kestrun/onlinehelp"));
}

TEST(WebPageUrl, TakesOnlyAbsoluteHttpAddresses) {
    struct Case {
        const char* base;
        const char* expected;  // nullptr: refused
    };
    const Case cases[] = {
        {"https://www.halvorn.example", "https://www.halvorn.example/products/kestrun/"},
        {"http://host:8080/", "http://host:8080/products/kestrun/"},
        {"  https://host/sub//  ", "https://host/sub/products/kestrun/"},
        {"file:///etc/passwd", nullptr},
        {"javascript:alert(1)", nullptr},
        {"/products", nullptr},
        {"https://", nullptr},
        {"https://host/?q=1", nullptr},
        {"https://host/#top", nullptr},
        {"https://user:secret@host/", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        const std::optional<QUrl> url = webPageUrl(QString::fromLatin1(c.base), kProductPagePath);
        if (c.expected == nullptr) {
            EXPECT_FALSE(url.has_value());
        } else {
            ASSERT_TRUE(url.has_value());
            EXPECT_EQ(url->toString().toStdString(), c.expected);
        }
    }
}

TEST_F(HelpTest, AnInvalidWebAddressIsReportedAndNothingOpens) {
    open(std::nullopt, QStringLiteral("file:///etc"));
    window->runCommand(command::kCheckForUpdates);
    EXPECT_THAT(prompter.webPages, IsEmpty());
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_THAT(prompter.shown[0].text, ::testing::HasSubstr("\"file:///etc\""));
}

}  // namespace
}  // namespace kestrun::ui
