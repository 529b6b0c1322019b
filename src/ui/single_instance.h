// One Kestrun per user: the first start holds a lock file and listens on a
// local socket; a later start finds the lock taken and hands over to it
// through the socket, then ends.
//
// Both live in a folder of the user's own (by default $XDG_RUNTIME_DIR/kestrun,
// else /tmp/kestrun-UID), made with no access for anyone else. A folder that
// is a link, belongs to someone else or lets others in is refused, and so is
// any peer on the socket that is not this user, so no other local user can
// keep Kestrun from starting or send it commands. A later start sends one
// line: "32810" (the tray's "Open": show the window, take the tray icon away)
// or "file " and the absolute path of a rule file, percent-encoded, for the
// window to open as File > Open would. A path is at most kMaxHandOverPath
// bytes; a line that is neither, or longer than its kind allows, is dropped
// with its connection.
//
// User-interface thread only; commandReceived comes from its event loop.
#pragma once

#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>
#include <string>

namespace kestrun::ui {

// The longest path, in bytes, that a later start hands over (Linux's PATH_MAX).
inline constexpr qsizetype kMaxHandOverPath = 4096;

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
    // False when the first never answered or the line could not be written.
    bool handOver(bool showWindow, int timeoutMs, std::string* error);

    // For a later start: asks the first to open a rule file, `path` made
    // absolute here. False when the path is longer than kMaxHandOverPath
    // bytes, or when the first never answered or the line could not be written.
    bool handOverFile(const QString& path, int timeoutMs, std::string* error);

    QString socketPath() const;

  signals:
    void commandReceived(int commandId);
    // An absolute path; sent once the connection that brought it is done
    // with, from the event loop, so that a receiver may ask questions.
    void fileReceived(const QString& path);

  private:
    void acceptConnections();
    bool sendLine(const QByteArray& line, int timeoutMs, std::string* error);
    void takeLine(const QByteArray& line);

    QString directory_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

// Writes a hand-over line on a connected socket, waiting up to `timeoutMs`
// for it to leave. False, with the reason in `error`, when the write fails
// or does not finish in time: the first then never had the line.
bool writeHandOverLine(QLocalSocket& socket, const QByteArray& line, int timeoutMs,
                       std::string* error);

}  // namespace kestrun::ui
