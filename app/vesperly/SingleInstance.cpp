#include "SingleInstance.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include "core/Log.h"

namespace vesperly {

namespace {

const QByteArray kActivate = QByteArrayLiteral("activate\n");
constexpr int kConnectTimeoutMs = 2000;
/// How long a later launch keeps trying while the first one is still starting
/// (it has the lock but is not listening yet).
constexpr int kConnectAttempts = 20;
constexpr unsigned long kRetryPauseMs = 100;

QString runtimeDirectory() {
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
    // Qt makes a private per-user folder when the variable is missing.
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

}  // namespace

SingleInstance::SingleInstance(QString directory, QObject* parent)
    : QObject(parent), directory_(directory.isEmpty() ? runtimeDirectory() : std::move(directory)) {
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* connection = server_.nextPendingConnection()) serve(connection);
    });
}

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
    if (lock_->error() != QLockFile::LockFailedError) {
        Log::error(QStringLiteral("Cannot use the instance lock in %1; running without a single-instance check")
                       .arg(directory_));
        return true;
    }
    if (!notifyRunningInstance()) Log::error(QStringLiteral("Vesperly is already running but did not answer"));
    return false;
}

void SingleInstance::listen() {
    const QString path = QDir(directory_).filePath(QStringLiteral("vesperly.socket"));
    // Holding the lock means any socket file left there is a dead instance's.
    QLocalServer::removeServer(path);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path)) {
        Log::error(QStringLiteral("Cannot listen for later launches on %1: %2").arg(path, server_.errorString()));
    }
}

void SingleInstance::serve(QLocalSocket* connection) {
    connection->setParent(this);
    connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    connect(connection, &QLocalSocket::readyRead, this, [this, connection] {
        // One short request; anything longer or different is not ours.
        if (connection->bytesAvailable() < kActivate.size()) return;
        const QByteArray request = connection->read(kActivate.size());
        if (request == kActivate) emit activationRequested();
        connection->disconnectFromServer();
    });
}

bool SingleInstance::notifyRunningInstance() const {
    const QString path = QDir(directory_).filePath(QStringLiteral("vesperly.socket"));
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (socket.waitForConnected(kConnectTimeoutMs)) {
            socket.write(kActivate);
            const bool sent = socket.waitForBytesWritten(kConnectTimeoutMs);
            socket.disconnectFromServer();
            return sent;
        }
        QThread::msleep(kRetryPauseMs);
    }
    return false;
}

}  // namespace vesperly
