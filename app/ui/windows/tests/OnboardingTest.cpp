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

struct ProgressCase {
    ModelStatus status;
    double value;
    const char* label;
    const char* percentage;
};

TEST(OnboardingProgress, LabelPercentageAndBarFollowTheModelStatus) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ProgressCase cases[] = {
        {ModelStatus::loading(0.427, "Downloading model… (3/7 files)"), 0.427, "Downloading model… (3/7 files)", "42%"},
        {ModelStatus::loading(0.29, "Compiling Encoder…"), 0.29, "Compiling Encoder…", "29%"},
        {ModelStatus::loading(0.999, "x"), 0.999, "x", "99%"},
        {ModelStatus::loading(0.004, "x"), 0.004, "x", "0%"},
        {ModelStatus::loading(0, "Preparing…"), 0, "Preparing…", ""},
        {ModelStatus::loading(-0.5, "x"), 0, "x", ""},
        {ModelStatus::loading(nan, "x"), 0, "x", ""},
        {ModelStatus::loading(1.0, "Compiling Decoder…"), 1.0, "Compiling Decoder…", "100%"},
        {ModelStatus::loading(1.5, "x"), 1.0, "x", "100%"},
        {ModelStatus::ready(), 1.0, "Model ready", "100%"},
        {ModelStatus::notLoaded(), 0, "Preparing…", ""},
        {ModelStatus::failed("The network connection was lost."), 0, "Download failed", ""},
    };
    for (const auto& c : cases) {
        const std::string name = c.status.toString().toStdString();
        EXPECT_DOUBLE_EQ(progressValue(c.status), c.value) << name;
        EXPECT_EQ(progressLabel(c.status), QString::fromUtf8(c.label)) << name;
        EXPECT_EQ(progressPercentage(c.status), QString::fromUtf8(c.percentage)) << name;
    }
}

struct StepCase {
    ModelStatus status;
    bool mic;
    bool accessibility;
    Step expected;
};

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

TEST(OnboardingSteps, EachStepHasItsHeader) {
    const std::pair<Step, const char*> titles[] = {{Step::download, "Welcome to Vesperly"},
                                                   {Step::microphone, "Microphone access"},
                                                   {Step::accessibility, "Accessibility access"},
                                                   {Step::done, "All set"}};
    for (const auto& [step, title] : titles) {
        EXPECT_EQ(stepTitle(step), QString::fromUtf8(title));
        EXPECT_FALSE(stepSubtitle(step).isEmpty());
    }
    EXPECT_EQ(stepSubtitle(Step::download), QStringLiteral("Fetching the speech model. About 600 MB, one-time."));
    EXPECT_EQ(stepSubtitle(Step::done),
              QStringLiteral("Hold the key below Esc, talk, release. Your words appear at your cursor."));
}

/// A controller on fakes, observed by a view model as the window would.
struct Harness {
    explicit Harness(bool micAuthorized = false, bool trusted = false) {
        fakes.permissions->microphone =
            micAuthorized ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
        fakes.permissions->trusted = trusted;
        state = std::make_unique<AppState>(std::move(fakes.bundle));
        QCoreApplication::processEvents();  // the controller reads the microphone on a later turn
        model.setAppState(state.get());
    }

    void setMic(bool granted) {
        fakes.permissions->microphone = granted ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
        state->refreshPermissions();
        QCoreApplication::processEvents();
    }
    void setTrusted(bool trusted) {
        fakes.permissions->trusted = trusted;
        state->refreshPermissions();
        QCoreApplication::processEvents();
    }

    Fakes fakes;
    std::unique_ptr<AppState> state;
    OnboardingViewModel model;
};

TEST(OnboardingViewModel, ReadyWithBothPermissionsGoesStraightToDone) {
    Fakes fakes;
    AppState state(std::move(fakes.bundle));
    QCoreApplication::processEvents();
    state.setModelStatus(ModelStatus::ready());
    OnboardingViewModel model;
    EXPECT_EQ(model.step(), Step::download);
    model.setAppState(&state);  // the window is shown
    EXPECT_EQ(model.step(), Step::done);
    EXPECT_EQ(model.title(), QStringLiteral("All set"));
}

TEST(OnboardingViewModel, FollowsTheStateForwardsAndBack) {
    Harness h;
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

TEST(OnboardingViewModel, TryAgainShowsPreparingBeforeLoadingAgain) {
    Harness h;
    Gate gate;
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
    QObject::connect(&h.model, &OnboardingViewModel::progressChanged, [&] {
        seen.push_back({h.state->modelStatus().kind(), h.model.progressLabel(), h.model.progressPercentage()});
    });
    h.fakes.transcriber->prepareBehaviour = {};  // succeeds this time
    h.model.tryAgain();

    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, ModelStatus::Kind::notLoaded);
    EXPECT_EQ(seen[0].label, QStringLiteral("Preparing…"));
    EXPECT_EQ(seen[0].percentage, QString());
    EXPECT_EQ(seen[1].kind, ModelStatus::Kind::loading);
    EXPECT_TRUE(QTest::qWaitFor([&] { return h.state->modelStatus() == ModelStatus::ready(); }, 5000));
    EXPECT_EQ(h.fakes.transcriber->prepareCalls, 2);
    EXPECT_EQ(h.model.step(), Step::microphone);
}

TEST(OnboardingViewModel, IgnoresObjectsThatAreNotTheController) {
    OnboardingViewModel model;
    QObject other;
    model.setAppState(&other);
    EXPECT_EQ(model.appState(), nullptr);
    model.syncStep();
    model.tryAgain();
    EXPECT_EQ(model.step(), Step::download);
    EXPECT_EQ(model.progressLabel(), QStringLiteral("Preparing…"));
}

}  // namespace
}  // namespace vesperly::testing
