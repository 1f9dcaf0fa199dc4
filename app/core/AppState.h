#pragma once

#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/AppCollaborators.h"
#include "core/DictationSettings.h"
#include "core/HotkeyController.h"
#include "core/MicrophoneStatus.h"
#include "core/ModelStatus.h"
#include "core/TranscriptionPhase.h"

namespace vesperly {

/// The application's dictation controller: runs the dictation cycle (idle ->
/// recording -> transcribing -> idle, or error), starts the one-time model
/// preparation, tracks the microphone and synthetic-input permissions, and
/// publishes everything the views show. Exactly one exists per process.
///
/// Every write of a published property emits its change signal, even when the
/// value is unchanged (observers rely on the permission poll's periodic notices).
///
/// Thread-safety: GUI thread only. Model preparation and each transcription run
/// on the controller's own worker threads and report back through queued jobs
/// that hold the controller weakly. The destructor asks running work to stop and
/// waits for it, so collaborators never outlive their users.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(vesperly::TranscriptionPhase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(vesperly::ModelStatus modelStatus READ modelStatus WRITE setModelStatus NOTIFY modelStatusChanged)
    Q_PROPERTY(double recordingElapsed READ recordingElapsed NOTIFY recordingElapsedChanged)
    Q_PROPERTY(bool micGranted READ micGranted NOTIFY micGrantedChanged)
    Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY accessibilityGrantedChanged)
    Q_PROPERTY(int lastTranscriptLength READ lastTranscriptLength NOTIFY lastTranscriptLengthChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool devModeEnabled READ devModeEnabled WRITE setDevModeEnabled NOTIFY devModeEnabledChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)
    Q_PROPERTY(vesperly::Dictation::InsertionMode insertionMode READ insertionMode WRITE setInsertionMode NOTIFY dictationSettingsChanged)
    Q_PROPERTY(bool restoreClipboard READ restoreClipboard WRITE setRestoreClipboard NOTIFY dictationSettingsChanged)
    Q_PROPERTY(QStringList terminalClasses READ terminalClasses WRITE setTerminalClasses NOTIFY dictationSettingsChanged)
    Q_PROPERTY(bool spaceBetweenDictations READ spaceBetweenDictations WRITE setSpaceBetweenDictations NOTIFY dictationSettingsChanged)
    Q_PROPERTY(vesperly::Dictation::RecordingMode recordingMode READ recordingMode WRITE setRecordingMode NOTIFY dictationSettingsChanged)
    Q_PROPERTY(int maxRecordingSeconds READ maxRecordingSeconds WRITE setMaxRecordingSeconds NOTIFY dictationSettingsChanged)
    Q_PROPERTY(QString keyName READ keyName NOTIFY keyChanged)
    Q_PROPERTY(bool keyIsDefault READ keyIsDefault NOTIFY keyChanged)
    Q_PROPERTY(QString keyProblem READ keyProblem NOTIFY keyChanged)
    Q_PROPERTY(bool pickingKey READ pickingKey NOTIFY keyChanged)
    Q_PROPERTY(QString insertionProblem READ insertionProblem NOTIFY insertionProblemChanged)
    Q_PROPERTY(QString microphoneName READ microphoneName NOTIFY micGrantedChanged)
    Q_PROPERTY(QString microphoneProblem READ microphoneProblem NOTIFY micGrantedChanged)
    Q_PROPERTY(bool microphoneKnown READ microphoneKnown NOTIFY micGrantedChanged)
    Q_PROPERTY(bool installedModelOffered READ installedModelOffered NOTIFY installedModelOfferedChanged)
    Q_PROPERTY(QStringList sessionBackends READ sessionBackends NOTIFY sessionBackendsChanged)

public:
    /// Fewest samples worth transcribing: one second at 16 kHz.
    static constexpr std::size_t kMinimumSamples = 16000;
    static constexpr std::chrono::milliseconds kElapsedInterval{100};
    static constexpr std::chrono::milliseconds kPermissionPollInterval{1500};
    /// QSettings organisation and application, and the key of the dev-mode switch.
    static inline const QString kSettingsName = QStringLiteral("Vesperly");
    static inline const QString kDevModeKey = QStringLiteral("devModeEnabled");
    /// A dictation into the same window this soon after the previous one is
    /// its continuation and gets a space in between.
    static constexpr std::chrono::seconds kContinuationWindow{60};
    static inline const QString kNoSpeechNotice = QStringLiteral("No speech detected");

    /// Takes ownership of the collaborators (none may be null: throws
    /// std::invalid_argument), binds the push-to-talk keys, reads both permissions
    /// (nudging the synthetic-input registration when not trusted) and starts the
    /// permission poll. The model is not loaded until loadModelIfNeeded().
    explicit AppState(AppCollaborators collaborators, QObject* parent = nullptr);
    ~AppState() override;

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const TranscriptionPhase& phase() const noexcept { return phase_; }
    const ModelStatus& modelStatus() const noexcept { return modelStatus_; }
    /// Seconds since the current (or last) recording started.
    double recordingElapsed() const noexcept { return recordingElapsed_; }
    bool micGranted() const noexcept { return micGranted_; }
    bool accessibilityGranted() const noexcept { return accessibilityGranted_; }
    /// User-perceived characters of the last trimmed transcript.
    int lastTranscriptLength() const noexcept { return lastTranscriptLength_; }
    bool launchAtLogin() const noexcept { return launchAtLogin_; }
    bool devModeEnabled() const noexcept { return devModeEnabled_; }
    /// Latest microphone level, 0...1.
    float audioLevel() const noexcept { return audioLevel_; }
    /// What is known about the default input, updated with micGranted.
    const MicrophoneStatus& microphone() const noexcept { return microphone_; }
    /// The default input's description ("Built-in Audio Analog Stereo"), when known.
    const QString& microphoneName() const noexcept { return microphone_.inputName(); }
    /// Why recording cannot start ("No microphone found", "Audio server not
    /// running", ...); empty while the microphone is available or not known yet.
    QString microphoneProblem() const { return microphone_.problem(); }
    /// False until the first answer about the microphone has arrived.
    bool microphoneKnown() const noexcept { return microphone_.kind() != MicrophoneStatus::Kind::unknown; }
    /// The model preparation failed because the model hub could not be reached,
    /// no model set is in the cache, and the application was installed with one:
    /// useInstalledModel() can take it from there.
    bool installedModelOffered() const noexcept { return installedModelOffered_; }

    /// The user's dictation settings. Each setter stores the value (QSettings)
    /// and applies it from the next key press or insertion on.
    const DictationSettings& dictationSettings() const noexcept { return settings_; }
    InsertionMode insertionMode() const noexcept { return settings_.insertionMode; }
    bool restoreClipboard() const noexcept { return settings_.restoreClipboard; }
    const QStringList& terminalClasses() const noexcept { return settings_.terminalClasses; }
    bool spaceBetweenDictations() const noexcept { return settings_.spaceBetweenDictations; }
    RecordingMode recordingMode() const noexcept { return settings_.recordingMode; }
    int maxRecordingSeconds() const noexcept { return settings_.maxRecordingSeconds; }
    void setInsertionMode(InsertionMode mode);
    void setRestoreClipboard(bool restore);
    void setTerminalClasses(const QStringList& classes);
    void setSpaceBetweenDictations(bool enabled);
    void setRecordingMode(RecordingMode mode);
    /// Held to at least DictationSettings::kShortestMaxRecordingSeconds.
    void setMaxRecordingSeconds(int seconds);

    /// The push-to-talk combination as the user reads it ("`", "F8", "Ctrl+Alt+D").
    QString keyName() const;
    /// Whether the push-to-talk key is the key below Esc without modifiers.
    bool keyIsDefault() const;
    /// Why the push-to-talk key does not work; empty when it does.
    QString keyProblem() const;
    bool pickingKey() const noexcept { return pickingKey_; }
    /// How this session reaches keys, text input and the clipboard, one line
    /// each ("Shortcut: control command", …), as chosen at start.
    QStringList sessionBackends() const;
    /// Why the last transcript did not reach its window; empty after a
    /// successful insertion and when a new recording starts.
    const QString& insertionProblem() const noexcept { return insertionProblem_; }

    /// Written by the onboarding window to retry a failed load (notLoaded, then
    /// loadModelIfNeeded()).
    void setModelStatus(const ModelStatus& status);
    /// Sets the property only; the settings view stores the QSettings key itself.
    void setDevModeEnabled(bool enabled);
    void setLaunchAtLogin(bool enabled);

    /// Starts the model download and load unless the status is other than
    /// notLoaded (a running, finished or failed load is not restarted).
    Q_INVOKABLE void loadModelIfNeeded();
    /// Re-reads both permissions; runs every 1.5 s by itself.
    Q_INVOKABLE void refreshPermissions();
    /// Checks the microphone again; micGranted follows the answer, after which
    /// microphoneChecked() is emitted.
    Q_INVOKABLE void requestMicrophone();
    /// Shows the synthetic-input prompt, then re-reads the trust flag.
    Q_INVOKABLE void requestAccessibility();
    /// Makes the system list the application for synthetic input.
    Q_INVOKABLE void nudgeAccessibilityRegistration();
    /// Switches the login entry, then sets launchAtLogin to the state read back.
    Q_INVOKABLE void applyLaunchAtLogin(bool enabled);
    /// True when the model files are missing (checked on disk at every call) or
    /// a permission is missing.
    Q_INVOKABLE bool isOnboardingNeeded() const;
    /// After a failed preparation: copies the model set installed with the
    /// application into the model cache (status loading, "Copying the installed
    /// model…"), then prepares it as usual. Does nothing while a preparation runs
    /// or once the model is ready.
    Q_INVOKABLE void useInstalledModel();

    /// Lets the user choose the push-to-talk key (pickingKey meanwhile); the
    /// choice is stored and grabbed at once.
    Q_INVOKABLE void pickKey();
    Q_INVOKABLE void cancelKeyPick();
    /// Goes back to the key below Esc.
    Q_INVOKABLE void resetKey();
    /// Esc while recording or transcribing: the recording is dropped and
    /// nothing is pasted.
    Q_INVOKABLE void cancelRecording();

signals:
    void phaseChanged();
    void modelStatusChanged();
    void recordingElapsedChanged();
    void micGrantedChanged();
    void accessibilityGrantedChanged();
    /// The backends' lines changed (noticed at the permission poll and when a
    /// shortcut's state changes).
    void sessionBackendsChanged();
    void lastTranscriptLengthChanged();
    void launchAtLoginChanged();
    void devModeEnabledChanged();
    void audioLevelChanged();
    void dictationSettingsChanged();
    void keyChanged();
    void insertionProblemChanged();
    /// A short message for the user that needs no answer ("No speech detected",
    /// a failed insertion); the tray shows it for a moment.
    void noticePosted(const QString& text);
    void installedModelOfferedChanged();
    /// A requestMicrophone() has its answer; micGranted and microphone() hold it.
    void microphoneChecked();

private:
    void startRecording();
    void stopAndTranscribe();
    void startTranscriptionJob(tessarine::SampleBuffer samples, std::shared_ptr<TranscriptionSession> session);
    /// Stops feeding the recording's session, if any, and hands it back.
    std::shared_ptr<TranscriptionSession> takeSession();
    /// Ends the recording's session without a result; its background work is
    /// let go on a worker thread.
    void discardSession();
    void finishTranscription(const QString& trimmed, int length);
    void insert(const QString& trimmed);
    void insertionFinished(const InsertionOutcome& outcome);
    void maxRecordingReached();
    void changeSettings(const std::function<void(DictationSettings&)>& change);
    void setInsertionProblem(const QString& problem);
    void recordingFailed(const std::exception_ptr& failure);
    void startPreparation();
    void readMicrophone();

    void setPhase(const TranscriptionPhase& phase);
    void setRecordingElapsed(double seconds);
    void setMicrophone(const MicrophoneStatus& status);
    void setInstalledModelOffered(bool offered);
    void setAccessibilityGranted(bool granted);
    /// Emits sessionBackendsChanged when the lines differ from the last ones.
    void refreshBackends();
    void setLastTranscriptLength(int length);
    void setAudioLevel(float level);

    /// Runs `job(*this)` on a later turn of the GUI thread's event loop unless the
    /// controller is gone by then. Callable from any thread while the controller
    /// exists.
    template <typename Job>
    void post(Job job);

    AppCollaborators collaborators_;

    TranscriptionPhase phase_;
    ModelStatus modelStatus_;
    double recordingElapsed_ = 0;
    bool micGranted_ = false;
    bool accessibilityGranted_ = false;
    /// The backends' lines last published.
    QStringList backendLines_;
    int lastTranscriptLength_ = 0;
    bool launchAtLogin_ = false;
    bool devModeEnabled_ = false;
    float audioLevel_ = 0;
    DictationSettings settings_;
    bool pickingKey_ = false;
    QString insertionProblem_;

    /// The last text inserted, for the space before a continuation.
    struct LastInsertion {
        std::optional<quint64> window;
        std::chrono::steady_clock::time_point at;
        bool endedWithSpace = false;
    };
    std::optional<LastInsertion> lastInsertion_;
    /// Counts transcription jobs; a cancelled job's result is dropped.
    std::uint64_t jobGeneration_ = 0;
    MicrophoneStatus microphone_;
    /// The microphone error a press put on screen (empty when none).
    QString shownMicrophoneError_;
    bool installedModelOffered_ = false;

    std::unique_ptr<HotkeyController> hotkey_;
    std::unique_ptr<QTimer> elapsedTimer_;
    QTimer maxRecordingTimer_;
    std::optional<std::chrono::steady_clock::time_point> recordingStartedAt_;
    QTimer permissionTimer_;

    /// Recognises the running recording while it is made; null when the
    /// transcriber offers no session.
    std::shared_ptr<TranscriptionSession> session_;

    std::stop_source stopSource_;
    QThreadPool workers_;
};

template <typename Job>
void AppState::post(Job job) {
    QMetaObject::invokeMethod(
        this,
        [weak = QPointer<AppState>(this), job = std::move(job)]() mutable {
            if (weak) job(*weak);
        },
        Qt::QueuedConnection);
}

}  // namespace vesperly
