#include "ui/tray_icon.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <cstdint>
#include <cstdlib>
#include <utility>

#if KESTRUN_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace kestrun::ui {

namespace {

// How long the session bus may take to say whether a tray host is there.
constexpr int kBusWaitMs = 500;

// Asks the session's StatusNotifier watcher, without waiting, whether a
// host (the notification area that Qt's icon uses over D-Bus) is registered;
// `answered` gets the answer, or false when there is no bus or no watcher.
void askStatusNotifierHost(QObject* context, std::function<void(bool)> answered) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        answered(false);
        return;
    }
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcher, QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(get, kBusWaitMs), context);
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, context,
                     [answered = std::move(answered)](QDBusPendingCallWatcher* call) {
                         const QDBusPendingReply<QDBusVariant> reply = *call;
                         call->deleteLater();
                         answered(reply.isValid() && reply.value().variant().toBool());
                     });
}

#if KESTRUN_HAVE_XCB
// The X screen the display names: ":0.1" is screen 1, ":0" screen 0.
int displayScreen() {
    const QByteArray display = qgetenv("DISPLAY");
    const qsizetype colon = display.lastIndexOf(':');
    const qsizetype dot = display.lastIndexOf('.');
    if (colon < 0 || dot < colon) return 0;
    bool ok = false;
    const int screen = display.mid(dot + 1).toInt(&ok);
    return ok ? screen : 0;
}

// Whether a tray manager owns the screen's tray selection now (the system
// tray protocol's _NET_SYSTEM_TRAY_Sn).
bool trayManagerPresent(xcb_connection_t* connection) {
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(displayScreen());
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.constData()),
        nullptr);
    if (atom == nullptr) return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool owned = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}
#endif

// Whether the desktop has a notification area now, `busHost` being the
// StatusNotifier watcher's last answer. On X11 Qt keeps the tray window it
// once found, and goes on answering yes after the panel that held it has
// gone; there both of the places Qt's icon can go are looked at afresh.
bool desktopHasTray(bool busHost) {
#if KESTRUN_HAVE_XCB
    if (const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
        return busHost || trayManagerPresent(x11->connection());
    }
#endif
    (void)busHost;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace

SystemTrayIcon::SystemTrayIcon(const QIcon& icon, const QString& toolTip, QObject* parent,
                               std::function<bool()> isAvailable)
    : TrayIcon(parent),
      icon_(std::make_unique<QSystemTrayIcon>(icon)),
      isAvailable_(std::move(isAvailable)) {
    icon_->setToolTip(toolTip);
    checkTimer_.setInterval(kTrayCheckMs);
    connect(&checkTimer_, &QTimer::timeout, this, &SystemTrayIcon::checkAvailability);
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                switch (reason) {
                    case QSystemTrayIcon::Trigger:
                        emit activated(TrayClick::Single);
                        break;
                    case QSystemTrayIcon::DoubleClick:
                        emit activated(TrayClick::DoubleClick);
                        break;
                    case QSystemTrayIcon::Context:
                        emit activated(TrayClick::Context);
                        break;
                    default:
                        emit activated(TrayClick::Other);
                        break;
                }
            });
}

// Defined here because unique_ptr needs the complete QSystemTrayIcon to delete it, and the header
// only forward-declares that class.
SystemTrayIcon::~SystemTrayIcon() = default;

bool SystemTrayIcon::available() const {
    return isAvailable_ ? isAvailable_() : desktopHasTray(busHost_);
}

void SystemTrayIcon::add() {
    icon_->show();
    added_ = true;
    // The window hides into the tray only when Qt has found one; the bus's
    // answer at the first check says whether it is still there.
    busHost_ = QSystemTrayIcon::isSystemTrayAvailable();
    lastAvailable_ = available();
    checkTimer_.start();
}

void SystemTrayIcon::remove() {
    icon_->hide();
    added_ = false;
    checkTimer_.stop();
}

void SystemTrayIcon::checkAvailability() {
    if (!added_) return;
    if (isAvailable_) {
        settle();
        return;
    }
    // The bus answers later; the user-interface thread never waits for it.
    askStatusNotifierHost(this, [this](bool registered) {
        busHost_ = registered;
        settle();
    });
}

void SystemTrayIcon::settle() {
    if (!added_) return;
    const bool now = available();
    if (now == std::exchange(lastAvailable_, now)) return;
    emit availabilityChanged(now);
}

bool SystemTrayIcon::shown() const { return icon_->isVisible(); }

QString SystemTrayIcon::toolTip() const { return icon_->toolTip(); }

}  // namespace kestrun::ui
