/*
 * Starts the program, decides whether this process becomes the running instance, and if so keeps
 * the main window going until it finishes. The word size check and the command line come first,
 * since both can end the run before the instance lock is touched. A later start passes its file or
 * a show request to the first one and returns. Otherwise the settings, recent files and device
 * channel are made, the window is built on them, and requests from later starts reach it as
 * signals.
 */
#include "ui/kestrun_app.h"

#include <sys/utsname.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <cstdio>
#include <string>

#include "driver/channel_unix.h"
#include "settings/recent_files.h"
#include "ui/desktop_messages.h"
#include "ui/help.h"
#include "ui/kestrun_dlg.h"
#include "ui/qt_settings_store.h"
#include "ui/single_instance.h"

namespace kestrun::ui {

namespace {

std::string_view kernelMachine() {
    // The returned view points into this buffer, so it has to outlive the call. An empty view,
    // when uname fails, makes isWrongWordSize answer false.
    static utsname name{};
    if (::uname(&name) != 0) return {};
    return name.machine;
}

}  // namespace

// With 4-byte pointers "x86_64" gives true and "i686" false; 8-byte pointers give false for every
// machine. s390x is named apart because its name holds no "64".
bool isWrongWordSize(int pointerBytes, std::string_view machine) {
    if (pointerBytes != 4) return false;
    return machine.find("64") != std::string_view::npos || machine == "s390x";
}

CKestrunApp::CKestrunApp(Options options) : options_(std::move(options)) {}

CKestrunApp::CKestrunApp() : CKestrunApp(Options{SingleInstance::defaultDirectory()}) {}

int CKestrunApp::run(QApplication& app) {
    QApplication::setOrganizationName(QString::fromLatin1(kOrganization));
    QApplication::setApplicationName(QString::fromLatin1(kApplication));
    QApplication::setApplicationVersion(QStringLiteral(KESTRUN_VERSION));

    if (isWrongWordSize(static_cast<int>(sizeof(void*)), kernelMachine())) {
        QMessageBox::warning(nullptr, QStringLiteral("Warning"),
                             QString::fromUtf8(messages::kNeeds64BitBuild.text.data(),
                                               messages::kNeeds64BitBuild.text.size()));
        return 1;
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Forwards ports on this computer."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("file"),
                                 QStringLiteral("A rule file to load at start."),
                                 QStringLiteral("[FILE.Kestrun]"));
    // Ends the process itself for the help and version options and for an unknown option.
    parser.process(app);
    std::optional<QString> fileToOpen;
    if (!parser.positionalArguments().isEmpty()) fileToOpen = parser.positionalArguments().front();

    SingleInstance instance(options_.instanceDirectory);
    std::string problem;
    switch (instance.start(&problem)) {
        case SingleInstance::Role::Later: {
            // A file named here is opened by the running window, which asks
            // to save its changes first.
            const bool handedOver =
                fileToOpen
                    ? instance.handOverFile(*fileToOpen, options_.handOverTimeoutMs, &problem)
                    : instance.handOver(true, options_.handOverTimeoutMs, &problem);
            // The exit status stays 0 when the hand-over fails; the failure shows on stderr alone.
            if (!handedOver) std::fprintf(stderr, "kestrun: %s\n", problem.c_str());
            return 0;
        }
        case SingleInstance::Role::Unavailable:
            std::fprintf(stderr, "kestrun: %s; a second start will open a second window\n",
                         problem.c_str());
            break;
        case SingleInstance::Role::First:
            break;
    }

    // Declared before the window and so destroyed after it: the window's destructor may still
    // write preferences and closes the device.
    QtSettingsStore store;
    settings::RecentFiles recentFiles(store.readRecentFiles());
    driver::UnixDeviceChannel channel;
    const QString webAddress =
        store.readString(kWebAddressSetting, QString::fromLatin1(kDefaultWebAddress));
    // The window's own alert pop-ups, message boxes and tray icon.
    const KestrunDlgContext context{.channel = channel,
                                    .settings = store,
                                    .recentFiles = recentFiles,
                                    .fileToOpen = fileToOpen,
                                    .webAddress = webAddress};

    CKestrunDlg window(context);
    QObject::connect(&instance, &SingleInstance::commandReceived, &window,
                     &CKestrunDlg::runCommand);
    QObject::connect(&instance, &SingleInstance::fileReceived, &window,
                     &CKestrunDlg::openHandedOverFile);
    // The window hides itself into the tray; only its exit sequence ends the
    // program.
    QApplication::setQuitOnLastWindowClosed(false);
    // The exit sequence calls done(), which emits finished and so ends the event loop below.
    QObject::connect(&window, &QDialog::finished, &app, &QCoreApplication::quit);
    window.show();
    QApplication::exec();
    return 0;
}

}  // namespace kestrun::ui
