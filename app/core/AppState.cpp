/*
 * Runs the dictation cycle on the GUI thread: the key's start callback begins a recording, and its
 * stop callback or the length limit hands the samples to a worker, whose text returns as a posted
 * job and goes to the paster. The phase decides which calls act, so a late or repeated stop,
 * timeout or cancel falls through. Worker results cross to the GUI thread through post(), and a
 * generation number tells whether a transcription may still change anything. Model preparation
 * shares the worker pool and must have reached ready before a recording can start. The destructor
 * waits for the workers, because their jobs use this object and its collaborators directly.
 */
#include "core/AppState.h"

#include <QSettings>
#include <algorithm>
#include <stdexcept>

#include "core/AppError.h"
#include "core/Log.h"
#include "core/TextMetrics.h"
#include "shared/Error.h"
#include "store/HuggingFaceDownloadError.h"

namespace vesperly {

namespace {

using tessarine::DownloadUtils::DownloadProgress;

// Runs before the constructor touches a collaborator, so the code after it can dereference them
// without checks. The first null one, in the order below, names the exception, for example
// "AppState needs a recorder". `currentBackends` is not checked, because an empty function there
// is a valid choice.
void requireAll(const AppCollaborators& c) {
    const auto require = [](const void* collaborator, const char* name) {
        if (!collaborator) throw std::invalid_argument(std::string("AppState needs a ") + name);
    };
    require(c.recorder.get(), "recorder");
    require(c.transcriber.get(), "transcriber");
    require(c.paster.get(), "paster");
    require(c.permissions.get(), "permissions");
    require(c.loginItem.get(), "login item");
    require(c.shortcuts.get(), "shortcut facility");
    require(c.modelStore.get(), "model store");
}

/// The loading status shown for one progress report of the model preparation.
ModelStatus statusFor(const DownloadProgress& progress) {
    QString label;
    if (const auto* downloading = progress.phase.asDownloading()) {
        // A total below 1 leaves the count out, so "(0/0 files)" is not shown; with 3 of 7 files
        // done the label is "Downloading model… (3/7 files)".
        label = downloading->totalFiles < 1
                    ? QStringLiteral("Downloading model…")
                    : QStringLiteral("Downloading model… (") + QString::number(downloading->completedFiles) + u'/' +
                          QString::number(downloading->totalFiles) + QStringLiteral(" files)");
    } else if (const auto* compiling = progress.phase.asCompiling()) {
        // Nothing is compiled here: the phase is where each network is loaded.
        label = QStringLiteral("Loading ") + QString::fromStdString(compiling->modelName) + QStringLiteral("…");
    } else {
        label = QStringLiteral("Preparing download…");
    }
    return ModelStatus::loading(progress.fractionCompleted, label);
}

// The textual form is meant for the log and the description for the screen; for errors outside
// AppError both hold the same text.
struct ErrorTexts {
    QString textualForm;
    QString description;
};

/// How log lines and the user see an exception: the application's error kinds
/// have a textual form of their own; any other error is shown by its description.
ErrorTexts textsOf(const std::exception_ptr& failure) {
    // An exception_ptr gives no direct access to its object, so it is thrown again and sorted by
    // the catch clauses. `failure` must not be null, since rethrowing a null pointer is undefined.
    try {
        std::rethrow_exception(failure);
    } catch (const AppError& e) {
        return {e.textualForm(), QString::fromStdString(e.description())};
    } catch (...) {
        const QString description = QString::fromStdString(tessarine::describe(failure));
        return {description, description};
    }
}

/// Whether a failed preparation could not reach the model hub (as opposed to,
/// say, a full disk or a broken file): a transfer, an HTTP status or an answer
/// of the hub's that is not what it should be.
bool isHubProblem(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const tessarine::DownloadUtils::HuggingFaceDownloadError&) {
        return true;
    } catch (const tessarine::SystemError& e) {
        // A SystemError is judged by its domain alone. Other domains, and other exception types
        // below, give false, which keeps the installed model from being offered for a problem that
        // is not the hub's.
        return e.domain() == "libcurl" || e.domain() == "HTTP" || e.domain() == "JSON";
    } catch (...) {
        return false;
    }
}

const QString kMicrophoneRequired = QStringLiteral("Microphone permission required");

InsertionOptions insertionOptionsOf(const DictationSettings& settings) {
    return InsertionOptions{settings.insertionMode, settings.restoreClipboard, settings.terminalClasses};
}

/// Punctuation that belongs to the word before it: no space goes in front.
bool startsWithAttachingPunctuation(const QString& text) {
    // A transcript such as ", and then" therefore attaches to the earlier text, while one that
    // starts with an opening bracket still gets its space. The emptiness test must come first
    // because front() needs a character.
    static const QString attaching = QStringLiteral(".,;:!?)]}%…");
    return !text.isEmpty() && attaching.contains(text.front());
}

/// "5 minutes", "90 seconds", "1 minute", "1 second".
QString durationText(int seconds) {
    const auto counted = [](int n, const QString& unit) {
        return QStringLiteral("%1 %2%3").arg(n).arg(unit, n == 1 ? QString() : QStringLiteral("s"));
    };
    // Only whole minutes are shown as minutes: 300 gives "5 minutes", 150 gives "150 seconds". The
    // lower bound keeps 0, which also divides evenly by 60, from reading "0 minutes".
    if (seconds >= 60 && seconds % 60 == 0) return counted(seconds / 60, QStringLiteral("minute"));
    return counted(seconds, QStringLiteral("second"));
}

/// The error shown when a key press finds no usable microphone.
QString microphoneError(const MicrophoneStatus& status) {
    // The problem text is empty while nothing is known about the microphone yet, hence the
    // fallback. The result must not be empty, because setMicrophone() takes an empty
    // shownMicrophoneError_ to mean that no such error was shown.
    const QString problem = status.problem();
    return problem.isEmpty() ? kMicrophoneRequired : problem;
}

}  // namespace

AppState::AppState(AppCollaborators collaborators, QObject* parent)
    : QObject(parent), collaborators_(std::move(collaborators)) {
    requireAll(collaborators_);
    // The phase machine allows one preparation and one transcription at a time;
    // a thread each means neither ever waits behind the other.
    workers_.setMaxThreadCount(2);

    launchAtLogin_ = collaborators_.loginItem->isEnabled();
    devModeEnabled_ = QSettings(kSettingsName, kSettingsName).value(kDevModeKey, false).toBool();
    settings_ = DictationSettings::load();
    collaborators_.paster->setOptions(insertionOptionsOf(settings_));

    // The answer is applied by a posted job, so micGranted_ stays false until the event loop runs.
    readMicrophone();
    // A source that comes or goes shows at once rather than at the next poll.
    collaborators_.permissions->setOnMicrophoneChange([this] { readMicrophone(); });

    // Unlike the microphone, this flag is set at once, so the next line can already decide on it.
    setAccessibilityGranted(collaborators_.permissions->isAccessibilityTrusted());
    if (!accessibilityGranted_) collaborators_.permissions->nudgeAccessibilityRegistration();

    // The callbacks below hold the controller weakly and do nothing, or answer with a default,
    // once it is gone.
    const QPointer<AppState> weak(this);
    HotkeyController::Callbacks keys;
    keys.onStart = [weak] {
        if (weak) weak->startRecording();
    };
    keys.onStop = [weak] {
        if (weak) weak->stopAndTranscribe();
    };
    // The dev mode and recording mode are asked for through callbacks instead of being handed over
    // once, so a changed setting needs no new HotkeyController.
    keys.isDevMode = [weak] { return weak ? weak->devModeEnabled_ : false; };
    keys.onCancel = [weak] {
        if (weak) weak->cancelRecording();
    };
    keys.recordingMode = [weak] { return weak ? weak->settings_.recordingMode : RecordingMode::hold; };
    keys.isRecording = [weak] { return weak && weak->phase_.kind() == TranscriptionPhase::Kind::recording; };
    // The key controller is given the facility by reference. collaborators_ is declared before
    // hotkey_ and so destroyed after it, which keeps that reference valid for the controller's
    // whole life.
    hotkey_ = std::make_unique<HotkeyController>(*collaborators_.shortcuts, std::move(keys));
    // keyProblem() is worked out when asked, so keyChanged() is what makes the views read it again
    // after the facility's state has changed.
    collaborators_.shortcuts->setStateHandler([weak] {
        if (!weak) return;
        emit weak->keyChanged();
        weak->refreshBackends();
    });
    // The starting point for refreshBackends(), which signals only when the lines differ from
    // these.
    backendLines_ = sessionBackends();

    collaborators_.paster->setOutcomeHandler([weak](const InsertionOutcome& outcome) {
        if (weak) weak->insertionFinished(outcome);
    });

    maxRecordingTimer_.setSingleShot(true);
    connect(&maxRecordingTimer_, &QTimer::timeout, this, &AppState::maxRecordingReached);

    // Levels go through post(), so the recorder may report them from any thread. The failure
    // callback below calls recordingFailed() directly, which changes GUI state, so it has to
    // arrive on the GUI thread.
    collaborators_.recorder->setOnLevel([this](float level) {
        post([level](AppState& self) { self.setAudioLevel(level); });
    });
    collaborators_.recorder->setOnFailure([this](const std::exception_ptr& failure) { recordingFailed(failure); });

    permissionTimer_.setInterval(kPermissionPollInterval);
    connect(&permissionTimer_, &QTimer::timeout, this, [this] {
        post([](AppState& self) { self.refreshPermissions(); });
    });
    permissionTimer_.start();
}

// The order matters. The session is cancelled and stop is requested first, so that the wait is for
// work already told to end. The wait must finish before any member goes, as the jobs hold a plain
// `this` and raw collaborator pointers. Handlers are then removed by hand, because a QPointer to
// this object turns null only in the QObject destructor, when the members are already destroyed.
// Jobs posted during the wait are not run.
AppState::~AppState() {
    if (const std::shared_ptr<TranscriptionSession> session = takeSession()) session->cancel();
    stopSource_.request_stop();
    workers_.waitForDone();
    collaborators_.recorder->setOnLevel({});
    collaborators_.paster->setOutcomeHandler({});
    collaborators_.shortcuts->setStateHandler({});
    collaborators_.recorder->setOnFailure({});
    collaborators_.permissions->setOnMicrophoneChange({});
}

void AppState::startRecording() {
    Log::info(QStringLiteral("startRecording: phase=%1 modelStatus=%2 mic=%3")
                  .arg(phase_.toString(), modelStatus_.toString(),
                       micGranted_ ? QStringLiteral("true") : QStringLiteral("false")));
    // An error stays on screen until the user tries again: the next press starts
    // over from idle.
    if (phase_.kind() == TranscriptionPhase::Kind::error) setPhase(TranscriptionPhase::idle());
    // A press during a recording or a transcription ends here, so a second recording cannot start
    // over the first.
    if (phase_.kind() != TranscriptionPhase::Kind::idle) return;
    // This case is only logged and the phase stays idle. An error that was on screen has already
    // been cleared above.
    if (modelStatus_.kind() != ModelStatus::Kind::ready) {
        Log::error(QStringLiteral("startRecording blocked: model not ready"));
        return;
    }
    if (!micGranted_) {
        // Remembered so that setMicrophone() can recognise this error later and update or clear it
        // when the microphone's state changes.
        shownMicrophoneError_ = microphoneError(microphone_);
        setPhase(TranscriptionPhase::error(shownMicrophoneError_));
        return;
    }
    // Recognition starts on the samples as they come; the session is fed
    // before the first of them arrives.
    session_ = collaborators_.transcriber->startSession();
    // A null session means the transcriber offers none; the whole recording is then transcribed
    // after the stop. The handler holds its own reference to the session, which is why
    // takeSession() clears the handler too.
    if (session_) {
        collaborators_.recorder->setOnSamples(
            [session = session_](std::span<const float> samples) { session->append(samples); });
    }
    try {
        collaborators_.recorder->start();
    } catch (...) {
        // The sample handler is already installed at this point, so a failed start has to remove
        // it and cancel the session, or both would outlast the attempt.
        discardSession();
        const ErrorTexts texts = textsOf(std::current_exception());
        Log::error(QStringLiteral("Recording failed: ") + texts.textualForm);
        setPhase(TranscriptionPhase::error(QStringLiteral("Recording failed: ") + texts.description));
        return;
    }

    // Cleared only once the recorder runs, so a press that fails to start leaves the last
    // insertion problem visible.
    setInsertionProblem({});
    recordingStartedAt_ = std::chrono::steady_clock::now();
    setRecordingElapsed(0);
    // The timer's existence doubles as the sign that a recording is on: every way out of a
    // recording resets it, and the queued ticks below test it.
    elapsedTimer_ = std::make_unique<QTimer>();
    elapsedTimer_->setInterval(kElapsedInterval);
    connect(elapsedTimer_.get(), &QTimer::timeout, this, [this] {
        post([](AppState& self) {
            // A tick queued just before the recording stopped must not move the
            // elapsed time past the stop.
            if (!self.elapsedTimer_ || !self.recordingStartedAt_) return;
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - *self.recordingStartedAt_;
            self.setRecordingElapsed(elapsed.count());
        });
    });
    elapsedTimer_->start();
    // Whatever happens to the key's release, the microphone is not left on.
    maxRecordingTimer_.start(std::chrono::seconds(settings_.maxRecordingSeconds));
    // The phase changes last, so whoever reacts to phaseChanged finds the recorder running and the
    // elapsed time back at 0. The change also makes the cancel key active.
    setPhase(TranscriptionPhase::recording());
}

void AppState::recordingFailed(const std::exception_ptr& failure) {
    const ErrorTexts texts = textsOf(failure);
    Log::error(QStringLiteral("Recording failed: ") + texts.textualForm);
    // The recorder reports only for a recording that is still running, which
    // the recorder has now ended by itself.
    if (phase_.kind() != TranscriptionPhase::Kind::recording) return;
    elapsedTimer_.reset();
    discardSession();
    setPhase(TranscriptionPhase::error(QStringLiteral("Recording failed: ") + texts.description));
}

void AppState::stopAndTranscribe() {
    // The limit timer may already have ended the recording when the key's own stop arrives; that
    // second stop does nothing.
    if (phase_.kind() != TranscriptionPhase::Kind::recording) return;
    elapsedTimer_.reset();
    maxRecordingTimer_.stop();
    tessarine::SampleBuffer samples = collaborators_.recorder->stop();
    const std::size_t count = samples.size();
    Log::info(QStringLiteral("stopAndTranscribe: captured %1 samples").arg(count));
    // 16000 samples are transcribed, 15999 are dropped. A dropped recording leaves
    // lastTranscriptLength as it was and posts no notice.
    if (count >= kMinimumSamples) {
        setPhase(TranscriptionPhase::transcribing());
        startTranscriptionJob(std::move(samples), takeSession());
    } else {
        discardSession();
        Log::info(QStringLiteral("Audio too short (%1 samples) — ignoring silently").arg(count));
        setPhase(TranscriptionPhase::idle());
    }
}

void AppState::maxRecordingReached() {
    // A timeout that comes after the recording has ended finds another phase and is ignored.
    if (phase_.kind() != TranscriptionPhase::Kind::recording) return;
    Log::info(QStringLiteral("Recording reached its maximum length of %1 s — stopping").arg(settings_.maxRecordingSeconds));
    emit noticePosted(QStringLiteral("Recording stopped after %1").arg(durationText(settings_.maxRecordingSeconds)));
    stopAndTranscribe();
}

void AppState::cancelRecording() {
    switch (phase_.kind()) {
        case TranscriptionPhase::Kind::recording:
            elapsedTimer_.reset();
            maxRecordingTimer_.stop();
            // Called to end the capture; the samples it returns are thrown away.
            collaborators_.recorder->stop();
            discardSession();
            Log::info(QStringLiteral("Recording cancelled"));
            setPhase(TranscriptionPhase::idle());
            break;
        case TranscriptionPhase::Kind::transcribing:
            // The job runs on; its result is dropped when it arrives.
            ++jobGeneration_;
            Log::info(QStringLiteral("Transcription cancelled"));
            setPhase(TranscriptionPhase::idle());
            break;
        case TranscriptionPhase::Kind::idle:
        case TranscriptionPhase::Kind::error: break;
    }
}

// The feed is cut first, so no further samples go to a session that is being finished or
// cancelled. Moving out leaves session_ null, so a second call returns null and callers must be
// ready for that.
std::shared_ptr<TranscriptionSession> AppState::takeSession() {
    collaborators_.recorder->setOnSamples({});
    return std::move(session_);
}

void AppState::discardSession() {
    std::shared_ptr<TranscriptionSession> session = takeSession();
    if (!session) return;
    // Cancelling comes before letting go, so the work that the worker waits for has been told to
    // end. The local pointer is then moved into the job, leaving no reference whose release could
    // block this thread.
    session->cancel();
    // Letting go waits for the background work to notice, which the GUI
    // thread must not.
    workers_.start([session = std::move(session)]() mutable { session.reset(); });
}

void AppState::startTranscriptionJob(tessarine::SampleBuffer samples, std::shared_ptr<TranscriptionSession> session) {
    TranscriberInterface* transcriber = collaborators_.transcriber.get();
    // The job keeps the number it started with. If it is 7 and the user cancels, jobGeneration_
    // becomes 8, the result stamped 7 no longer matches and is dropped, and the next job gets 9.
    const std::uint64_t generation = ++jobGeneration_;
    workers_.start([this, transcriber, generation, samples = std::move(samples), session = std::move(session),
                    stop = stopSource_.get_token()]() mutable {
        TranscriptionResult result;
        try {
            // A session has already been fed during the recording but still receives the full
            // samples; without one, transcribe() does all the work here.
            result = session ? transcriber->finishSession(*session, samples, stop) : transcriber->transcribe(samples, stop);
            // Released on the worker, here and in the failure path, because letting go may wait
            // for background work and must not reach the GUI thread.
            session.reset();
        } catch (...) {
            session.reset();
            Log::error(QStringLiteral("Transcription failed: ") + textsOf(std::current_exception()).description);
            // A failed transcription returns to idle instead of showing an error phase; its reason
            // goes to the log.
            post([generation](AppState& self) {
                if (generation == self.jobGeneration_) self.setPhase(TranscriptionPhase::idle());
            });
            return;
        }
        if (!result.speechDetected) {
            post([generation](AppState& self) {
                if (generation != self.jobGeneration_) return;
                Log::info(kNoSpeechNotice);
                self.setLastTranscriptLength(0);
                self.setPhase(TranscriptionPhase::idle());
                emit self.noticePosted(kNoSpeechNotice);
            });
            return;
        }
        // Trimming and counting happen on the worker, so the posted job only has to store and
        // insert the result.
        QString trimmed = trimmedWhitespaceAndNewlines(result.text);
        const int length = userPerceivedLength(trimmed);
        post([generation, trimmed = std::move(trimmed), length](AppState& self) {
            if (generation == self.jobGeneration_) self.finishTranscription(trimmed, length);
        });
    });
}

void AppState::finishTranscription(const QString& trimmed, int length) {
    setLastTranscriptLength(length);
    // Back to idle before the insertion, which also releases the cancel key before any text is
    // sent to the window.
    setPhase(TranscriptionPhase::idle());
    // Speech may be detected and still give only whitespace, which is empty after trimming.
    // insert() relies on this check, since it reads the last character of its text.
    if (trimmed.isEmpty()) {
        Log::info(QStringLiteral("Empty transcript — nothing to paste"));
        return;
    }
    insert(trimmed);
}

void AppState::insert(const QString& trimmed) {
    const auto now = std::chrono::steady_clock::now();
    // Without a known window there is no continuation. "Hello" followed 10 s later by "world" in
    // the same window inserts " world"; after 60 s or more, or in another window, it inserts
    // "world".
    const std::optional<quint64> window = collaborators_.paster->focusedWindow();
    // A dictation that goes on where the previous one ended needs the space a
    // typist would put between the two.
    const bool continuation = settings_.spaceBetweenDictations && lastInsertion_ && window &&
                              lastInsertion_->window == window && now - lastInsertion_->at < kContinuationWindow &&
                              !lastInsertion_->endedWithSpace && !startsWithAttachingPunctuation(trimmed);
    const QString text = continuation ? QStringLiteral(" ") + trimmed : trimmed;
    // Stored before paste(), because insertionFinished() may clear the record and must find this
    // insertion there, not the previous one.
    lastInsertion_ = LastInsertion{window, now, text.back().isSpace()};
    collaborators_.paster->paste(text);
}

void AppState::insertionFinished(const InsertionOutcome& outcome) {
    if (outcome.inserted) {
        setInsertionProblem({});
        return;
    }
    // Nothing arrived, so the next dictation does not continue this one.
    lastInsertion_.reset();
    // A repeat of the same problem does not signal the property again, but the notice below is
    // posted for each failure.
    setInsertionProblem(outcome.problem);
    emit noticePosted(outcome.problem);
}

void AppState::loadModelIfNeeded() {
    if (modelStatus_.kind() != ModelStatus::Kind::notLoaded) return;
    setInstalledModelOffered(false);
    // Leaving notLoaded before the worker starts is what stops a second call from beginning
    // another preparation.
    setModelStatus(ModelStatus::loading(0, QStringLiteral("Preparing…")));
    startPreparation();
}

void AppState::startPreparation() {
    // Progress reports come from any thread while prepare() runs; they never
    // outlive it, and the destructor waits for it, so `this` stays valid here.
    tessarine::DownloadUtils::ProgressHandler progressHandler = [this](const DownloadProgress& progress) {
        // The label is built on the reporting thread; only the finished status travels to the GUI
        // thread.
        post([status = statusFor(progress)](AppState& self) {
            // Reports that trail the outcome must not hide it: a late report after
            // a failure would leave the status loading with no way to retry.
            if (self.modelStatus_.kind() == ModelStatus::Kind::loading) self.setModelStatus(status);
        });
    };
    TranscriberInterface* transcriber = collaborators_.transcriber.get();
    workers_.start([this, transcriber, progressHandler = std::move(progressHandler), stop = stopSource_.get_token()] {
        try {
            transcriber->prepare(progressHandler, stop);
        } catch (...) {
            // Both values are worked out inside the handler, because std::current_exception() no
            // longer gives this failure once the handler has been left.
            post([description = textsOf(std::current_exception()).description,
                  hubProblem = isHubProblem(std::current_exception())](AppState& self) {
                const ModelStoreInterface& store = *self.collaborators_.modelStore;
                // Set before the status, so a view that reacts to the failed status already finds
                // the right offer.
                self.setInstalledModelOffered(hubProblem && store.installedModelsDirectory().has_value() &&
                                              !store.modelsExist(store.defaultModelsDirectory()));
                self.setModelStatus(ModelStatus::failed(description));
            });
            return;
        }
        post([](AppState& self) { self.setModelStatus(ModelStatus::ready()); });
    });
}

void AppState::useInstalledModel() {
    const ModelStatus::Kind kind = modelStatus_.kind();
    // Both failed and notLoaded pass. The status becomes loading below before the copy starts, so
    // a second call during the copy returns here.
    if (kind == ModelStatus::Kind::loading || kind == ModelStatus::Kind::ready) return;
    const ModelStoreInterface* store = collaborators_.modelStore.get();
    const std::optional<std::filesystem::path> installed = store->installedModelsDirectory();
    if (!installed) return;
    setInstalledModelOffered(false);
    setModelStatus(ModelStatus::loading(0, QStringLiteral("Copying the installed model…")));
    workers_.start([this, store, from = *installed, stop = stopSource_.get_token()] {
        try {
            store->installModels(from, store->defaultModelsDirectory(), stop);
        } catch (...) {
            post([description = textsOf(std::current_exception()).description](AppState& self) {
                self.setModelStatus(ModelStatus::failed(description));
            });
            return;
        }
        // From here on the usual preparation, which finds the set complete.
        post([](AppState& self) {
            // setModelStatus() is public, so the status may have been changed while the files were
            // copied; preparation then does not start from here.
            if (self.modelStatus_.kind() != ModelStatus::Kind::loading) return;
            self.setModelStatus(ModelStatus::loading(0, QStringLiteral("Preparing…")));
            self.startPreparation();
        });
    });
}

void AppState::readMicrophone() {
    MicrophoneStatus status = collaborators_.permissions->microphoneStatus();
    // Posted even on the GUI thread, so setMicrophone() and its signals do not run inside the
    // permission object's own change callback.
    post([status = std::move(status)](AppState& self) { self.setMicrophone(status); });
}

void AppState::refreshPermissions() {
    readMicrophone();
    setAccessibilityGranted(collaborators_.permissions->isAccessibilityTrusted());
    refreshBackends();
}

void AppState::requestMicrophone() {
    const QPointer<AppState> weak(this);
    collaborators_.permissions->requestMic([weak](const MicrophoneStatus& status) {
        if (!weak) return;
        // Both steps share one job, so listeners of microphoneChecked() read the new status.
        weak->post([status](AppState& self) {
            self.setMicrophone(status);
            emit self.microphoneChecked();
        });
    });
}

void AppState::requestAccessibility() {
    collaborators_.permissions->promptForAccessibility();
    // Reads the state right after the prompt; a grant given later is picked up by the permission
    // poll.
    setAccessibilityGranted(collaborators_.permissions->isAccessibilityTrusted());
}

void AppState::nudgeAccessibilityRegistration() { collaborators_.permissions->nudgeAccessibilityRegistration(); }

void AppState::applyLaunchAtLogin(bool enabled) {
    collaborators_.loginItem->setEnabled(enabled);
    setLaunchAtLogin(collaborators_.loginItem->isEnabled());
}

bool AppState::isOnboardingNeeded() const {
    const ModelStoreInterface& store = *collaborators_.modelStore;
    if (!store.modelsExist(store.defaultModelsDirectory())) return true;
    // micGranted_ holds the last answer applied, so a call before the first one arrives returns
    // true.
    return !micGranted_ || !accessibilityGranted_;
}

void AppState::pickKey() {
    if (pickingKey_) return;
    pickingKey_ = true;
    emit keyChanged();
    const QPointer<AppState> weak(this);
    hotkey_->pickKey([weak](bool changed) {
        if (!weak) return;
        weak->pickingKey_ = false;
        if (changed) Log::info(QStringLiteral("Shortcut: push-to-talk key is now ") + weak->keyName());
        emit weak->keyChanged();
    });
}

// pickingKey_ is not touched here; it stays true until the callback given in pickKey() runs.
void AppState::cancelKeyPick() { collaborators_.shortcuts->cancelPicking(); }

void AppState::resetKey() {
    hotkey_->setKey(HotkeyController::defaultKey());
    emit keyChanged();
}

QString AppState::keyName() const { return collaborators_.shortcuts->displayName(hotkey_->key()); }

bool AppState::keyIsDefault() const { return hotkey_->key() == HotkeyController::defaultKey(); }

QString AppState::keyProblem() const {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when ShortcutState grows.
    switch (hotkey_->keyState()) {
        case ShortcutState::active: return {};
        case ShortcutState::taken:
            return QStringLiteral("%1 is in use by another application").arg(keyName());
        case ShortcutState::unavailable: return QStringLiteral("System-wide keys are not available");
    }
    return {};
}

void AppState::changeSettings(const std::function<void(DictationSettings&)>& change) {
    // The copy taken before the change is what storeChanges() gets to compare with. The paster
    // receives its options before the signal, so observers find the new settings already in force.
    const DictationSettings before = settings_;
    change(settings_);
    settings_.storeChanges(before);
    collaborators_.paster->setOptions(insertionOptionsOf(settings_));
    emit dictationSettingsChanged();
}

void AppState::setInsertionMode(InsertionMode mode) {
    changeSettings([mode](DictationSettings& s) { s.insertionMode = mode; });
}

void AppState::setRestoreClipboard(bool restore) {
    changeSettings([restore](DictationSettings& s) { s.restoreClipboard = restore; });
}

void AppState::setTerminalClasses(const QStringList& classes) {
    // Names are trimmed, blanks dropped and duplicates ignored regardless of case, with the first
    // spelling kept: {" Foo", "foo", " "} becomes {"Foo"}.
    QStringList cleaned;
    for (const QString& name : classes)
        if (!name.trimmed().isEmpty() && !cleaned.contains(name.trimmed(), Qt::CaseInsensitive))
            cleaned << name.trimmed();
    changeSettings([&cleaned](DictationSettings& s) { s.terminalClasses = cleaned; });
}

void AppState::setSpaceBetweenDictations(bool enabled) {
    changeSettings([enabled](DictationSettings& s) { s.spaceBetweenDictations = enabled; });
}

void AppState::setRecordingMode(RecordingMode mode) {
    changeSettings([mode](DictationSettings& s) { s.recordingMode = mode; });
}

void AppState::setMaxRecordingSeconds(int seconds) {
    // Only the lower end is held; larger values pass unchanged.
    const int limit = std::max(seconds, DictationSettings::kShortestMaxRecordingSeconds);
    changeSettings([limit](DictationSettings& s) { s.maxRecordingSeconds = limit; });
}

void AppState::setInsertionProblem(const QString& problem) {
    if (problem == insertionProblem_) return;
    insertionProblem_ = problem;
    emit insertionProblemChanged();
}

void AppState::setPhase(const TranscriptionPhase& phase) {
    phase_ = phase;
    // Esc belongs to the user except while there is something to cancel.
    const bool cancellable =
        phase_.kind() == TranscriptionPhase::Kind::recording || phase_.kind() == TranscriptionPhase::Kind::transcribing;
    // Updated with the phase on each change, so the key is not kept from other applications while
    // there is nothing to cancel.
    if (hotkey_) hotkey_->setCancelKeyActive(cancellable);
    emit phaseChanged();
}

void AppState::setModelStatus(const ModelStatus& status) {
    modelStatus_ = status;
    emit modelStatusChanged();
}

void AppState::setRecordingElapsed(double seconds) {
    recordingElapsed_ = seconds;
    emit recordingElapsedChanged();
}

// Comparing the phase with the remembered text keeps other errors, such as a failed recording,
// from being cleared by a microphone update. The text can outlast its error, since a new press
// returns to idle without clearing it, so a non-empty text alone proves nothing.
void AppState::setMicrophone(const MicrophoneStatus& status) {
    microphone_ = status;
    micGranted_ = status.isAuthorized();
    emit micGrantedChanged();
    // The error a press showed about the microphone follows it: gone once the
    // microphone is there, updated when the reason changes.
    if (shownMicrophoneError_.isEmpty() || phase_ != TranscriptionPhase::error(shownMicrophoneError_)) return;
    if (micGranted_) {
        shownMicrophoneError_.clear();
        setPhase(TranscriptionPhase::idle());
    } else if (microphoneError(microphone_) != shownMicrophoneError_) {
        shownMicrophoneError_ = microphoneError(microphone_);
        setPhase(TranscriptionPhase::error(shownMicrophoneError_));
    }
}

void AppState::setInstalledModelOffered(bool offered) {
    if (offered == installedModelOffered_) return;
    installedModelOffered_ = offered;
    emit installedModelOfferedChanged();
}

void AppState::setAccessibilityGranted(bool granted) {
    accessibilityGranted_ = granted;
    emit accessibilityGrantedChanged();
}

QStringList AppState::sessionBackends() const {
    // The function, when set, is asked on every call, so the lines can differ between two reads.
    return (collaborators_.currentBackends ? collaborators_.currentBackends() : collaborators_.backends).lines();
}

void AppState::refreshBackends() {
    QStringList lines = sessionBackends();
    // backendLines_ serves this comparison alone; the public getter works the lines out afresh.
    if (lines == backendLines_) return;
    backendLines_ = std::move(lines);
    emit sessionBackendsChanged();
}

void AppState::setLastTranscriptLength(int length) {
    lastTranscriptLength_ = length;
    emit lastTranscriptLengthChanged();
}

void AppState::setLaunchAtLogin(bool enabled) {
    launchAtLogin_ = enabled;
    emit launchAtLoginChanged();
}

void AppState::setDevModeEnabled(bool enabled) {
    // The key controller reads this flag through its callback, so the switch needs no further
    // call.
    devModeEnabled_ = enabled;
    emit devModeEnabledChanged();
}

void AppState::setAudioLevel(float level) {
    // Levels arrive through the event queue, so one sent just before a stop can still be applied
    // after it.
    audioLevel_ = level;
    emit audioLevelChanged();
}

}  // namespace vesperly
