#include "Application.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <memory>

#include "ui/WindowActivation.h"

namespace vesperly {

Application::Application(AppCollaborators collaborators, QObject* parent)
    : QObject(parent),
      state_(std::make_unique<AppState>(std::move(collaborators))),
      services_(*state_),
      scenes_(engine_, *state_, services_),
      menuModel_(*state_),
      tray_(menuModel_) {
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    connect(&tray_, &TrayIcon::settingsRequested, this, &Application::openSettings);
    connect(&tray_, &TrayIcon::quitRequested, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    // Opening the menu retries nothing that is running or done; it only starts
    // a load that was reset for a retry. It does not open the onboarding window:
    // raising a window would close the menu before Quit could be chosen.
    connect(&tray_, &TrayIcon::menuAboutToShow, state_.get(), &AppState::loadModelIfNeeded);
}

Application::~Application() = default;

void Application::start() {
    tray_.show();
    QTimer::singleShot(0, this, &Application::startUp);
}

void Application::startUp() {
    if (!panel_) panel_ = std::make_unique<RecordingPanelController>(*state_, engine_);
    state_->loadModelIfNeeded();
    if (state_->microphoneKnown()) {
        updateGatingWindow();
        return;
    }
    // The microphone's first answer is on its way (the audio server answers in
    // milliseconds, or counts as not answering after 2 s): the decision waits
    // for it rather than open onboarding for a microphone nobody has asked about.
    auto waiting = std::make_shared<QMetaObject::Connection>();
    const auto decide = [this, waiting] {
        if (!*waiting) return;
        disconnect(*waiting);
        *waiting = {};
        updateGatingWindow();
    };
    *waiting = connect(state_.get(), &AppState::micGrantedChanged, this, [this, decide] {
        if (state_->microphoneKnown()) decide();
    });
    QTimer::singleShot(kMicrophoneWait, this, decide);
}

bool Application::updateGatingWindow() {
    if (!state_->isOnboardingNeeded()) return false;
    scenes_.open(QStringLiteral("onboarding"));
    return true;
}

void Application::activate() {
    if (!updateGatingWindow()) openSettings();
}

void Application::openSettings() {
    scenes_.open(QStringLiteral("settings"));
    // Once the window system has caught up, the first window in the list that
    // can take focus gets it, whichever window that is.
    QTimer::singleShot(0, this, [] { bringToFront(firstKeyCandidate(QGuiApplication::topLevelWindows())); });
}

}  // namespace vesperly
