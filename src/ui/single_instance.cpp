/*
 * Decides which process of a user is the first, and carries one line from a later process to it.
 * start() checks the folder, takes the lock and listens; a process told Later calls handOver or
 * handOverFile, which both go through sendLine. On the first's side acceptConnections reads one
 * line per connection and takeLine turns it into a signal. Both ends check the folder and the
 * other end's user before any data counts.
 */
#include "ui/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/errno_text.h"
#include "ui/command_ids.h"

namespace kestrun::ui {

namespace {

// A command line is a handful of bytes; a file line carries a path, each of
// its bytes as up to three.
constexpr qsizetype kMaxLine = 32;
constexpr const char* kOpenLine = "32810\n";
constexpr char kFilePrefix[] = "file ";
// sizeof counts the closing NUL, so this is 6 - 1 = 5.
constexpr qsizetype kFilePrefixSize = sizeof kFilePrefix - 1;
// The worst case escapes each path byte as %XX and adds the newline: 5 + 3 * 4096 + 1 = 12294
// bytes.
constexpr qsizetype kMaxFileLine = kFilePrefixSize + 3 * kMaxHandOverPath + 1;
// Left unencoded: the bytes that need no escape, and the folder separator.
const QByteArray kPlainInPath = QByteArrayLiteral("/");

// Reads errno itself, so call it straight after the system call that failed.
std::string systemError(const std::string& what) { return withErrno(what, errno); }

// Makes the folder when it is missing; it must then be a folder (not a link)
// of this user's own that nobody else can enter.
bool privateDirectory(const QString& directory, std::string* error) {
    const QByteArray path = QFile::encodeName(directory);
    // An existing entry is no failure here; the checks below decide whether it will do.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *error = systemError("cannot make " + directory.toStdString());
        return false;
    }
    struct stat info {};
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test below.
    if (::lstat(path.constData(), &info) != 0) {
        *error = systemError("cannot look at " + directory.toStdString());
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        *error = directory.toStdString() + " is not a folder of this user's own";
        return false;
    }
    // Any group or other permission bit refuses the folder: 0755 & 077 leaves 055, while 0700
    // leaves 0.
    if ((info.st_mode & 077) != 0) {
        *error = directory.toStdString() + " is open to other users";
        return false;
    }
    return true;
}

// Asks the kernel who is at the other end, so the peer cannot claim another user id. A failed
// query counts as a stranger. sendLine uses it on the listener, acceptConnections on each caller.
bool peerIsThisUser(qintptr descriptor) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        size != sizeof peer) {
        return false;
    }
    return peer.uid == ::geteuid();
}

}  // namespace

SingleInstance::SingleInstance(QString directory, QObject* parent)
    : QObject(parent), directory_(std::move(directory)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.setMaxPendingConnections(8);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
}

SingleInstance::~SingleInstance() {
    // Closing removes the socket file, so it comes before the unlock; otherwise a new first start
    // could take the lock and lose its fresh socket.
    server_.close();
    if (lock_) lock_->unlock();
}

QString SingleInstance::defaultDirectory() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
        return QDir(runtime).filePath(QStringLiteral("kestrun"));
    }
    return QStringLiteral("/tmp/kestrun-%1").arg(::geteuid());
}

QString SingleInstance::socketPath() const {
    return QDir(directory_).filePath(QStringLiteral("instance"));
}

// The lock is taken before the old socket is removed: without it, a later start would delete the
// socket of the running first.
SingleInstance::Role SingleInstance::start(std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (!privateDirectory(directory_, error)) return Role::Unavailable;

    lock_ = std::make_unique<QLockFile>(QDir(directory_).filePath(QStringLiteral("instance.lock")));
    // Never stale by age: only a lock whose process has gone is taken over.
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(0)) {
        // LockFailedError means another process holds the lock; other errors, such as missing
        // permission, make the hand-over unavailable.
        if (lock_->error() == QLockFile::LockFailedError) return Role::Later;
        *error = "cannot take the lock in " + directory_.toStdString();
        return Role::Unavailable;
    }
    // A socket left by a first start that died is in the way.
    QLocalServer::removeServer(socketPath());
    if (!server_.listen(socketPath())) {
        *error = "cannot listen on " + socketPath().toStdString() + ": " +
                 server_.errorString().toStdString();
        return Role::Unavailable;
    }
    return Role::First;
}

bool SingleInstance::handOver(bool showWindow, int timeoutMs, std::string* error) {
    // With showWindow false the empty line is not written, so this only checks that the first
    // answers.
    return sendLine(showWindow ? QByteArray(kOpenLine) : QByteArray(), timeoutMs, error);
}

bool SingleInstance::handOverFile(const QString& path, int timeoutMs, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    // A relative path is resolved here, against this process's working folder, which the first may
    // not share.
    const QByteArray absolute = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    if (absolute.size() > kMaxHandOverPath) {
        *error = "the file's path is longer than " + std::to_string(kMaxHandOverPath) +
                 " bytes and cannot be handed to the running Kestrun";
        return false;
    }
    // Encoding also escapes a newline in a file name, so the only raw newline is the one ending
    // the line: "/tmp/a b" goes as "file /tmp/a%20b".
    return sendLine(kFilePrefix + absolute.toPercentEncoding(kPlainInPath) + '\n', timeoutMs,
                    error);
}

// Connects to the first and sends `line`, when not empty.
bool SingleInstance::sendLine(const QByteArray& line, int timeoutMs, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (!privateDirectory(directory_, error)) return false;

    // The first start may hold the lock a moment before it listens.
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(socketPath());
        // At least one attempt is made, even with a timeout of 0.
        if (socket.waitForConnected(
                static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0))))
            break;
        if (deadline.hasExpired()) {
            *error = "the running Kestrun does not answer at " + socketPath().toStdString();
            return false;
        }
        socket.abort();
        // A refused connection returns at once, so without this pause the loop would spin until
        // the deadline.
        QThread::msleep(50);
    }
    // Checked before writing, so that another user's listener never receives the path.
    if (!peerIsThisUser(socket.socketDescriptor())) {
        *error = socketPath().toStdString() + " is served by another user";
        return false;
    }
    // Writing gets at least 100 ms even when connecting used up the time, so the whole call can
    // outlast timeoutMs.
    if (!line.isEmpty() &&
        !writeHandOverLine(socket, line, std::max(static_cast<int>(deadline.remainingTime()), 100),
                           error)) {
        socket.abort();
        return false;
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(100);
    return true;
}

bool writeHandOverLine(QLocalSocket& socket, const QByteArray& line, int timeoutMs,
                       std::string* error) {
    const QDeadlineTimer deadline(timeoutMs);
    bool written = socket.write(line) == line.size();
    // write() may only fill the socket's buffer; the loop ends when the buffer is empty or a wait
    // fails. Passing at least 1 keeps a negative value, which Qt takes as no limit, from
    // waitForBytesWritten. True means the bytes left this process, not that the first read them.
    while (written && socket.bytesToWrite() > 0) {
        written = socket.waitForBytesWritten(
            static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
    }
    if (!written) {
        *error = "cannot hand over to the running Kestrun: " + socket.errorString().toStdString();
    }
    return written;
}

void SingleInstance::acceptConnections() {
    // One signal may stand for several waiting connections, so all are taken.
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(socket->socketDescriptor())) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A file line may be as long as its path needs; any other line
            // is a handful of bytes. A peer that sends more goes.
            const bool fileLine = socket->peek(kFilePrefixSize) == kFilePrefix;
            // With fewer than five bytes here a file line is not yet recognised, but so few cannot
            // exceed kMaxLine either.
            const qsizetype limit = fileLine ? kMaxFileLine : kMaxLine;
            if (!socket->canReadLine()) {
                // An unfinished line waits for the next readyRead until it outgrows its limit.
                if (socket->bytesAvailable() > limit) socket->abort();
                return;
            }
            // A line of more than limit + 1 bytes comes back cut, without its newline, and is
            // dropped below.
            const QByteArray line = socket->readLine(limit + 1);
            socket->disconnectFromServer();
            if (line.endsWith('\n')) takeLine(line);
        });
    }
}

void SingleInstance::takeLine(const QByteArray& line) {
    if (line == kOpenLine) {
        emit commandReceived(command::kTrayOpen);
        return;
    }
    if (!line.startsWith(kFilePrefix)) return;
    // Cuts off the prefix and the newline: "file /a%20b" with its newline is 12 bytes, so 6 are
    // taken from offset 5 and decode to "/a b".
    const QByteArray path = QByteArray::fromPercentEncoding(
        line.mid(kFilePrefixSize, line.size() - kFilePrefixSize - 1));
    // The size is tested again after decoding, because an unescaped path of up to 12288 bytes fits
    // the line limit. A NUL would end the name early in system calls.
    if (path.isEmpty() || path.size() > kMaxHandOverPath || !path.startsWith('/') ||
        path.contains('\0')) {
        return;
    }
    // Queued, so the socket's handler returns before a receiver runs; the lambda holds its own
    // copy of the name.
    QMetaObject::invokeMethod(
        this, [this, file = QFile::decodeName(path)] { emit fileReceived(file); },
        Qt::QueuedConnection);
}

}  // namespace kestrun::ui
