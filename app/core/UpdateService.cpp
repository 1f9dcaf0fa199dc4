#include "core/UpdateService.h"

#include <algorithm>

#include "ProjectVersion.h"
#include "core/LatestVersionFetch.h"
#include "core/VendorSite.h"
#include "core/VersionComparison.h"
#include "shared/Error.h"

namespace vesperly {

namespace {

UpdateStatus resultFor(const std::optional<QString>& remote, const QString& local) {
    if (!remote) return UpdateStatus::unreachable();
    if (compareVersions(*remote, local) > 0) return UpdateStatus::available(*remote);
    return UpdateStatus::upToDate();
}

}  // namespace

UpdateService::Config UpdateService::Config::fromBuild() {
    return Config{vendorPage(QStringLiteral("/version")), vendorPage(QStringLiteral("/download")),
                  QStringLiteral(VESPERLY_VERSION)};
}

UpdateService::UpdateService(QObject* parent) : UpdateService(Config::fromBuild(), parent) {}

UpdateService::UpdateService(Config config, QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      currentVersion_(config_.currentVersion.isEmpty() ? QStringLiteral("?") : config_.currentVersion) {}

UpdateService::~UpdateService() {
    // Stops and joins without a last status change: nobody should hear from an
    // object that is going away.
    for (Check& running : checks_) running.thread.request_stop();
    checks_.clear();
}

void UpdateService::check() {
    setStatus(UpdateStatus::checking());
    const std::uint64_t id = nextId_++;
    Check& entry = checks_.emplace_back(Check{id, {}});
    entry.thread = std::jthread([this, id, url = config_.versionURL, timeout = config_.timeout,
                                 local = currentVersion_](std::stop_token stop) {
        UpdateStatus result;
        try {
            result = resultFor(fetchLatestVersion(url, timeout, stop), local);
        } catch (const tessarine::CancellationError&) {
            return;
        } catch (...) {
            result = UpdateStatus::unreachable();
        }
        // The job runs on the GUI thread, and only while the service exists: the
        // destructor joins this thread, and a destroyed object's queued jobs are dropped.
        QMetaObject::invokeMethod(
            this,
            [this, id, result, stop] {
                if (!stop.stop_requested()) finish(id, result);
            },
            Qt::QueuedConnection);
    });
}

void UpdateService::cancel() {
    for (Check& running : checks_) running.thread.request_stop();
    checks_.clear();  // joins; a stopped fetch returns promptly
    if (status_.kind() == UpdateStatus::Kind::checking) setStatus(UpdateStatus::unknown());
}

void UpdateService::finish(std::uint64_t id, const UpdateStatus& result) {
    const auto done = std::find_if(checks_.begin(), checks_.end(), [id](const Check& c) { return c.id == id; });
    if (done == checks_.end()) return;
    checks_.erase(done);  // the thread has posted its last job and is ending
    setStatus(result);
}

void UpdateService::setStatus(const UpdateStatus& status) {
    status_ = status;
    emit statusChanged();
}

}  // namespace vesperly
