#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <list>
#include <thread>

#include "core/UpdateStatus.h"

namespace vesperly {

/// Tells whether a newer version of the application has been published: one GET
/// of the vendor's version document per check(), its "version" compared with
/// the running version (compareVersions), the outcome published as `status`.
/// Nothing is downloaded or installed; downloadURL() is the page to open.
///
/// Thread-safety: a GUI-thread object. Each check runs on its own worker thread
/// and hands its result back through a queued job; `status` is written on the
/// GUI thread only. The destructor stops running checks and waits for them.
class UpdateService : public QObject {
    Q_OBJECT
    Q_PROPERTY(vesperly::UpdateStatus status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    Q_PROPERTY(QUrl downloadURL READ downloadURL CONSTANT)

public:
    struct Config {
        /// The version document, a JSON object with a string member "version".
        QUrl versionURL;
        /// The page "Download" opens in the browser.
        QUrl downloadURL;
        /// The running version; shown as "?" when empty.
        QString currentVersion;
        /// Longest a whole check may take.
        std::chrono::milliseconds timeout{10000};

        /// The vendor web site of the build (VESPERLY_VENDOR_URL) with "/version"
        /// and "/download", and the project's compiled-in version.
        static Config fromBuild();
    };

    /// Checks against the build's vendor web site.
    explicit UpdateService(QObject* parent = nullptr);
    explicit UpdateService(Config config, QObject* parent = nullptr);
    ~UpdateService() override;

    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    const UpdateStatus& status() const noexcept { return status_; }
    /// The running version, or "?" when the build has none.
    const QString& currentVersion() const noexcept { return currentVersion_; }
    const QUrl& downloadURL() const noexcept { return config_.downloadURL; }

    /// Sets `status` to checking and starts one check; returns at once. Checks may
    /// overlap: each writes its own result when it ends, the last one to end wins.
    Q_INVOKABLE void check();

    /// Stops every running check; none of them writes a result any more. A status
    /// of checking goes back to unknown, finished results stay.
    Q_INVOKABLE void cancel();

signals:
    void statusChanged();

private:
    struct Check {
        std::uint64_t id;
        std::jthread thread;
    };

    void setStatus(const UpdateStatus& status);
    void finish(std::uint64_t id, const UpdateStatus& result);

    Config config_;
    QString currentVersion_;
    UpdateStatus status_;
    std::uint64_t nextId_ = 0;
    std::list<Check> checks_;
};

}  // namespace vesperly
