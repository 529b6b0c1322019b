// Renders the main window with the example rules, the rule properties dialog
// and the connection log with a few example connections, to PNG files for
// the documentation. Runs on the offscreen platform
// (with its options, such as a screen of a given size, when QT_QPA_PLATFORM
// names them) with settings of its own, so it touches nothing of the user's.
//
//   render_screenshots OUTPUT_DIR EXAMPLE.Kestrun [MAIN_WINDOW.png]
//
// With a third argument only the main window is rendered, to that file.

#include <stdlib.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QPixmap>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/channel_unix.h"
#include "notify/alert_sink.h"
#include "settings/recent_files.h"
#include "ui/connection_log_model.h"
#include "ui/connection_log_wnd.h"
#include "ui/kestrun_dlg.h"
#include "ui/qt_settings_store.h"
#include "ui/rule_list_ctrl.h"
#include "ui/rule_properties_ctrl.h"
#include "ui/rule_properties_dlg.h"

namespace {

class Silent final : public kestrun::ui::Prompter {
  public:
    kestrun::ui::Answer show(const kestrun::FormattedMessage&) override {
        return kestrun::ui::Answer::No;
    }
    kestrun::ui::Answer askYesNoCancel(const kestrun::FormattedMessage&) override {
        return kestrun::ui::Answer::No;
    }
    kestrun::ui::Answer askChoice(const kestrun::FormattedMessage&,
                                  const kestrun::ui::Choices&) override {
        return kestrun::ui::Answer::Cancel;
    }
    std::optional<QString> chooseFileToOpen() override { return {}; }
    std::optional<QString> chooseFileToSave(const QString&) override { return {}; }
    bool openWebPage(const QUrl&) override { return false; }
};

class NoAlerts final : public kestrun::notify::AlertSink {
  public:
    void showAlert(const std::string&) override {}
};

bool save(QWidget& widget, const QString& path) {
    widget.show();
    QApplication::processEvents();
    const bool saved = widget.grab().save(path, "PNG");
    std::printf("%s %s\n", saved ? "wrote" : "could not write", qPrintable(path));
    return saved;
}

// A few connections as the example rules would report them, a few seconds
// apart, ending at a fixed time so that the picture does not change.
std::vector<kestrun::notify::ReportedConnection> exampleConnections() {
    using kestrun::notify::ConnectionKind;
    struct Example {
        int msAfter;
        ConnectionKind kind;
        std::uint32_t address;
        std::uint16_t port;
        std::optional<std::uint32_t> rule;
        bool ipv6 = false;  // then the peer is 2001:db8::7
    };
    const Example examples[] = {{0, ConnectionKind::IncomingTranslated, 0xC6120007, 8080, 1},
                                {412, ConnectionKind::IncomingTranslated, 0xC6120309, 8080, 1},
                                {2950, ConnectionKind::OutgoingTranslated, 0xC0A8000A, 5003, 2},
                                {2951, ConnectionKind::OutgoingReflected, 0x7F000001, 5003, 2},
                                {7318, ConnectionKind::IncomingTranslated, 0, 8080, 1, true},
                                {9120, ConnectionKind::OutgoingTranslated, 0xC0A8000A, 5009, 2},
                                {12005, ConnectionKind::IncomingTranslated, 0xC6120007, 8080, 1}};
    const QDateTime start(QDate(2026, 12, 19), QTime(3, 45, 12, 345));
    std::vector<kestrun::notify::ReportedConnection> out;
    for (const Example& e : examples) {
        kestrun::notify::ReportedConnection c;
        c.time = std::chrono::system_clock::time_point(
            std::chrono::milliseconds(start.toMSecsSinceEpoch() + e.msAfter));
        c.kind = e.kind;
        c.event.kind = 1;
        c.event.address = e.address;
        c.event.port = e.port;
        if (e.ipv6) {
            c.event.ipv6 = true;
            c.event.address6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
        }
        c.ruleNumber = e.rule;
        out.push_back(c);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* platform = ::getenv("QT_QPA_PLATFORM");
    if (platform == nullptr || std::strncmp(platform, "offscreen", 9) != 0) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr,
                     "usage: render_screenshots OUTPUT_DIR EXAMPLE.Kestrun [MAIN_WINDOW.png]\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QTemporaryDir scratch;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, scratch.path());

    kestrun::ui::QtSettingsStore store;
    kestrun::settings::RecentFiles recent;
    kestrun::driver::UnixDeviceChannel channel(scratch.path().toStdString());
    NoAlerts alerts;
    Silent prompter;
    kestrun::ui::CKestrunDlg window(
        {channel, store, recent, &alerts, &prompter, QString::fromLocal8Bit(argv[2])});
    window.ruleList()->selectRow(1);
    const QString mainWindow =
        argc == 4 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("main-window.png");
    bool ok = save(window, out.filePath(mainWindow));
    if (argc == 4) return ok ? 0 : 1;

    kestrun::ui::CRulePropertiesDlg properties(prompter, &window);
    properties.workingRule = window.rules()[1];
    properties.propertyGrid.fillFromRule(&properties.workingRule);
    ok = save(properties, out.filePath(QStringLiteral("rule-properties.png"))) && ok;

    window.connectionLog().addWindow(exampleConnections(), 3);
    window.showConnectionLog();
    window.connectionLogWindow()->list()->selectRow(2);
    ok = save(*window.connectionLogWindow(), out.filePath(QStringLiteral("connection-log.png"))) &&
         ok;
    return ok ? 0 : 1;
}
