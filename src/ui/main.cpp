// kestrun: the desktop application.

#include <QApplication>
#include <QStringList>
#include <optional>

#include "driver/channel_unix.h"
#include "settings/recent_files.h"
#include "ui/kestrun_dlg.h"
#include "ui/qt_settings_store.h"
#include "ui/queued_alerts.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QString::fromLatin1(kestrun::ui::kOrganization));
    QApplication::setApplicationName(QString::fromLatin1(kestrun::ui::kApplication));

    kestrun::ui::QtSettingsStore store;
    kestrun::settings::RecentFiles recentFiles(store.readRecentFiles());
    kestrun::driver::UnixDeviceChannel channel;
    kestrun::ui::QueuedAlerts alerts;

    // The one argument is a rule file to load at start.
    std::optional<QString> fileToOpen;
    const QStringList arguments = QApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (!arguments[i].startsWith(u'-')) {
            fileToOpen = arguments[i];
            break;
        }
    }

    kestrun::ui::CKestrunDlg window({channel, store, recentFiles, alerts, nullptr, fileToOpen});
    window.show();
    // How the window ended does not matter to the program's exit status.
    window.exec();
    return 0;
}
