// One Kestrun per user: the first start holds a lock file and listens on a
// local socket; a later start finds the lock taken and hands over to it
// through the socket, then ends.
//
// Both live in a folder of the user's own (by default $XDG_RUNTIME_DIR/kestrun,
// else /tmp/kestrun-UID), made with no access for anyone else. A folder that
// is a link, belongs to someone else or lets others in is refused, and so is
// any peer on the socket that is not this user, so no other local user can
// keep Kestrun from starting or send it commands. The one command a later
// start can send is "Open" (32810): show the window, take the tray icon away.
//
// User-interface thread only; commandReceived comes from its event loop.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>
#include <string>

namespace kestrun::ui {

class SingleInstance final : public QObject {
    Q_OBJECT

  public:
    enum class Role {
        First,        // this process holds the lock and listens
        Later,        // another process of this user holds it
        Unavailable,  // no usable folder or socket: run without a hand-over
    };

    explicit SingleInstance(QString directory, QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR/kestrun when that is set, else /tmp/kestrun-UID.
    static QString defaultDirectory();

    Role start(std::string* error);

    // For a later start: connects to the first (waiting up to `timeoutMs`
    // for it to listen) and, when `showWindow`, asks it to show its window.
    // False when the first never answered.
    bool handOver(bool showWindow, int timeoutMs, std::string* error);

    QString socketPath() const;

  signals:
    void commandReceived(int commandId);

  private:
    void acceptConnections();

    QString directory_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

}  // namespace kestrun::ui
