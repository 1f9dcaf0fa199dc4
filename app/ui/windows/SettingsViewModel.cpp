#include "SettingsViewModel.h"

#include <QSettings>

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
    appState_ = state;
    emit appStateChanged();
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
