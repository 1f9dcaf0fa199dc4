#pragma once

#include <QObject>

namespace vesperly {

class AppState;

/// Application-level actions the onboarding and settings windows call from QML.
///
/// Thread-safety: GUI thread only.
class AppServices : public QObject {
    Q_OBJECT

public:
    /// `state` must outlive the services.
    explicit AppServices(AppState& state, QObject* parent = nullptr);

    /// Opens the desktop's sound settings, where the microphone is chosen and
    /// allowed; logs an error when this desktop has no such program.
    Q_INVOKABLE void openSoundSettings();
    /// Opens the shipped help page about allowing synthetic input in the
    /// default browser; logs an error when the page is not installed.
    Q_INVOKABLE void openAccessibilityHelp();
    /// Opens the application log in the desktop's default viewer.
    Q_INVOKABLE void openLogFile();
    /// Opens the vendor's contact page in the default browser.
    Q_INVOKABLE void openContactPage();
    /// Switches launching at login and reads the real state back into the
    /// controller's launchAtLogin.
    Q_INVOKABLE void setLaunchAtLogin(bool enabled);

private:
    AppState& state_;
};

}  // namespace vesperly
