// A desktop run in this process: the main window as the program builds it
// (its own tray icon, message boxes and alert pop-ups) on the xcb platform,
// shown, then ended by File > Exit. Run under Xvfb with no session bus, as a
// build machine has; under the asan preset LeakSanitizer then checks the
// whole run at its end, Qt's D-Bus thread included (tests/lsan.supp).
//
// Exit status 0 when the window ended as the exit sequence ends it, 77
// (skipped) without a display.

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "driver/channel_unix.h"
#include "settings/recent_files.h"
#include "ui/command_ids.h"
#include "ui/kestrun_dlg.h"
#include "ui/qt_settings_store.h"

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
