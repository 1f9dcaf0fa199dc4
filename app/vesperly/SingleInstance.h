#pragma once

#include <QLockFile>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "core/PttCommand.h"

class QLocalSocket;

namespace vesperly {

/// Keeps Vesperly to one running instance per user, so there is one tray icon
/// and one key grab, and carries control commands to it.
///
/// The first instance holds a lock file in the user's runtime directory
/// ($XDG_RUNTIME_DIR, private to the user) and listens on a local socket beside
/// it that only the same user may connect to. A later instance finds the lock
/// taken, asks the first one over the socket to show itself, and stands down.
/// A lock left by an instance that died is taken over.
///
/// Requests are one line each: "activate" or "ptt <command>"; the answer is
/// one line, "ok" or "error <reason>". The server checks the peer's
/// credentials (SO_PEERCRED): a process of another user is refused whatever
/// the socket's permissions say. A request that is too long, unknown, or not
/// complete within kRequestTimeout is refused; each refusal is one log line
/// starting "Control: ", and nothing else happens.
///
/// Thread-safety: GUI thread only.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    /// Answers a ptt command: empty when done, else why not.
    using CommandHandler = std::function<QString(PttCommand)>;

    static constexpr int kMaxRequestBytes = 64;
    static constexpr int kRequestTimeoutMs = 2000;

    /// Uses `directory` for the lock and the socket; empty means the user's
    /// runtime directory.
    explicit SingleInstance(QString directory = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    /// True when this process is now the running instance. False when another
    /// one runs: it has been asked to show itself (or could not be reached, which
    /// is logged). When the lock cannot be used at all (an unwritable directory),
    /// this process runs on its own and says so in the log.
    bool claim();

    /// Sets what answers ptt commands; without one they are refused.
    void setCommandHandler(CommandHandler handler) { commandHandler_ = std::move(handler); }

    /// Sends `command` to the instance running for `directory` (empty: the
    /// runtime directory) and waits for its answer: empty when done, else the
    /// reason it was not ("Vesperly is not running", the instance's refusal).
    /// Starts nothing.
    static QString sendCommand(const QString& directory, PttCommand command);

signals:
    /// A later launch asked this instance to show itself.
    void activationRequested();

private:
    void listen();
    void serve(QLocalSocket* connection);
    /// The answer line to one request line.
    QByteArray answer(const QByteArray& request);
    bool notifyRunningInstance() const;

    QString directory_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
    CommandHandler commandHandler_;
};

}  // namespace vesperly
