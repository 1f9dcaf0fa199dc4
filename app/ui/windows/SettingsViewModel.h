#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <memory>

#include "core/UpdateService.h"

namespace vesperly {

class AppState;

/// The settings window's logic: the switches that write through to the
/// controller (and, for Dev mode, to the stored setting), the Microphone row's
/// subtitle, and the Version row, which follows an update check the window owns,
/// started each time the window is shown and stopped when it is hidden, as long
/// as the user lets it: with "Check for updates" off, nothing is requested at all.
///
/// Thread-safety: GUI thread only.
class SettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(QString versionSubtitle READ versionSubtitle NOTIFY versionChanged)
    Q_PROPERTY(Control versionControl READ versionControlValue NOTIFY versionChanged)
    Q_PROPERTY(QUrl downloadURL READ downloadURL NOTIFY versionChanged)
    Q_PROPERTY(QString pushToTalkSubtitle READ pushToTalkSubtitle NOTIFY dictationChanged)
    Q_PROPERTY(int insertionMode READ insertionMode WRITE setInsertionMode NOTIFY dictationChanged)
    Q_PROPERTY(int recordingMode READ recordingMode WRITE setRecordingMode NOTIFY dictationChanged)
    Q_PROPERTY(int maxRecordingMinutes READ maxRecordingMinutes WRITE setMaxRecordingMinutes NOTIFY dictationChanged)
    Q_PROPERTY(bool checkForUpdates READ checkForUpdates WRITE setCheckForUpdates NOTIFY checkForUpdatesChanged)
    Q_PROPERTY(QString microphoneSubtitle READ microphoneSubtitle NOTIFY microphoneChanged)

public:
    /// Mirrors VersionControl for QML, whose enumerators start with a capital.
    enum Control { CheckButton, ProgressIndicator, DownloadButton, NoControl };
    Q_ENUM(Control)

    /// The stored setting behind the "Check for updates" switch (bool, default true).
    static inline const QString kCheckForUpdatesKey = QStringLiteral("checkForUpdates");

    /// Checks for updates against the build's vendor web site.
    explicit SettingsViewModel(QObject* parent = nullptr);
    /// Checks for updates as `updates` says (another server, another version).
    explicit SettingsViewModel(UpdateService::Config updates, QObject* parent = nullptr);
    ~SettingsViewModel() override;

    /// The controller shown and changed; an object of any other type is ignored.
    QObject* appState() const;
    void setAppState(QObject* appState);

    const UpdateService& updates() const noexcept { return *updates_; }
    /// Replaces the update checker (a running check is stopped), e.g. to point a
    /// preview at a local server.
    void setUpdateConfig(UpdateService::Config updates);

    QString versionSubtitle() const;
    /// NoControl while update checks are switched off (and none is running).
    Control versionControlValue() const;
    QUrl downloadURL() const { return updates_->downloadURL(); }

    /// Stores the switch's value under "devModeEnabled" (read back by the
    /// controller at the next start), then sets the controller's property.
    Q_INVOKABLE void setDevModeEnabled(bool enabled);

    /// Asks the system to add or remove the login entry; the controller's
    /// launchAtLogin then holds the state read back, whatever was asked.
    Q_INVOKABLE void setLaunchAtLogin(bool enabled);

    /// Starts a new update check, unless update checks are switched off.
    Q_INVOKABLE void checkNow();

    /// Whether the window may ask the vendor's site for a newer version (the
    /// stored setting, read at construction).
    bool checkForUpdates() const noexcept { return checkForUpdates_; }
    /// Stores the switch's value. Switching on checks at once while the window
    /// is shown; switching off stops a running check.
    void setCheckForUpdates(bool enabled);

    /// "Required for recording your voice." and which input records, or why
    /// none can.
    QString microphoneSubtitle() const;

    /// The Push-to-talk row's caption: how to use the key, the key being
    /// picked, or why the key does not work.
    QString pushToTalkSubtitle() const;
    /// The insertion mode as the combo box's index: paste, type, Shift+Insert.
    int insertionMode() const;
    void setInsertionMode(int index);
    /// 0 hold, 1 toggle.
    int recordingMode() const;
    void setRecordingMode(int index);
    /// The maximum recording length in whole minutes (at least 1).
    int maxRecordingMinutes() const;
    void setMaxRecordingMinutes(int minutes);


    /// Tells the model whether the window is on screen: becoming visible starts
    /// an update check, going away stops it. Repeating the same value does nothing.
    Q_INVOKABLE void setViewVisible(bool visible);

signals:
    void appStateChanged();
    void versionChanged();
    /// The key, its state or a dictation setting changed.
    void dictationChanged();
    void checkForUpdatesChanged();
    void microphoneChanged();

private:
    void adopt(std::unique_ptr<UpdateService> updates);

    QPointer<AppState> appState_;
    std::unique_ptr<UpdateService> updates_;
    bool viewVisible_ = false;
    bool checkForUpdates_ = true;
};

}  // namespace vesperly
