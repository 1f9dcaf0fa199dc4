/*
 * Follows an AppState and republishes its state as the properties the onboarding window binds to.
 * Signals from the controller either re-emit a change signal here or recompute the step; most
 * getters read the controller afresh, so only the step and the microphone check's progress and
 * result are stored. The controller is held by a QPointer, which becomes null when the object is
 * destroyed, so the functions test it first.
 */
#include "OnboardingViewModel.h"

#include <algorithm>

#include "core/AppState.h"

namespace vesperly {

namespace {

// Clamping keeps the cast within the named steps: -1 becomes download and 7 becomes done.
OnboardingStep stepAt(int index) {
    return static_cast<OnboardingStep>(std::clamp(index, 0, kOnboardingStepCount - 1));
}

}  // namespace

OnboardingViewModel::OnboardingViewModel(QObject* parent) : QObject(parent) {}

QObject* OnboardingViewModel::appState() const { return appState_.data(); }

void OnboardingViewModel::setAppState(QObject* object) {
    // The cast gives null for an object of another type, so passing one detaches the current
    // controller just as null does.
    AppState* const state = qobject_cast<AppState*>(object);
    // Setting the same controller again must stop here, or each signal would be connected twice
    // and the last check's result lost.
    if (state == appState_) return;
    if (appState_) disconnect(appState_, nullptr, this, nullptr);
    appState_ = state;
    if (state) {
        connect(state, &AppState::modelStatusChanged, this, &OnboardingViewModel::onModelStatusChanged);
        connect(state, &AppState::micGrantedChanged, this, &OnboardingViewModel::syncStep);
        connect(state, &AppState::micGrantedChanged, this, &OnboardingViewModel::microphoneChanged);
        connect(state, &AppState::microphoneChecked, this, &OnboardingViewModel::onMicrophoneChecked);
        connect(state, &AppState::installedModelOfferedChanged, this, &OnboardingViewModel::progressChanged);
        connect(state, &AppState::accessibilityGrantedChanged, this, &OnboardingViewModel::syncStep);
    }
    // The result and the running check belong to the previous controller. Its microphoneChecked
    // signal no longer arrives, so a checking_ left true would block every later check.
    checkResult_.clear();
    checking_ = false;
    emit appStateChanged();
    emit progressChanged();
    emit microphoneChanged();
    syncStep();
}

double OnboardingViewModel::progressValue() const {
    return appState_ ? vesperly::progressValue(appState_->modelStatus()) : 0.0;
}

QString OnboardingViewModel::progressLabel() const {
    return vesperly::progressLabel(appState_ ? appState_->modelStatus() : ModelStatus::notLoaded());
}

QString OnboardingViewModel::progressPercentage() const {
    return appState_ ? vesperly::progressPercentage(appState_->modelStatus()) : QString();
}

bool OnboardingViewModel::failed() const {
    return appState_ && appState_->modelStatus().kind() == ModelStatus::Kind::failed;
}

// A true failed() implies a controller, so the pointer needs no test of its own.
QString OnboardingViewModel::failureMessage() const { return failed() ? appState_->modelStatus().message() : QString(); }

bool OnboardingViewModel::installedModelOffered() const { return failed() && appState_->installedModelOffered(); }

QString OnboardingViewModel::microphoneText() const {
    return microphoneStepText(appState_ ? appState_->microphone() : MicrophoneStatus::unknown());
}

QString OnboardingViewModel::titleOf(int stepIndex) const { return stepTitle(stepAt(stepIndex)); }

QString OnboardingViewModel::subtitleOf(int stepIndex) const { return stepSubtitle(stepAt(stepIndex)); }

void OnboardingViewModel::syncStep() {
    // Without a controller the last step stays as it was.
    if (!appState_) return;
    const OnboardingStep wanted =
        nextStep(appState_->modelStatus(), appState_->micGranted(), appState_->accessibilityGranted());
    if (wanted == step_) return;
    step_ = wanted;
    emit stepChanged();
}

void OnboardingViewModel::tryAgain() {
    if (!appState_) return;
    appState_->setModelStatus(ModelStatus::notLoaded());
    appState_->loadModelIfNeeded();
}

void OnboardingViewModel::useInstalledModel() {
    if (appState_) appState_->useInstalledModel();
}

void OnboardingViewModel::checkMicrophone() {
    if (!appState_ || checking_) return;
    // Set before the request, so that an answer delivered during the call finds the flag set and
    // clears it. Set afterwards, it would stay true.
    checking_ = true;
    emit microphoneChanged();
    appState_->requestMicrophone();
}

void OnboardingViewModel::onMicrophoneChecked() {
    // Both fields change before the one signal, so views never see a finished check with the old
    // result.
    checking_ = false;
    checkResult_ = vesperly::microphoneCheckResult(appState_->microphone(), QTime::currentTime());
    emit microphoneChanged();
}

void OnboardingViewModel::onModelStatusChanged() {
    emit progressChanged();
    syncStep();
}

}  // namespace vesperly
