/*
 * Decides by a lock file whether this process is the running instance, and carries one-line
 * requests between launches over a local socket. claim() either takes the lock and starts
 * listening, or sends "activate" to the holder and reports false. On the listening side everything
 * is driven by signals: serve() checks the peer and gathers a line, answer() turns it into a
 * reply, and the connection is then closed. The sending side, request(), blocks its thread instead
 * and is shared by claim() and sendCommand(). Both sides must arrive at the same directory, or
 * they will not meet.
 */
#include "SingleInstance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <optional>

#include "core/Log.h"

namespace vesperly {

namespace {

const QByteArray kActivate = QByteArrayLiteral("activate");
// The trailing space is part of the prefix, so cutting off its four bytes leaves just the command
// word.
const QByteArray kPttPrefix = QByteArrayLiteral("ptt ");
const QByteArray kOk = QByteArrayLiteral("ok");
constexpr int kConnectTimeoutMs = 2000;
/// How long a later launch keeps trying while the first one is still starting
/// (it has the lock but is not listening yet).
constexpr int kConnectAttempts = 20;
// When nothing listens yet, connecting fails at once and the pauses make up the wait: 20 attempts
// of 100 ms give the first instance about 2 s.
constexpr unsigned long kRetryPauseMs = 100;

// A relative value is ignored, because it would depend on the working directory and two launches
// could then use different folders.
QString runtimeDirectory() {
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
    // Qt makes a private per-user folder when the variable is missing.
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString socketPath(const QString& directory) {
    return QDir(directory.isEmpty() ? runtimeDirectory() : directory).filePath(QStringLiteral("vesperly.socket"));
}

/// The connecting process's user, or nullopt when the system does not say.
std::optional<uid_t> peerUser(const QLocalSocket& connection) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const auto fd = static_cast<int>(connection.socketDescriptor());
    // The kernel records these credentials when the connection is made, so they do not depend on
    // anything the peer sends.
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return credentials.uid;
}

/// A request as a log line may show it: printable ASCII, the rest escaped.
QString printable(const QByteArray& bytes) {
    QString text;
    for (const char c : bytes) {
        // The cast keeps bytes from 0x80 up positive where char is signed. Quotes and backslashes
        // are escaped too, since the log puts the text between quotes; a tab becomes \x09.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\') text += QChar(c);
        else text += QStringLiteral("\\x%1").arg(u, 2, 16, QChar(u'0'));
    }
    return text;
}

/// Sends one request line and returns the answer line (without its newline),
/// or nullopt when no instance answered.
std::optional<QByteArray> request(const QString& path, const QByteArray& line, int attempts) {
    // Only a failed connection is retried. Once connected, the function returns whatever happens,
    // so a request is not sent twice.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (!socket.waitForConnected(kConnectTimeoutMs)) {
            QThread::msleep(kRetryPauseMs);
            continue;
        }
        socket.write(line + '\n');
        if (!socket.waitForBytesWritten(kConnectTimeoutMs)) return std::nullopt;
        // The answer may come in pieces, so reading goes on until a newline, a disconnect or 2 s
        // without data. With no newline, indexOf gives -1 and left(-1) returns everything
        // received, perhaps nothing, which sendCommand() reports as no answer.
        QByteArray reply;
        while (!reply.contains('\n') && socket.waitForReadyRead(kConnectTimeoutMs)) reply += socket.readAll();
        socket.disconnectFromServer();
        return reply.left(reply.indexOf('\n'));
    }
    return std::nullopt;
}

}  // namespace

SingleInstance::SingleInstance(QString directory, QObject* parent)
    : QObject(parent), directory_(directory.isEmpty() ? runtimeDirectory() : std::move(directory)) {
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* connection = server_.nextPendingConnection()) serve(connection);
    });
}

// The socket is closed while lock_ is still held. The lock is released only when the members are
// destroyed, so a successor cannot take it while this instance listens.
SingleInstance::~SingleInstance() { server_.close(); }

bool SingleInstance::claim() {
    QDir().mkpath(directory_);
    lock_ = std::make_unique<QLockFile>(QDir(directory_).filePath(QStringLiteral("vesperly.lock")));
    // Never stale while its owner lives; a dead owner's lock is taken over.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) {
        listen();
        return true;
    }
    // Any error but LockFailedError means the lock could not be used, not that someone holds it.
    // This process then runs without listening, so later launches cannot reach it.
    if (lock_->error() != QLockFile::LockFailedError) {
        Log::error(QStringLiteral("Cannot use the instance lock in %1; running without a single-instance check")
                       .arg(directory_));
        return true;
    }
    if (!notifyRunningInstance()) Log::error(QStringLiteral("Vesperly is already running but did not answer"));
    return false;
}

void SingleInstance::listen() {
    const QString path = socketPath(directory_);
    // Holding the lock means any socket file left there is a dead instance's.
    QLocalServer::removeServer(path);
    // Has to be set before listen(), which applies it when creating the socket. A failure to
    // listen is only logged, and claim() still returns true.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path)) {
        Log::error(QStringLiteral("Cannot listen for later launches on %1: %2").arg(path, server_.errorString()));
    }
}

void SingleInstance::serve(QLocalSocket* connection) {
    connection->setParent(this);
    connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    // The user is checked before a single byte of the request is read.
    const std::optional<uid_t> user = peerUser(*connection);
    if (!user || *user != ::getuid()) {
        Log::error(user ? QStringLiteral("Control: refused a connection from user %1").arg(*user)
                        : QStringLiteral("Control: refused a connection whose user is unknown"));
        connection->abort();
        connection->deleteLater();
        return;
    }
    // A child of the connection, so it is deleted with it. It is not restarted when data arrives,
    // so sending slowly does not extend the time.
    auto* deadline = new QTimer(connection);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, connection, [connection] {
        Log::error(QStringLiteral("Control: a request did not arrive in time"));
        connection->abort();
        connection->deleteLater();
    });
    deadline->start(kRequestTimeoutMs);
    auto buffer = std::make_shared<QByteArray>();
    // At most 65 bytes are gathered: a request of 64 and its newline just fit, while 65 bytes
    // without a newline are refused as too long. A shorter piece waits for the next readyRead.
    connect(connection, &QLocalSocket::readyRead, this, [this, connection, deadline, buffer] {
        *buffer += connection->read(kMaxRequestBytes + 1 - buffer->size());
        const qsizetype end = buffer->indexOf('\n');
        if (end < 0 && buffer->size() <= kMaxRequestBytes) return;
        // Stopped before replying, so the timer cannot abort the connection while the answer is
        // still being written.
        deadline->stop();
        QByteArray reply;
        if (end < 0) {
            Log::error(QStringLiteral("Control: refused a request longer than %1 bytes").arg(kMaxRequestBytes));
            reply = QByteArrayLiteral("error request too long");
        } else {
            reply = answer(buffer->left(end));
        }
        connection->write(reply + '\n');
        // Closes only after the pending reply has been written; abort() would discard it. The
        // disconnected signal then deletes the connection.
        connection->disconnectFromServer();
    });
}

QByteArray SingleInstance::answer(const QByteArray& request) {
    if (request == kActivate) {
        emit activationRequested();
        return kOk;
    }
    const std::optional<PttCommand> command =
        request.startsWith(kPttPrefix) ? parsePttCommand(QString::fromLatin1(request.mid(kPttPrefix.size())))
                                       : std::nullopt;
    if (!command) {
        Log::error(QStringLiteral("Control: unknown request \"%1\"").arg(printable(request)));
        return QByteArrayLiteral("error unknown request");
    }
    // An empty string from the handler means the command was carried out. Any other text is the
    // reason and goes back after "error ".
    const QString refusal = commandHandler_ ? commandHandler_(*command)
                                            : QStringLiteral("this instance takes no push-to-talk commands");
    if (refusal.isEmpty()) return kOk;
    Log::error(QStringLiteral("Control: ptt %1 refused: %2").arg(toString(*command), refusal));
    return QByteArrayLiteral("error ") + refusal.toUtf8();
}

bool SingleInstance::notifyRunningInstance() const {
    return request(socketPath(directory_), kActivate, kConnectAttempts).has_value();
}

QString SingleInstance::sendCommand(const QString& directory, PttCommand command) {
    const QString path = socketPath(directory);
    // Without a socket file the answer is immediate. A file left by a dead instance passes this
    // test, and the three failed attempts then give the same message after about 300 ms.
    if (!QFileInfo::exists(path)) return QStringLiteral("Vesperly is not running");
    const std::optional<QByteArray> reply = request(path, kPttPrefix + toString(command).toLatin1(), 3);
    if (!reply) return QStringLiteral("Vesperly is not running");
    if (*reply == kOk) return {};
    // "error " is six bytes long, so mid(6) leaves the bare reason.
    if (reply->startsWith("error ")) return QString::fromUtf8(reply->mid(6));
    return QStringLiteral("Vesperly gave no answer");
}

}  // namespace vesperly
