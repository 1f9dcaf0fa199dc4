#pragma once

// Controllable stand-ins for the devices the dictation controller drives. Each
// records what the controller asked of it; tests keep raw pointers to them after
// handing ownership to the controller.

#include <QString>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/AppCollaborators.h"
#include "shared/Error.h"

namespace vesperly::testing {

class FakeRecorder final : public RecorderInterface {
public:
    void start() override {
        ++startCalls;
        if (startFailure) std::rethrow_exception(startFailure);
        running = true;
    }
    tessarine::SampleBuffer stop() override {
        ++stopCalls;
        if (!running) return {};
        running = false;
        return samples;
    }
    void setOnLevel(LevelHandler handler) override { onLevel = std::move(handler); }
    void setOnSamples(SamplesHandler handler) override { onSamples = std::move(handler); }
    void setOnFailure(FailureHandler handler) override { onFailure = std::move(handler); }

    /// Captured audio arriving while recording: added to the recording and
    /// handed to the samples handler, as the capture thread does.
    void capture(std::span<const float> block) {
        samples.insert(samples.end(), block.begin(), block.end());
        if (onSamples) onSamples(block);
    }

    /// A failure found out after start(): the recording ends and the handler
    /// hears of it, as the real recorder reports on the GUI thread.
    void failLater(const std::exception_ptr& failure) {
        running = false;
        if (onFailure) onFailure(failure);
    }

    std::exception_ptr startFailure;
    tessarine::SampleBuffer samples;
    LevelHandler onLevel;
    SamplesHandler onSamples;
    FailureHandler onFailure;
    bool running = false;
    int startCalls = 0;
    int stopCalls = 0;
};

/// Counts what a recording handed over while it is made.
class FakeSession final : public TranscriptionSession {
public:
    void append(std::span<const float> samples) override { appended += samples.size(); }
    void cancel() override { cancelled = true; }

    std::atomic<std::size_t> appended{0};
    std::atomic<bool> cancelled{false};
};

/// Both operations run the behaviour the test installs; by default prepare
/// succeeds at once and transcribe returns "". A finished session counts as a
/// transcription. Safe to call from any thread.
class FakeTranscriber final : public TranscriberInterface {
public:
    using PrepareBehaviour = std::function<void(const tessarine::DownloadUtils::ProgressHandler&, std::stop_token)>;
    using TranscribeBehaviour = std::function<TranscriptionResult(const tessarine::SampleBuffer&, std::stop_token)>;

    void prepare(const tessarine::DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) override {
        ++prepareCalls;
        onWorkerThread = QThread::currentThread() != mainThread;
        {
            const std::lock_guard lock(mutex);
            lastProgressHandler = progressHandler;
        }
        if (prepareBehaviour) prepareBehaviour(progressHandler, stop);
    }
    TranscriptionResult transcribe(const tessarine::SampleBuffer& samples, std::stop_token stop) override {
        ++transcribeCalls;
        onWorkerThread = QThread::currentThread() != mainThread;
        lastSampleCount = samples.size();
        return transcribeBehaviour ? transcribeBehaviour(samples, stop) : TranscriptionResult();
    }

    std::shared_ptr<TranscriptionSession> startSession() override {
        if (!offerSessions) return nullptr;
        auto session = std::make_shared<FakeSession>();
        const std::lock_guard lock(mutex);
        sessions.push_back(session);
        return session;
    }
    TranscriptionResult finishSession(TranscriptionSession& session, const tessarine::SampleBuffer& samples,
                                      std::stop_token stop) override {
        ++finishedSessions;
        lastSessionAppended = static_cast<FakeSession&>(session).appended.load();
        return transcribe(samples, std::move(stop));
    }

    /// The sessions handed out, oldest first.
    std::vector<std::shared_ptr<FakeSession>> startedSessions() {
        const std::lock_guard lock(mutex);
        return sessions;
    }

    tessarine::DownloadUtils::ProgressHandler progressHandler() {
        const std::lock_guard lock(mutex);
        return lastProgressHandler;
    }

    PrepareBehaviour prepareBehaviour;
    TranscribeBehaviour transcribeBehaviour;
    std::atomic<int> prepareCalls{0};
    std::atomic<int> transcribeCalls{0};
    std::atomic<std::size_t> lastSampleCount{0};
    std::atomic<bool> onWorkerThread{false};
    std::atomic<bool> offerSessions{true};
    std::atomic<int> finishedSessions{0};
    /// What the last finished session had been given while recording.
    std::atomic<std::size_t> lastSessionAppended{0};
    QThread* const mainThread = QThread::currentThread();

private:
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeSession>> sessions;
    tessarine::DownloadUtils::ProgressHandler lastProgressHandler;
};

/// A gate a worker waits at until the test opens it or the stop token fires.
class Gate {
public:
    /// Blocks; returns false when `stop` was requested before the gate opened.
    bool wait(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        return condition_.wait(lock, stop, [this] { return open_; });
    }
    void open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        condition_.notify_all();
    }
    int waiting() {
        const std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any condition_;
    bool open_ = false;
    int waiting_ = 0;
};

/// Records what it is asked to paste; reports each paste at once as
/// `nextOutcome` says (by default a success) unless `holdOutcomes` is set.
class FakePaster final : public PasterInterface {
public:
    void setOptions(const InsertionOptions& value) override { options = value; }
    void setOutcomeHandler(OutcomeHandler handler) override { outcomeHandler = std::move(handler); }
    std::optional<quint64> focusedWindow() override { return window; }
    void paste(const QString& text) override {
        pasted.push_back(text);
        if (!holdOutcomes && outcomeHandler) outcomeHandler(nextOutcome);
    }

    std::vector<QString> pasted;
    InsertionOptions options;
    OutcomeHandler outcomeHandler;
    InsertionOutcome nextOutcome = InsertionOutcome::success();
    bool holdOutcomes = false;
    std::optional<quint64> window = 0x400001;
};

class FakePermissions final : public PermissionsInterface {
public:
    MicrophoneStatus microphoneStatus() override { return microphone; }
    void requestMic(std::function<void(const MicrophoneStatus&)> completion) override {
        pendingMicRequests.push_back(std::move(completion));
    }
    void setOnMicrophoneChange(std::function<void()> handler) override { onMicrophoneChange = std::move(handler); }
    bool isAccessibilityTrusted() override { return trusted; }
    void nudgeAccessibilityRegistration() override { ++nudges; }
    void promptForAccessibility() override {
        ++prompts;
        if (trustAfterPrompt) trusted = true;
    }

    /// Changes the microphone and tells the controller, as the audio server's events do.
    void changeMicrophone(MicrophoneStatus status) {
        microphone = std::move(status);
        if (onMicrophoneChange) onMicrophoneChange();
    }

    MicrophoneStatus microphone = MicrophoneStatus::available(QStringLiteral("Fake Microphone"));
    bool trusted = true;
    bool trustAfterPrompt = false;
    int nudges = 0;
    int prompts = 0;
    std::vector<std::function<void(const MicrophoneStatus&)>> pendingMicRequests;
    std::function<void()> onMicrophoneChange;
};

class FakeLoginItem final : public LoginItemInterface {
public:
    bool isEnabled() override { return enabled; }
    void setEnabled(bool value) override {
        requests.push_back(value);
        if (!refuses) enabled = value;
    }
    bool enabled = false;
    bool refuses = false;
    std::vector<bool> requests;
};

class FakeShortcutFacility final : public ShortcutFacility {
public:
    void setShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) override {
        shortcuts[name] = shortcut;
    }
    bool setTemporaryShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) override {
        shortcuts[name] = shortcut;
        return true;
    }
    std::optional<KeyShortcut> shortcut(const QString& name) const override {
        const auto it = shortcuts.find(name);
        return it == shortcuts.end() ? std::nullopt : it->second;
    }
    ShortcutState state(const QString& name) const override {
        const auto it = states.find(name);
        return it == states.end() ? ShortcutState::active : it->second;
    }
    void setStateHandler(std::function<void()> handler) override { stateHandler = std::move(handler); }
    QString displayName(const KeyShortcut& shortcut) const override {
        if (!boundKeyName.isEmpty()) return boundKeyName;
        return shortcut.keyCode == 41 ? QStringLiteral("`") : QStringLiteral("key %1").arg(shortcut.keyCode);
    }
    void pickShortcut(PickHandler done) override {
        if (pickHandler) pickHandler(std::nullopt);
        pickHandler = std::move(done);
    }
    void cancelPicking() override {
        if (auto handler = std::exchange(pickHandler, {})) handler(std::nullopt);
    }
    /// Ends the pick under way with `chosen`.
    void choose(const std::optional<KeyShortcut>& chosen) {
        if (auto handler = std::exchange(pickHandler, {})) handler(chosen);
    }
    /// Changes a binding's state and tells the handler, as a grab retry would.
    void changeState(const QString& name, ShortcutState state) {
        states[name] = state;
        if (stateHandler) stateHandler();
    }
    void addKeyDownHandler(const QString& name, Handler handler) override { downHandlers[name].push_back(std::move(handler)); }
    void addKeyUpHandler(const QString& name, Handler handler) override { upHandlers[name].push_back(std::move(handler)); }
    void typeTapCharacter(const QString& name, const QString& character) override { typed.push_back({name, character}); }

    /// Delivers a press or release of `name` as the real facility would, on the
    /// GUI thread, at event time `time` (by default the time since the fake was made).
    void press(const QString& name = QStringLiteral("pushToTalkANSI"), std::optional<std::chrono::milliseconds> time = {}) {
        run(downHandlers[name], time.value_or(now()));
    }
    void release(const QString& name = QStringLiteral("pushToTalkANSI"), std::optional<std::chrono::milliseconds> time = {}) {
        run(upHandlers[name], time.value_or(now()));
    }

    struct Typed {
        QString name;
        QString character;
        bool operator==(const Typed&) const = default;
    };
    std::map<QString, std::optional<KeyShortcut>> shortcuts;
    std::map<QString, ShortcutState> states;
    std::map<QString, std::vector<Handler>> downHandlers;
    std::map<QString, std::vector<Handler>> upHandlers;
    std::vector<Typed> typed;
    std::function<void()> stateHandler;
    PickHandler pickHandler;
    /// When set, what displayName() says for every key.
    QString boundKeyName;

private:
    std::chrono::milliseconds now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made_);
    }
    static void run(const std::vector<Handler>& handlers, std::chrono::milliseconds time) {
        for (const auto& handler : handlers) handler(time);
    }
    const std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
};

/// A store whose cache and installed set are flags; installModels() runs the
/// behaviour the test installs (by default it makes the cache complete). Safe
/// from any thread as long as the test changes nothing while the controller
/// works.
class FakeModelStore final : public ModelStoreInterface {
public:
    std::filesystem::path defaultModelsDirectory() const override { return "/models/corvel-v3"; }
    bool modelsExist(const std::filesystem::path& directory) const override {
        ++existenceChecks;
        return present && directory == defaultModelsDirectory();
    }
    std::optional<std::filesystem::path> installedModelsDirectory() const override {
        if (!installed) return std::nullopt;
        return std::filesystem::path("/usr/share/vesperly/models/corvel-v3");
    }
    void installModels(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::stop_token stop) const override {
        ++installs;
        installedFrom = from;
        installedTo = to;
        if (installBehaviour) installBehaviour(stop);
        present = true;
    }

    mutable std::atomic<bool> present = true;
    bool installed = false;
    std::function<void(std::stop_token)> installBehaviour;
    mutable std::atomic<int> existenceChecks = 0;
    mutable std::atomic<int> installs = 0;
    mutable std::filesystem::path installedFrom;
    mutable std::filesystem::path installedTo;
};

/// The fakes plus the collaborator bundle that hands them to a controller.
struct Fakes {
    Fakes() {
        bundle.recorder.reset(recorder);
        bundle.transcriber.reset(transcriber);
        bundle.paster.reset(paster);
        bundle.permissions.reset(permissions);
        bundle.loginItem.reset(loginItem);
        bundle.shortcuts.reset(shortcuts);
        bundle.modelStore.reset(modelStore);
    }
    FakeRecorder* recorder = new FakeRecorder;
    FakeTranscriber* transcriber = new FakeTranscriber;
    FakePaster* paster = new FakePaster;
    FakePermissions* permissions = new FakePermissions;
    FakeLoginItem* loginItem = new FakeLoginItem;
    FakeShortcutFacility* shortcuts = new FakeShortcutFacility;
    FakeModelStore* modelStore = new FakeModelStore;
    AppCollaborators bundle;
};

}  // namespace vesperly::testing
