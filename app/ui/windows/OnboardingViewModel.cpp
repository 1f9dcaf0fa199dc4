#include "OnboardingViewModel.h"

#include <algorithm>

#include "core/AppState.h"

namespace vesperly {

namespace {

OnboardingStep stepAt(int index) {
    return static_cast<OnboardingStep>(std::clamp(index, 0, kOnboardingStepCount - 1));
}

}  // namespace

OnboardingViewModel::OnboardingViewModel(QObject* parent) : QObject(parent) {}

QObject* OnboardingViewModel::appState() const { return appState_.data(); }

void OnboardingViewModel::setAppState(QObject* object) {
    AppState* const state = qobject_cast<AppState*>(object);
    if (state == appState_) return;
    if (appState_) disconnect(appState_, nullptr, this, nullptr);
    appState_ = state;
    if (state) {
        connect(state, &AppState::modelStatusChanged, this, &OnboardingViewModel::onModelStatusChanged);
        connect(state, &AppState::micGrantedChanged, this, &OnboardingViewModel::syncStep);
        connect(state, &AppState::accessibilityGrantedChanged, this, &OnboardingViewModel::syncStep);
    }
    emit appStateChanged();
    emit progressChanged();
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

QString OnboardingViewModel::failureMessage() const { return failed() ? appState_->modelStatus().message() : QString(); }

QString OnboardingViewModel::titleOf(int stepIndex) const { return stepTitle(stepAt(stepIndex)); }

QString OnboardingViewModel::subtitleOf(int stepIndex) const { return stepSubtitle(stepAt(stepIndex)); }

void OnboardingViewModel::syncStep() {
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

void OnboardingViewModel::onModelStatusChanged() {
    emit progressChanged();
    syncStep();
}

}  // namespace vesperly
