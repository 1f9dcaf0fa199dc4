/*
 * Tests the logic behind the onboarding window at two levels. The first tests call free functions
 * that turn a model status, two permission flags or a microphone status into a step or a text. The
 * later ones attach an OnboardingViewModel to an AppState built on fakes: a test changes a fake or
 * the state, the state signals, and the step, texts and progress are read back from the model.
 * Results that arrive on a later turn of the event loop need processEvents() or a qWaitFor before
 * they can be checked.
 */
#include <gmock/gmock.h>

#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <limits>
#include <memory>

#include "FakeCollaborators.h"
#include "OnboardingLogic.h"
#include "OnboardingViewModel.h"
#include "core/AppState.h"

namespace vesperly::testing {
namespace {

using Step = OnboardingStep;

// One row: a model status with the bar value, label and percentage expected for it. The texts are
// UTF-8 literals, hence fromUtf8 in the loop.
struct ProgressCase {
    ModelStatus status;
    double value;
    const char* label;
    const char* percentage;
};

// The percentage is cut down, not rounded: 0.999 gives 99%. The 0.29 row catches plain truncation
// of the product, because 0.29 * 100 is 28.999999999999996 in doubles and would read 28%. Exactly
// 0 gives an empty percentage while 0.004 gives "0%". Negative and NaN progress count as 0, and
// 1.5 is held to 1.0.
TEST(OnboardingProgress, LabelPercentageAndBarFollowTheModelStatus) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ProgressCase cases[] = {
        {ModelStatus::loading(0.427, "Downloading model… (3/7 files)"), 0.427, "Downloading model… (3/7 files)", "42%"},
        {ModelStatus::loading(0.29, "Loading Encoder…"), 0.29, "Loading Encoder…", "29%"},
        {ModelStatus::loading(0.999, "x"), 0.999, "x", "99%"},
        {ModelStatus::loading(0.004, "x"), 0.004, "x", "0%"},
        {ModelStatus::loading(0, "Preparing…"), 0, "Preparing…", ""},
        {ModelStatus::loading(-0.5, "x"), 0, "x", ""},
        {ModelStatus::loading(nan, "x"), 0, "x", ""},
        {ModelStatus::loading(1.0, "Loading Decoder…"), 1.0, "Loading Decoder…", "100%"},
        {ModelStatus::loading(1.5, "x"), 1.0, "x", "100%"},
        {ModelStatus::ready(), 1.0, "Model ready", "100%"},
        {ModelStatus::notLoaded(), 0, "Preparing…", ""},
        {ModelStatus::failed("The network connection was lost."), 0, "Download failed", ""},
    };
    for (const auto& c : cases) {
        const std::string name = c.status.toString().toStdString();
        // EXPECT_DOUBLE_EQ fails on NaN whatever is expected, so the NaN row passes only when
        // progressValue() turns it into a real number.
        EXPECT_DOUBLE_EQ(progressValue(c.status), c.value) << name;
        EXPECT_EQ(progressLabel(c.status), QString::fromUtf8(c.label)) << name;
        EXPECT_EQ(progressPercentage(c.status), QString::fromUtf8(c.percentage)) << name;
    }
}

// The three inputs of nextStep() and the step they should give.
struct StepCase {
    ModelStatus status;
    bool mic;
    bool accessibility;
    Step expected;
};

// A model that is not loaded, still loading or failed gives the download step even when both
// permissions are there. The row with neither permission fixes the order between the two: the
// microphone comes first.
TEST(OnboardingSteps, TheFirstMissingThingChoosesTheStep) {
    const StepCase cases[] = {
        {ModelStatus::notLoaded(), true, true, Step::download},
        {ModelStatus::loading(0.5, "x"), true, true, Step::download},
        {ModelStatus::failed("x"), true, true, Step::download},
        {ModelStatus::ready(), false, true, Step::microphone},
        {ModelStatus::ready(), false, false, Step::microphone},
        {ModelStatus::ready(), true, false, Step::accessibility},
        {ModelStatus::ready(), true, true, Step::done},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nextStep(c.status, c.mic, c.accessibility), c.expected)
            << c.status.toString().toStdString() << " mic=" << c.mic << " ax=" << c.accessibility;
    }
}

// Titles are compared whole. The accessibility subtitle only has to be non-empty, so its wording
// can change without touching this test; the other three subtitles are fixed word for word.
TEST(OnboardingSteps, EachStepHasItsHeader) {
    const std::pair<Step, const char*> titles[] = {{Step::download, "Welcome to Vesperly"},
                                                   {Step::microphone, "Microphone access"},
                                                   {Step::accessibility, "Synthetic keyboard input"},
                                                   {Step::done, "All set"}};
    for (const auto& [step, title] : titles) {
        EXPECT_EQ(stepTitle(step), QString::fromUtf8(title));
        EXPECT_FALSE(stepSubtitle(step).isEmpty());
    }
    EXPECT_EQ(stepSubtitle(Step::download), QStringLiteral("Fetching the speech model. About 600 MB, one-time."));
    EXPECT_EQ(stepSubtitle(Step::microphone),
              QStringLiteral("Vesperly listens locally. Audio never leaves your computer."));
    EXPECT_EQ(stepSubtitle(Step::done),
              QStringLiteral("Hold the key below Esc, talk, release. Your words appear at your cursor."));
}

// The working input used throughout these tests. It is built during static initialisation, before
// main() creates the application object, so building it must not need one.
const MicrophoneStatus kMicrophone = MicrophoneStatus::available(QStringLiteral("Built-in Audio Analog Stereo"));

// An input that has a name but is no microphone gets a text of its own, different from the one for
// no input at all.
TEST(OnboardingMicrophone, TheStepNamesTheInputOrWhatStandsInTheWay) {
    const std::pair<MicrophoneStatus, const char*> cases[] = {
        {kMicrophone, "Vesperly will record from \u201CBuilt-in Audio Analog Stereo\u201D."},
        {MicrophoneStatus::noMicrophone(QStringLiteral("Monitor of Speakers")),
         "The default input is \u201CMonitor of Speakers\u201D, which records what your speakers play. Choose a "
         "microphone as the input in the sound settings."},
        {MicrophoneStatus::noMicrophone(),
         "No microphone found. Plug one in, or choose one as the input in the sound settings."},
        {MicrophoneStatus::unknown(), "Looking for a microphone…"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(microphoneStepText(status), QString::fromUtf8(text));
    // The other causes lead with the tray's words for them.
    for (const MicrophoneStatus& status :
         {MicrophoneStatus::noServer(), MicrophoneStatus::notAnswering(), MicrophoneStatus::denied()}) {
        // Only the opening is fixed, the status's own problem() and a full stop; the advice after
        // it is free to change. The full text is printed on failure to show which status it was.
        EXPECT_TRUE(microphoneStepText(status).startsWith(status.problem() + u'.'))
            << microphoneStepText(status).toStdString();
    }

    // The time is an argument here, so the result can be compared exactly. The view model takes it
    // from the clock, and its test has to match a pattern instead.
    const QTime at(14, 3, 27);
    EXPECT_EQ(microphoneCheckResult(MicrophoneStatus::noServer(), at),
              QStringLiteral("Checked at 14:03:27: Audio server not running."));
    EXPECT_EQ(microphoneCheckResult(kMicrophone, at),
              QStringLiteral("Checked at 14:03:27: found \u201CBuilt-in Audio Analog Stereo\u201D."));
}

/// A controller on fakes, observed by a view model as the window would.
struct Harness {
    // The fakes get their values before the AppState is built, and the model is attached only
    // after the pending events have run, so its first step already rests on the permissions given
    // here. Only the bundle moves into the AppState; the tests go on steering the collaborators
    // through the other members of `fakes`.
    explicit Harness(bool micAuthorized = false, bool trusted = false) {
        fakes.permissions->microphone = micAuthorized ? kMicrophone : MicrophoneStatus::noMicrophone();
        fakes.permissions->trusted = trusted;
        state = std::make_unique<AppState>(std::move(fakes.bundle));
        QCoreApplication::processEvents();  // the controller reads the microphone on a later turn
        model.setAppState(state.get());
    }

    // Changes the fake first and then has the controller read it again. The reading lands on a
    // later turn, so events are processed before returning and a caller can check the step right
    // away.
    void setMic(bool granted) {
        fakes.permissions->microphone = granted ? kMicrophone : MicrophoneStatus::noMicrophone();
        state->refreshPermissions();
        QCoreApplication::processEvents();
    }
    // Takes the same path as setMic() for the other permission: without refreshPermissions() the
    // controller would not be told that the fake has changed.
    void setTrusted(bool trusted) {
        fakes.permissions->trusted = trusted;
        state->refreshPermissions();
        QCoreApplication::processEvents();
    }

    // Declared in this order so that destruction runs the other way: the model goes before the
    // controller it points to, and the controller before the fakes.
    Fakes fakes;
    std::unique_ptr<AppState> state;
    OnboardingViewModel model;
};

// Harness is no use here, since it attaches the model at once and this controller has to be ready
// beforehand. The fakes keep their defaults, which must grant both permissions for the model to
// reach done.
TEST(OnboardingViewModel, ReadyWithBothPermissionsGoesStraightToDone) {
    Fakes fakes;
    AppState state(std::move(fakes.bundle));
    QCoreApplication::processEvents();
    state.setModelStatus(ModelStatus::ready());
    OnboardingViewModel model;
    // Without a controller the model rests at download, so the step checked after attaching comes
    // from the controller's state.
    EXPECT_EQ(model.step(), Step::download);
    model.setAppState(&state);  // the window is shown
    EXPECT_EQ(model.step(), Step::done);
    EXPECT_EQ(model.title(), QStringLiteral("All set"));
}

TEST(OnboardingViewModel, FollowsTheStateForwardsAndBack) {
    Harness h;
    // Starts after the harness has attached the model, so the expected 4 are the moves to
    // microphone, accessibility, done and back to microphone. Going from not loaded to loading
    // stays on download and adds nothing.
    QSignalSpy steps(&h.model, &OnboardingViewModel::stepChanged);
    EXPECT_EQ(h.model.step(), Step::download);

    h.state->setModelStatus(ModelStatus::loading(0.5, "Downloading model…"));
    EXPECT_EQ(h.model.step(), Step::download);
    h.state->setModelStatus(ModelStatus::ready());
    EXPECT_EQ(h.model.step(), Step::microphone);
    h.setMic(true);
    EXPECT_EQ(h.model.step(), Step::accessibility);
    h.setTrusted(true);  // granted on its step: done at once
    EXPECT_EQ(h.model.step(), Step::done);
    h.setMic(false);  // revoked while the how-to shows
    EXPECT_EQ(h.model.step(), Step::microphone);
    EXPECT_EQ(steps.count(), 4);

    h.setMic(false);  // the poll writes the same value again: no step change
    EXPECT_EQ(steps.count(), 4);
}

// A failure has to wipe the earlier progress: after 42% the value falls to 0.0 and the percentage
// to an empty string. The reason goes to failureMessage(), while the label says only that the
// download failed.
TEST(OnboardingViewModel, ShowsProgressOfTheControllersModelStatus) {
    Harness h;
    QSignalSpy progress(&h.model, &OnboardingViewModel::progressChanged);
    h.state->setModelStatus(ModelStatus::loading(0.427, "Downloading model… (3/7 files)"));
    EXPECT_EQ(progress.count(), 1);
    EXPECT_EQ(h.model.progressPercentage(), QStringLiteral("42%"));
    EXPECT_EQ(h.model.progressLabel(), QStringLiteral("Downloading model… (3/7 files)"));
    EXPECT_FALSE(h.model.failed());

    h.state->setModelStatus(ModelStatus::failed("The network connection was lost."));
    EXPECT_TRUE(h.model.failed());
    EXPECT_EQ(h.model.failureMessage(), QStringLiteral("The network connection was lost."));
    EXPECT_EQ(h.model.progressLabel(), QStringLiteral("Download failed"));
    EXPECT_EQ(h.model.progressPercentage(), QString());
    EXPECT_EQ(h.model.progressValue(), 0.0);
}

// The not-loaded state between the failure and the next attempt is over too soon to be read after
// tryAgain() returns, so the test records what an observer reads inside each progressChanged
// signal.
TEST(OnboardingViewModel, TryAgainShowsPreparingBeforeLoadingAgain) {
    Harness h;
    Gate gate;
    // Holds the fake load until the gate opens and then fails it. When the wait returns false the
    // load ends without an error.
    h.fakes.transcriber->prepareBehaviour = [&](const auto&, std::stop_token stop) {
        if (!gate.wait(stop)) return;
        throw tessarine::SystemError("test", 1, "The network connection was lost.");
    };
    h.state->loadModelIfNeeded();
    gate.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.model.failed(); }, 5000));
    ASSERT_EQ(h.fakes.transcriber->prepareCalls, 1);

    struct Seen {
        ModelStatus::Kind kind;
        QString label;
        QString percentage;
    };
    std::vector<Seen> seen;
    // The slot runs inside the signal, so each entry holds the status, label and percentage as
    // they stood at that moment. It is connected after the first failure, which keeps that attempt
    // out of the list.
    QObject::connect(&h.model, &OnboardingViewModel::progressChanged, [&] {
        seen.push_back({h.state->modelStatus().kind(), h.model.progressLabel(), h.model.progressPercentage()});
    });
    h.fakes.transcriber->prepareBehaviour = {};  // succeeds this time
    h.model.tryAgain();

    // Protects the indexing below. Loading may signal further progress, so only the first two
    // entries are fixed and the size has no upper limit.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, ModelStatus::Kind::notLoaded);
    EXPECT_EQ(seen[0].label, QStringLiteral("Preparing…"));
    EXPECT_EQ(seen[0].percentage, QString());
    EXPECT_EQ(seen[1].kind, ModelStatus::Kind::loading);
    EXPECT_TRUE(QTest::qWaitFor([&] { return h.state->modelStatus() == ModelStatus::ready(); }, 5000));
    EXPECT_EQ(h.fakes.transcriber->prepareCalls, 2);
    // A ready model leads to the microphone step because the harness starts without either
    // permission.
    EXPECT_EQ(h.model.step(), Step::microphone);
}

// "Check again" is no dead end: it shows that it runs, and then what it found.
TEST(OnboardingViewModel, CheckingTheMicrophoneAgainShowsTheOutcome) {
    Harness h;
    h.state->setModelStatus(ModelStatus::ready());
    ASSERT_EQ(h.model.step(), Step::microphone);
    EXPECT_EQ(h.model.microphoneText(),
              QStringLiteral("No microphone found. Plug one in, or choose one as the input in the sound settings."));
    EXPECT_TRUE(h.model.microphoneCheckResult().isEmpty());

    h.model.checkMicrophone();
    EXPECT_TRUE(h.model.checkingMicrophone());
    h.model.checkMicrophone();  // one check at a time
    ASSERT_EQ(h.fakes.permissions->pendingMicRequests.size(), 1u);

    // The fake keeps each request until its callback is called, so the test decides when the check
    // ends and what it finds. The model may learn of it on a later turn, hence the wait.
    h.fakes.permissions->pendingMicRequests.front()(MicrophoneStatus::noServer());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !h.model.checkingMicrophone(); }, 5000));
    // The time is that of the check itself, so only its shape can be matched: 14:03:27 fits, and
    // so would any other two-digit groups.
    EXPECT_THAT(h.model.microphoneCheckResult().toStdString(),
                ::testing::MatchesRegex("Checked at [0-9]{2}:[0-9]{2}:[0-9]{2}: Audio server not running\\."));
    EXPECT_TRUE(h.model.microphoneText().startsWith(QStringLiteral("Audio server not running.")));
    EXPECT_EQ(h.model.step(), Step::microphone);

    h.model.checkMicrophone();
    // back() takes the newest request, whether or not the answered one is still in the list.
    h.fakes.permissions->pendingMicRequests.back()(kMicrophone);
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.model.step() == Step::accessibility; }, 5000));
}

// Loading fails for as long as the fake store says the model is not present, while an installed
// copy exists; that is when the controller makes its offer. The load after the copy succeeds only
// if installing has set `present`, so reaching the microphone step shows that both the copy and
// the second load took place.
TEST(OnboardingViewModel, OffersTheInstalledModelWhenTheControllerDoes) {
    Harness h;
    h.fakes.modelStore->installed = true;
    h.fakes.modelStore->present = false;
    h.fakes.transcriber->prepareBehaviour = [&](const auto&, std::stop_token) {
        if (!h.fakes.modelStore->present) throw tessarine::SystemError("libcurl", 6, "Could not resolve host");
    };
    h.state->loadModelIfNeeded();
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.model.installedModelOffered(); }, 5000));
    EXPECT_TRUE(h.model.failed());

    h.model.useInstalledModel();
    // Read without a wait: the offer must be gone and the label changed as soon as the call
    // returns, or the button could be pressed twice during the copy.
    EXPECT_FALSE(h.model.installedModelOffered());
    EXPECT_EQ(h.model.progressLabel(), QStringLiteral("Copying the installed model…"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.model.step() == Step::microphone; }, 5000));
    EXPECT_EQ(h.fakes.modelStore->installs, 1);
}

// An object of another type counts as no controller, so each call below has to return without
// reaching for one. checkMicrophone() must also leave its running flag off, since no answer would
// ever come to clear it.
TEST(OnboardingViewModel, IgnoresObjectsThatAreNotTheController) {
    OnboardingViewModel model;
    QObject other;
    model.setAppState(&other);
    EXPECT_EQ(model.appState(), nullptr);
    model.syncStep();
    model.tryAgain();
    model.useInstalledModel();
    model.checkMicrophone();
    EXPECT_FALSE(model.checkingMicrophone());
    EXPECT_EQ(model.step(), Step::download);
    EXPECT_EQ(model.progressLabel(), QStringLiteral("Preparing…"));
}

}  // namespace
}  // namespace vesperly::testing
