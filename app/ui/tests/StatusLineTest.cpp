/*
 * Pins down which text and which tray icon result from a transcription phase, a model status and
 * an optional problem. A table of cases covers the two-argument status line, and plain tests add
 * the problem text and the key name. An error, a recording or a transcription decides the result
 * before the model does, and a problem counts only when the phase is idle and the model ready.
 */
#include "ui/StatusLine.h"

#include <gtest/gtest.h>

#include <limits>

namespace vesperly {
namespace {

using Phase = TranscriptionPhase;

struct StatusCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    Phase phase;
    ModelStatus status;
    QString expected;
};

// The table's tests are registered as Cases/StatusLineTest, so the plain tests named
// StatusLineTest below form a separate suite and do not clash with it.
class StatusLineTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLineTest, ShowsThePhaseFirstThenTheModel) {
    const StatusCase& c = GetParam();
    EXPECT_EQ(statusLine(c.phase, c.status), c.expected);
}

// 0.427 is cut to 42, not rounded. The description given to loading() does not appear in the
// expected line.
const ModelStatus kLoading42 = ModelStatus::loading(0.427, QStringLiteral("Downloading model…"));
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The percentage is truncated and clamped: 0.999 gives 99%, so 100% appears only when loading is
// complete, while -0.5 gives 0% and 3.0 gives 100%. NaN has to be caught explicitly, since
// comparisons with it are false and converting it to an integer is undefined; it shows as 0%.
// Error text passes through unchanged, including its percent sign and quotes, so it must not be
// used as a format string.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLineTest,
    ::testing::Values(
        StatusCase{"Loading42", Phase::idle(), kLoading42, "Loading model... 42%"},
        StatusCase{"Loading0", Phase::idle(), ModelStatus::loading(0, "Preparing…"), "Loading model... 0%"},
        StatusCase{"Loading100", Phase::idle(), ModelStatus::loading(1.0, "x"), "Loading model... 100%"},
        StatusCase{"LoadingTruncates", Phase::idle(), ModelStatus::loading(0.999, "x"), "Loading model... 99%"},
        StatusCase{"LoadingBelowRange", Phase::idle(), ModelStatus::loading(-0.5, "x"), "Loading model... 0%"},
        StatusCase{"LoadingAboveRange", Phase::idle(), ModelStatus::loading(3.0, "x"), "Loading model... 100%"},
        StatusCase{"LoadingNotANumber", Phase::idle(), ModelStatus::loading(kNaN, "x"), "Loading model... 0%"},
        StatusCase{"NotLoaded", Phase::idle(), ModelStatus::notLoaded(), "Corvel not loaded"},
        StatusCase{"Ready", Phase::idle(), ModelStatus::ready(), "Ready. Hold shortcut to dictate."},
        StatusCase{"ModelFailed", Phase::idle(), ModelStatus::failed("disk full"), "Model error: disk full"},
        StatusCase{"Recording", Phase::recording(), ModelStatus::ready(), "Recording..."},
        StatusCase{"Transcribing", Phase::transcribing(), ModelStatus::ready(), "Transcribing..."},
        StatusCase{"ErrorVerbatim", Phase::error("Recording failed: 50% \"odd\" text"), ModelStatus::ready(),
                   "Error: Recording failed: 50% \"odd\" text"},
        StatusCase{"ErrorWhileLoading", Phase::error("Microphone permission required"), kLoading42,
                   "Error: Microphone permission required"},
        StatusCase{"ErrorWhileModelFailed", Phase::error("m"), ModelStatus::failed("f"), "Error: m"},
        StatusCase{"ErrorWhileNotLoaded", Phase::error("m"), ModelStatus::notLoaded(), "Error: m"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(StatusLineProblemTest, AProblemReplacesOnlyTheReadyLine) {
    const QString problem = QStringLiteral("Key unavailable: ` is in use by another application");
    EXPECT_EQ(statusLine(Phase::idle(), ModelStatus::ready(), problem), problem);
    EXPECT_EQ(statusLine(Phase::recording(), ModelStatus::ready(), problem), "Recording...");
    // A model that is not loaded outranks the problem, just as a recording does.
    EXPECT_EQ(statusLine(Phase::idle(), ModelStatus::notLoaded(), problem), "Corvel not loaded");
}

// The ready line names the key and gives way to a microphone that cannot be
// used; anything busier (loading, recording, an error) is shown as before.
TEST(StatusLineTest, ReadyNamesTheKeyUnlessTheMicrophoneIsMissing) {
    const ModelStatus ready = ModelStatus::ready();
    // An empty problem means there is none. With a key name given, it takes the place of the word
    // "shortcut" in the default ready line.
    EXPECT_EQ(statusLine(Phase::idle(), ready, {}, "`"), "Ready. Hold ` to dictate.");
    EXPECT_EQ(statusLine(Phase::idle(), ready, {}, "Ctrl+F9"), "Ready. Hold Ctrl+F9 to dictate.");
    EXPECT_EQ(statusLine(Phase::idle(), ready, "No microphone found", "`"), "No microphone found");
    EXPECT_EQ(statusLine(Phase::idle(), kLoading42, "No microphone found", "`"), "Loading model... 42%");
    EXPECT_EQ(statusLine(Phase::recording(), ready, "Audio server not running", "`"), "Recording...");
}

TEST(StatusLineTest, IconStates) {
    struct Case {
        Phase phase;
        ModelStatus status;
        QString microphoneProblem;
        TrayIconState expected;
    };
    // Loading and not loaded both keep the idle icon, and only a failed model turns it to error. A
    // microphone problem shows as an error when the model is ready but not while it is loading,
    // the same precedence as in the status line.
    const std::vector<Case> cases = {
        {Phase::idle(), ModelStatus::ready(), {}, TrayIconState::idle},
        {Phase::idle(), kLoading42, {}, TrayIconState::idle},
        {Phase::idle(), ModelStatus::notLoaded(), {}, TrayIconState::idle},
        {Phase::recording(), ModelStatus::ready(), {}, TrayIconState::recording},
        {Phase::transcribing(), ModelStatus::ready(), {}, TrayIconState::transcribing},
        {Phase::error("x"), ModelStatus::ready(), {}, TrayIconState::error},
        {Phase::idle(), ModelStatus::failed("disk full"), {}, TrayIconState::error},
        {Phase::idle(), ModelStatus::ready(), "No microphone found", TrayIconState::error},
        {Phase::idle(), kLoading42, "No microphone found", TrayIconState::idle},
    };
    for (const Case& c : cases) {
        // The cases have no names, so a failure prints the three inputs to tell which row it was.
        EXPECT_EQ(trayIconState(c.phase, c.status, c.microphoneProblem), c.expected)
            << c.phase.toString().toStdString() << " " << c.status.toString().toStdString() << " "
            << c.microphoneProblem.toStdString();
    }
}

}  // namespace
}  // namespace vesperly
