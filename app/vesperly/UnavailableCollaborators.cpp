#include "UnavailableCollaborators.h"

#include <QObject>
#include <QPointer>
#include <map>

#include "core/Log.h"
#include "core/RecorderError.h"
#include "shared/Error.h"

namespace vesperly {

namespace {

/// A feature this build does not have.
class NotAvailableError final : public tessarine::Error {
public:
    explicit NotAvailableError(const std::string& feature) : Error(feature + " is not available in this build.") {}
};

class UnavailableRecorder final : public RecorderInterface {
public:
    void start() override { throw RecorderError::engineStart("no audio backend"); }
    // Valid even though start() can never have succeeded: the caller gets a default-built buffer
    // and no exception.
    tessarine::SampleBuffer stop() override { return {}; }
    void setOnLevel(LevelHandler) override {}
};

class UnavailableTranscriber final : public TranscriberInterface {
public:
    void prepare(const tessarine::DownloadUtils::ProgressHandler&, std::stop_token) override {
        throw NotAvailableError("Speech recognition");
    }
    // Throws as prepare() does, so a caller that skips preparation gets an error and cannot
    // mistake an empty string for silence.
    QString transcribe(const tessarine::SampleBuffer&, std::stop_token) override {
        throw NotAvailableError("Speech recognition");
    }
};

class UnavailablePaster final : public PasterInterface {
public:
    void paste(const QString&) override { Log::error(QStringLiteral("Paste: not available in this build")); }
};

class UnavailablePermissions final : public PermissionsInterface {
public:
    MicrophoneAuthorization microphoneAuthorization() override { return MicrophoneAuthorization::denied; }
    // The completion is moved into the queued call because this method returns before it runs. It
    // is delivered by the event loop of the thread that context_ belongs to, so without a running
    // loop there it never arrives.
    void requestMic(std::function<void(bool)> completion) override {
        // The answer arrives later on the GUI thread, as a real request's would.
        QMetaObject::invokeMethod(
            &context_, [completion = std::move(completion)] { completion(false); }, Qt::QueuedConnection);
    }
    bool isAccessibilityTrusted() override { return false; }
    void nudgeAccessibilityRegistration() override {}
    void promptForAccessibility() override {
        Log::error(QStringLiteral("Synthetic input is not available in this build"));
    }

private:
    QObject context_;  // drops answers still queued when the permissions go away
};

class UnavailableLoginItem final : public LoginItemInterface {
public:
    bool isEnabled() override { return false; }
    void setEnabled(bool enabled) override {
        // Only switching on is worth a log line: switching off asks for the state isEnabled()
        // already reports.
        if (enabled) Log::error(QStringLiteral("Launch at login is not available in this build"));
    }
};

/// Keeps the bindings it is given, as every facility does, but has no way to
/// watch the keyboard, so no handler ever runs.
class UnavailableShortcutFacility final : public ShortcutFacility {
public:
    void setShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) override {
        shortcuts_[name] = shortcut;
    }
    std::optional<KeyShortcut> shortcut(const QString& name) const override {
        // A name that was never set and a name stored with nullopt both read back as nullopt.
        const auto it = shortcuts_.find(name);
        return it == shortcuts_.end() ? std::nullopt : it->second;
    }
    void addKeyDownHandler(const QString&, Handler) override {}
    void addKeyUpHandler(const QString&, Handler) override {}
    void typeTapCharacter(const QString&, const QString&) override {}

private:
    std::map<QString, std::optional<KeyShortcut>> shortcuts_;
};

class UnavailableModelStore final : public ModelStoreInterface {
public:
    std::filesystem::path defaultModelsDirectory() const override { return {}; }
    bool modelsExist(const std::filesystem::path&) const override { return false; }
};

}  // namespace

// Each call creates fresh objects, so two bundles share no bindings. Call it on the thread whose
// event loop should deliver the microphone answer, since the permissions object's QObject belongs
// to the thread that creates it.
AppCollaborators unavailableCollaborators() {
    AppCollaborators collaborators;
    collaborators.recorder = std::make_unique<UnavailableRecorder>();
    collaborators.transcriber = std::make_unique<UnavailableTranscriber>();
    collaborators.paster = std::make_unique<UnavailablePaster>();
    collaborators.permissions = std::make_unique<UnavailablePermissions>();
    collaborators.loginItem = std::make_unique<UnavailableLoginItem>();
    collaborators.shortcuts = std::make_unique<UnavailableShortcutFacility>();
    collaborators.modelStore = std::make_unique<UnavailableModelStore>();
    return collaborators;
}

}  // namespace vesperly
