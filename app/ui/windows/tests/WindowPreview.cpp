// Shows one of the windows in a scripted state and saves a picture of it, for
// the screenshots in the documentation. Test-only: the controller runs on the
// test fakes and update checks go to a server on 127.0.0.1.
//
//   vesperly_window_preview <onboarding|settings> <scene> <output.png>
//
// Onboarding scenes: preparing, downloading, failed, offline, microphone,
// accessibility, done.
// Settings scenes: unknown, checking, up-to-date, unreachable, available.
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QTest>
#include <cstdio>
#include <map>
#include <memory>

#include "FakeCollaborators.h"
#include "VersionServer.h"
#include "SettingsViewModel.h"
#include "WindowHarness.h"
#include "core/AppState.h"

namespace {

using vesperly::AppState;
using vesperly::MicrophoneStatus;
using vesperly::ModelStatus;
using vesperly::testing::VersionServer;

// The model status and the two permissions that together decide which onboarding step the window
// shows.
struct OnboardingScene {
    ModelStatus status;
    bool mic;
    bool trusted;
};

// Returns the same static map on each call, so main() may compare an iterator from one call with
// end() from another.
const std::map<QString, OnboardingScene>& onboardingScenes() {
    static const std::map<QString, OnboardingScene> scenes = {
        {"preparing", {ModelStatus::notLoaded(), false, false}},
        {"downloading", {ModelStatus::loading(0.427, QStringLiteral("Downloading model… (3/7 files)")), false, false}},
        {"failed",
         {ModelStatus::failed(QStringLiteral("The network connection was lost. Check your connection and try again.")),
          false, false}},
        // Replaced by the failure of a download that cannot reach the hub.
        {"offline", {ModelStatus::notLoaded(), false, false}},
        {"microphone", {ModelStatus::ready(), false, false}},
        {"accessibility", {ModelStatus::ready(), true, false}},
        {"done", {ModelStatus::ready(), true, true}},
    };
    return scenes;
}

// The server's reply for each scene. "unknown" and "checking" both hang and part ways only in
// main(), which hides the settings model for the first. The other versions are compared with the
// one of this build, so 0.0.9 has to be older than it and 99.0 newer.
const std::map<QString, VersionServer::Response>& settingsScenes() {
    static const std::map<QString, VersionServer::Response> scenes = {
        {"unknown", {.hang = true}},
        {"checking", {.hang = true}},
        {"up-to-date", {200, R"({"version": "0.0.9"})"}},
        {"unreachable", {404, "not found", "text/plain"}},
        {"available", {200, R"({"version": "99.0"})"}},
    };
    return scenes;
}

// Gives back the exit code as well, so main() can print and leave in one statement.
int fail(const QString& message) {
    std::fprintf(stderr, "vesperly_window_preview: %s\n", qPrintable(message));
    return 2;
}

/// Lets bindings, checks and animations come to rest.
void settle(int milliseconds) { QTest::qWait(milliseconds); }

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addPositionalArgument("window", "onboarding or settings");
    parser.addPositionalArgument("scene", "the state to show");
    parser.addPositionalArgument("output", "the PNG file to write");
    parser.addHelpOption();
    // Handles --help and unknown options itself by ending the program, so only the number of
    // positional arguments is left to check.
    parser.process(app);
    const QStringList args = parser.positionalArguments();
    if (args.size() != 3) return fail(QStringLiteral("expected <window> <scene> <output.png>"));
    const QString& window = args[0];
    const QString& scene = args[1];

    vesperly::testing::Fakes fakes;
    // Starting values for the settings window, which changes only the microphone below; an
    // onboarding scene replaces all three.
    bool mic = true;
    bool trusted = true;
    ModelStatus status = ModelStatus::ready();
    if (window == "onboarding") {
        const auto found = onboardingScenes().find(scene);
        if (found == onboardingScenes().end()) return fail("unknown onboarding scene " + scene);
        status = found->second.status;
        mic = found->second.mic;
        trusted = found->second.trusted;
    } else if (window == "settings") {
        // Rejected here, before anything is built; the later at(scene) relies on it and would
        // throw for an unknown name.
        if (!settingsScenes().contains(scene)) return fail("unknown settings scene " + scene);
        mic = false;  // one permission of each kind
    } else {
        return fail("unknown window " + window);
    }
    fakes.permissions->microphone = mic ? MicrophoneStatus::available(QStringLiteral("Built-in Audio Analog Stereo"))
                                        : MicrophoneStatus::noMicrophone();
    fakes.permissions->trusted = trusted;
    fakes.loginItem->enabled = true;
    const bool offline = window == "onboarding" && scene == "offline";
    if (offline) {
        fakes.modelStore->present = false;
        fakes.modelStore->installed = true;
        // With the model not present but an installed copy at hand, a failing load makes the
        // controller offer that copy.
        fakes.transcriber->prepareBehaviour = [](const auto&, std::stop_token) {
            throw tessarine::SystemError("libcurl", 6, "Could not resolve host: huggingface.co");
        };
    }
    auto state = std::make_unique<AppState>(std::move(fakes.bundle));
    // The controller reads the microphone on a later turn; this lets the reading arrive before the
    // window is created.
    QCoreApplication::processEvents();
    // Puts the status in directly, so no load runs, except in the offline scene below.
    state->setModelStatus(status);
    if (offline) {
        // The offer comes out of a load that has failed and cannot be set through a status, so
        // this scene runs one and waits for the offer.
        state->loadModelIfNeeded();
        if (!QTest::qWaitFor([&] { return state->installedModelOffered(); }, 5000))
            return fail(QStringLiteral("the installed model was not offered"));
    }

    // Declared before the harness and so destroyed after it: the window's model may still be
    // waiting for a hanging reply when main() returns.
    std::unique_ptr<VersionServer> server;
    vesperly::testing::WindowHarness harness;
    QQuickWindow* shown = harness.create(window == "onboarding" ? "OnboardingWindow" : "SettingsWindow", state.get());
    if (!shown) return fail(harness.warnings().join('\n'));

    // Null for the onboarding window, which has no object of this type and name; the update steps
    // are then skipped.
    vesperly::SettingsViewModel* settings = shown->findChild<vesperly::SettingsViewModel*>("settingsModel");
    if (settings) {
        server = std::make_unique<VersionServer>(settingsScenes().at(scene));
        // Keeps the build's own version and download address and replaces only the address that is
        // asked for the version. It has to be in place before the window is shown, since showing
        // it starts the check.
        auto config = vesperly::UpdateService::Config::fromBuild();
        config.versionURL = QUrl(QString::fromStdString(server->url("/version")));
        settings->setUpdateConfig(config);
    }
    if (!harness.show()) return fail(QStringLiteral("the window did not appear"));
    if (settings) {
        if (scene == "unknown") settings->setViewVisible(false);  // the check is dropped before it ends
        // The server hangs in the two scenes left out, so waiting there would only run into the
        // timeout. The other three get a reply and must show its result in the picture.
        if (scene != "checking" && scene != "unknown") {
            const bool ended = QTest::qWaitFor(
                [&] { return settings->versionControlValue() != settings->ProgressIndicator; }, 15000);
            if (!ended) return fail(QStringLiteral("the update check did not end"));
        }
    }
    settle(800);
    const QImage image = shown->grabWindow();
    if (image.isNull() || !image.save(args[2])) return fail("cannot write " + args[2]);
    // Comes after saving: a QML warning makes the run fail, but the picture is already written and
    // can be looked at.
    if (!harness.warnings().isEmpty()) return fail(harness.warnings().join('\n'));
    return 0;
}
