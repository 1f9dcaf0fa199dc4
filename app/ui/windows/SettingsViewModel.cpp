/*
 * Backs the settings window with three sources: the AppState it is given, an UpdateService it
 * owns, and the stored settings. Setters pass values to the controller, and its change signals are
 * forwarded so that bindings read them back. Update checks depend on two flags, whether the window
 * is visible and whether checks are allowed, and both constructors install a service, so updates_
 * is used without a null test.
 */
#include "SettingsViewModel.h"

#include <QSettings>
#include <algorithm>

#include "UpdatePresentation.h"
#include "core/AppState.h"

namespace vesperly {

SettingsViewModel::SettingsViewModel(QObject* parent) : SettingsViewModel(UpdateService::Config::fromBuild(), parent) {}

SettingsViewModel::SettingsViewModel(UpdateService::Config updates, QObject* parent) : QObject(parent) {
    // A missing entry reads as true, so checks are on until the user switches them off.
    checkForUpdates_ = QSettings(AppState::kSettingsName, AppState::kSettingsName).value(kCheckForUpdatesKey, true).toBool();
    adopt(std::make_unique<UpdateService>(std::move(updates)));
}

// Members are destroyed after this body. A status change emitted by the service as it goes would
// otherwise reach a partly destroyed object.
SettingsViewModel::~SettingsViewModel() { disconnect(updates_.get(), nullptr, this, nullptr); }

QObject* SettingsViewModel::appState() const { return appState_.data(); }

void SettingsViewModel::setAppState(QObject* object) {
    // An object of another type becomes null here, which detaches the current controller and still
    // notifies the views.
    AppState* const state = qobject_cast<AppState*>(object);
    if (state == appState_) return;
    if (appState_) disconnect(appState_, nullptr, this, nullptr);
    appState_ = state;
    if (state) {
        connect(state, &AppState::keyChanged, this, &SettingsViewModel::dictationChanged);
        connect(state, &AppState::dictationSettingsChanged, this, &SettingsViewModel::dictationChanged);
        connect(state, &AppState::micGrantedChanged, this, &SettingsViewModel::microphoneChanged);
    }
    emit appStateChanged();
    emit dictationChanged();
    emit microphoneChanged();
}

QString SettingsViewModel::microphoneSubtitle() const {
    const QString required = QStringLiteral("Required for recording your voice.");
    if (!appState_) return required;
    const MicrophoneStatus& microphone = appState_->microphone();
    if (microphone.isAuthorized()) return required + QStringLiteral(" Input: \u201C%1\u201D.").arg(microphone.inputName());
    const QString problem = microphone.problem();
    // The problem text comes without its period, which is added here. An empty problem leaves just
    // the general sentence.
    return problem.isEmpty() ? required : required + u' ' + problem + u'.';
}

void SettingsViewModel::setUpdateConfig(UpdateService::Config updates) {
    adopt(std::make_unique<UpdateService>(std::move(updates)));
    // Swapping the service emits nothing by itself, yet the version, status and download URL may
    // all differ now. No check is requested here, even when the window is visible.
    emit versionChanged();
}

void SettingsViewModel::adopt(std::unique_ptr<UpdateService> updates) {
    // Disconnected first, so that a signal from the old service's teardown is not forwarded as
    // news about the new one.
    if (updates_) disconnect(updates_.get(), nullptr, this, nullptr);
    updates_ = std::move(updates);  // the old service, if any, stops its checks as it goes
    connect(updates_.get(), &UpdateService::statusChanged, this, &SettingsViewModel::versionChanged);
}

QString SettingsViewModel::versionSubtitle() const {
    return vesperly::versionSubtitle(updates_->currentVersion(), updates_->status());
}

SettingsViewModel::Control SettingsViewModel::versionControlValue() const {
    // With checks switched off the button disappears, but a running check keeps its indicator and
    // an update already found keeps its download button.
    if (!checkForUpdates_ && updates_->status().kind() != UpdateStatus::Kind::checking &&
        updates_->status().kind() != UpdateStatus::Kind::available)
        return NoControl;
    switch (versionControl(updates_->status())) {
        case VersionControl::checkButton: return CheckButton;
        case VersionControl::progressIndicator: return ProgressIndicator;
        case VersionControl::downloadButton: return DownloadButton;
    }
    return CheckButton;
}

void SettingsViewModel::setDevModeEnabled(bool enabled) {
    {
        // Written even when no controller is set. The scope ends the QSettings object, after its
        // sync, before the controller is told.
        QSettings settings(AppState::kSettingsName, AppState::kSettingsName);
        settings.setValue(AppState::kDevModeKey, enabled);
        settings.sync();
    }
    if (appState_) appState_->setDevModeEnabled(enabled);
}

void SettingsViewModel::setLaunchAtLogin(bool enabled) {
    if (appState_) appState_->applyLaunchAtLogin(enabled);
}

void SettingsViewModel::checkNow() {
    if (checkForUpdates_) updates_->check();
}

void SettingsViewModel::setCheckForUpdates(bool enabled) {
    if (enabled == checkForUpdates_) return;
    // Updated before the calls below, since versionControlValue() reads it when a signal makes the
    // views ask again.
    checkForUpdates_ = enabled;
    {
        QSettings settings(AppState::kSettingsName, AppState::kSettingsName);
        settings.setValue(kCheckForUpdatesKey, enabled);
        settings.sync();
    }
    emit checkForUpdatesChanged();
    if (!enabled) {
        updates_->cancel();
    } else if (viewVisible_) {
        updates_->check();
    }
    // The row's control depends on the switch as well as on the service's status, so it must be
    // refreshed even if that status did not change.
    emit versionChanged();
}

// The cases run from most to least urgent: picking a key hides a key problem, and a problem hides
// the usage hint.
QString SettingsViewModel::pushToTalkSubtitle() const {
    if (!appState_) return {};
    if (appState_->pickingKey()) return QStringLiteral("Press the key or combination to use. Esc cancels.");
    if (const QString problem = appState_->keyProblem(); !problem.isEmpty())
        return problem + QStringLiteral(". Vesperly keeps trying; or choose another key.");
    const bool hold = appState_->recordingMode() == RecordingMode::hold;
    if (appState_->keyIsDefault() && hold)
        return QStringLiteral("Hold the key below Esc anywhere to record. Release to paste.");
    // Within this line the default key occurs only in toggle mode, giving "Press the key below Esc
    // anywhere to record, press it again to paste."
    const QString key = appState_->keyIsDefault() ? QStringLiteral("the key below Esc") : appState_->keyName();
    return hold ? QStringLiteral("Hold %1 anywhere to record. Release to paste.").arg(key)
                : QStringLiteral("Press %1 anywhere to record, press it again to paste.").arg(key);
}

int SettingsViewModel::insertionMode() const {
    return appState_ ? static_cast<int>(appState_->insertionMode()) : 0;
}

void SettingsViewModel::setInsertionMode(int index) {
    // The upper bound is the last enumerator, so a mode added after shiftInsert needs this test
    // changed. It also rejects -1, a Qt combo box's index for no selection.
    if (!appState_ || index < 0 || index > static_cast<int>(InsertionMode::shiftInsert)) return;
    appState_->setInsertionMode(static_cast<InsertionMode>(index));
}

int SettingsViewModel::recordingMode() const {
    return appState_ ? static_cast<int>(appState_->recordingMode()) : 0;
}

void SettingsViewModel::setRecordingMode(int index) {
    // As for the insertion mode, the bound names the last enumerator and must follow any addition
    // to the enum.
    if (!appState_ || index < 0 || index > static_cast<int>(RecordingMode::toggle)) return;
    appState_->setRecordingMode(static_cast<RecordingMode>(index));
}

int SettingsViewModel::maxRecordingMinutes() const {
    // Rounds to the nearest minute: 89 seconds give 119 / 60 = 1, and 90 give 120 / 60 = 2. Ten
    // seconds would give 0, which is raised to 1.
    return appState_ ? std::max(1, (appState_->maxRecordingSeconds() + 30) / 60) : 5;
}

void SettingsViewModel::setMaxRecordingMinutes(int minutes) {
    // Zero and negative minutes become one minute, so the controller is handed at least 60
    // seconds.
    if (appState_) appState_->setMaxRecordingSeconds(std::max(1, minutes) * 60);
}

void SettingsViewModel::setViewVisible(bool visible) {
    if (visible == viewVisible_) return;
    viewVisible_ = visible;
    if (!visible) {
        updates_->cancel();
    } else {
        // Goes through checkNow() rather than the service, so that showing the window requests
        // nothing while checks are switched off.
        checkNow();
    }
}

}  // namespace vesperly
