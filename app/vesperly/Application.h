#pragma once

#include <QObject>
#include <QQmlEngine>
#include <chrono>
#include <memory>

#include "core/AppCollaborators.h"
#include "core/AppState.h"
#include "ui/AppServices.h"
#include "ui/RecordingPanelController.h"
#include "ui/SceneManager.h"
#include "ui/TrayIcon.h"
#include "ui/TrayMenuModel.h"

namespace vesperly {

/// The running application: the one dictation controller, the tray icon with
/// its menu, the recording panel and the onboarding and settings windows.
///
/// Start-up: the controller is made with the application; start() shows the
/// tray icon and, on the first turn of the event loop, runs the start-up step
/// once: the recording panel is made, the model load is started and, once the
/// microphone's first answer is in (at most kMicrophoneWait later), the
/// onboarding window is opened when something is missing.
///
/// Thread-safety: GUI thread only.
class Application : public QObject {
    Q_OBJECT

public:
    /// The longest start-up waits for the microphone's first answer.
    static constexpr std::chrono::milliseconds kMicrophoneWait{3000};

    explicit Application(AppCollaborators collaborators, QObject* parent = nullptr);
    ~Application() override;

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    /// Shows the tray icon (or logs that the desktop has no tray) and schedules
    /// the start-up step.
    void start();

    /// A later launch asked for this instance: opens the onboarding window when
    /// something is still missing, the settings window otherwise (the only way
    /// to reach the settings on a desktop without a tray).
    void activate();

    /// Opens the settings window and gives keyboard focus to the application's
    /// first visible window that can take it.
    void openSettings();

    AppState& state() noexcept { return *state_; }
    SceneManager& scenes() noexcept { return scenes_; }
    TrayIcon& tray() noexcept { return tray_; }

private:
    void startUp();
    /// Opens the onboarding window when the model or a permission is missing.
    /// Returns whether it did.
    bool updateGatingWindow();

    std::unique_ptr<AppState> state_;
    QQmlEngine engine_;
    AppServices services_;
    SceneManager scenes_;
    TrayMenuModel menuModel_;
    TrayIcon tray_;
    std::unique_ptr<RecordingPanelController> panel_;
};

}  // namespace vesperly
