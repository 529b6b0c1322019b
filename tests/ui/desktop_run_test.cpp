// A desktop run in this process: the main window as the program builds it
// (its own tray icon, message boxes and alert pop-ups) on the xcb platform,
// shown, then ended by File > Exit. Run under Xvfb with no session bus, as a
// build machine has; under the asan preset LeakSanitizer then checks the
// whole run at its end, Qt's D-Bus thread included (tests/lsan.supp).
//
// Before it, the desktop's tray icon is checked against a tray manager that
// this test plays: the icon sees the manager come and, after Qt has found
// it, go.
//
// Exit status 0 when the window ended as the exit sequence ends it, 77
// (skipped) without a display.

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "driver/channel_unix.h"
#include "settings/recent_files.h"
#include "ui/command_ids.h"
#include "ui/kestrun_dlg.h"
#include "ui/qt_settings_store.h"
#include "ui/tray_icon.h"

#if KESTRUN_HAVE_XCB
#include <xcb/xcb.h>

namespace {

// Plays a tray manager: owns screen 0's tray selection, then lets it go, and
// says whether the desktop's tray icon saw both. Xvfb's display is ":n", so
// its screen is 0.
bool trayIconFollowsTheManager() {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr) return false;
    xcb_connection_t* c = x11->connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const char name[] = "_NET_SYSTEM_TRAY_S0";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    if (atom == nullptr) return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);

    kestrun::ui::SystemTrayIcon icon(QIcon(), QStringLiteral("Kestrun"));
    const bool before = icon.available();
    const xcb_window_t manager = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, manager, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_set_selection_owner(c, manager, selection, XCB_CURRENT_TIME);
    const bool during = icon.available() && QSystemTrayIcon::isSystemTrayAvailable();
    xcb_destroy_window(c, manager);
    xcb_flush(c);
    const bool after = icon.available();
    std::printf("desktop_run_test: tray before %d, with a manager %d, after it %d (Qt says %d)\n",
                before, during, after, QSystemTrayIcon::isSystemTrayAvailable());
    return !before && during && !after;
}

}  // namespace
#endif

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr) {
        std::puts("desktop_run_test: no DISPLAY; run it under xvfb-run");
        return 77;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QString::fromLatin1(kestrun::ui::kOrganization));
    QApplication::setApplicationName(QString::fromLatin1(kestrun::ui::kApplication));
    QTemporaryDir settings;
    QTemporaryDir devices;
    if (!settings.isValid() || !devices.isValid()) return 1;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
#if KESTRUN_HAVE_XCB
    if (!trayIconFollowsTheManager()) {
        std::puts("desktop_run_test: the tray icon did not follow the tray manager");
        return 1;
    }
#endif

    kestrun::driver::UnixDeviceChannel channel{devices.path().toStdString()};
    kestrun::ui::QtSettingsStore store;
    kestrun::settings::RecentFiles recentFiles(store.readRecentFiles());
    int result = -1;
    {
        kestrun::ui::CKestrunDlg window(kestrun::ui::KestrunDlgContext{.channel = channel,
                                                                       .settings = store,
                                                                       .recentFiles = recentFiles,
                                                                       .fileToOpen = std::nullopt});
        QObject::connect(&window, &QDialog::finished, [&](int code) { result = code; });
        window.show();
        if (!QTest::qWaitForWindowExposed(&window, 10000)) {
            std::puts("desktop_run_test: the window was never shown");
            return 1;
        }
        window.runCommand(kestrun::ui::command::kFileExit);
    }
    QApplication::processEvents();
    if (result != 1) {
        std::printf("desktop_run_test: the window ended with %d, not 1\n", result);
        return 1;
    }
    return 0;
}
