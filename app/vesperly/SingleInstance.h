#pragma once

#include <QLockFile>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <memory>

namespace vesperly {

/// Keeps Vesperly to one running instance per user, so there is one tray icon
/// and one key grab.
///
/// The first instance holds a lock file in the user's runtime directory
/// ($XDG_RUNTIME_DIR, private to the user) and listens on a local socket beside
/// it that only the same user may connect to. A later instance finds the lock
/// taken, asks the first one over the socket to show itself, and stands down.
/// A lock left by an instance that died is taken over.
///
/// Thread-safety: GUI thread only.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    /// Uses `directory` for the lock and the socket; empty means the user's
    /// runtime directory.
    explicit SingleInstance(QString directory = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    /// True when this process is now the running instance. False when another
    /// one runs: it has been asked to show itself (or could not be reached, which
    /// is logged). When the lock cannot be used at all (an unwritable directory),
    /// this process runs on its own and says so in the log.
    bool claim();

signals:
    /// A later launch asked this instance to show itself.
    void activationRequested();

private:
    void listen();
    void serve(class QLocalSocket* connection);
    bool notifyRunningInstance() const;

    QString directory_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

}  // namespace vesperly
