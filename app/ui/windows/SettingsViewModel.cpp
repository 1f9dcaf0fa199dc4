#include "SettingsViewModel.h"

#include <QSettings>
#include <algorithm>

#include "UpdatePresentation.h"
#include "core/AppState.h"

namespace vesperly {

SettingsViewModel::SettingsViewModel(QObject* parent) : SettingsViewModel(UpdateService::Config::fromBuild(), parent) {}

SettingsViewModel::SettingsViewModel(UpdateService::Config updates, QObject* parent) : QObject(parent) {
    adopt(std::make_unique<UpdateService>(std::move(updates)));
}

SettingsViewModel::~SettingsViewModel() { disconnect(updates_.get(), nullptr, this, nullptr); }

QObject* SettingsViewModel::appState() const { return appState_.data(); }

void SettingsViewModel::setAppState(QObject* object) {
    AppState* const state = qobject_cast<AppState*>(object);
    if (state == appState_) return;
    if (appState_) disconnect(appState_, nullptr, this, nullptr);
    appState_ = state;
    if (state) {
        connect(state, &AppState::keyChanged, this, &SettingsViewModel::dictationChanged);
        connect(state, &AppState::dictationSettingsChanged, this, &SettingsViewModel::dictationChanged);
    }
    emit appStateChanged();
    emit dictationChanged();
}

void SettingsViewModel::setUpdateConfig(UpdateService::Config updates) {
    adopt(std::make_unique<UpdateService>(std::move(updates)));
    emit versionChanged();
}

void SettingsViewModel::adopt(std::unique_ptr<UpdateService> updates) {
    if (updates_) disconnect(updates_.get(), nullptr, this, nullptr);
    updates_ = std::move(updates);  // the old service, if any, stops its checks as it goes
    connect(updates_.get(), &UpdateService::statusChanged, this, &SettingsViewModel::versionChanged);
}

QString SettingsViewModel::versionSubtitle() const {
    return vesperly::versionSubtitle(updates_->currentVersion(), updates_->status());
}

SettingsViewModel::Control SettingsViewModel::versionControlValue() const {
    switch (versionControl(updates_->status())) {
        case VersionControl::checkButton: return CheckButton;
        case VersionControl::progressIndicator: return ProgressIndicator;
        case VersionControl::downloadButton: return DownloadButton;
    }
    return CheckButton;
}

void SettingsViewModel::setDevModeEnabled(bool enabled) {
    {
        QSettings settings(AppState::kSettingsName, AppState::kSettingsName);
        settings.setValue(AppState::kDevModeKey, enabled);
        settings.sync();
    }
    if (appState_) appState_->setDevModeEnabled(enabled);
}

void SettingsViewModel::setLaunchAtLogin(bool enabled) {
    if (appState_) appState_->applyLaunchAtLogin(enabled);
}

void SettingsViewModel::checkForUpdates() { updates_->check(); }

QString SettingsViewModel::pushToTalkSubtitle() const {
    if (!appState_) return {};
    if (appState_->pickingKey()) return QStringLiteral("Press the key or combination to use. Esc cancels.");
    if (const QString problem = appState_->keyProblem(); !problem.isEmpty())
        return problem + QStringLiteral(". Vesperly keeps trying; or choose another key.");
    const bool hold = appState_->recordingMode() == RecordingMode::hold;
    if (appState_->keyIsDefault() && hold)
        return QStringLiteral("Hold the key below Esc anywhere to record. Release to paste.");
    const QString key = appState_->keyIsDefault() ? QStringLiteral("the key below Esc") : appState_->keyName();
    return hold ? QStringLiteral("Hold %1 anywhere to record. Release to paste.").arg(key)
                : QStringLiteral("Press %1 anywhere to record, press it again to paste.").arg(key);
}

int SettingsViewModel::insertionMode() const {
    return appState_ ? static_cast<int>(appState_->insertionMode()) : 0;
}

void SettingsViewModel::setInsertionMode(int index) {
    if (!appState_ || index < 0 || index > static_cast<int>(InsertionMode::shiftInsert)) return;
    appState_->setInsertionMode(static_cast<InsertionMode>(index));
}

int SettingsViewModel::recordingMode() const {
    return appState_ ? static_cast<int>(appState_->recordingMode()) : 0;
}

void SettingsViewModel::setRecordingMode(int index) {
    if (!appState_ || index < 0 || index > static_cast<int>(RecordingMode::toggle)) return;
    appState_->setRecordingMode(static_cast<RecordingMode>(index));
}

int SettingsViewModel::maxRecordingMinutes() const {
    return appState_ ? std::max(1, (appState_->maxRecordingSeconds() + 30) / 60) : 5;
}

void SettingsViewModel::setMaxRecordingMinutes(int minutes) {
    if (appState_) appState_->setMaxRecordingSeconds(std::max(1, minutes) * 60);
}

void SettingsViewModel::setViewVisible(bool visible) {
    if (visible == viewVisible_) return;
    viewVisible_ = visible;
    if (visible) {
        updates_->check();
    } else {
        updates_->cancel();
    }
}

}  // namespace vesperly
