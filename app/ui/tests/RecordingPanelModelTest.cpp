/*
 * Checks what the recording panel shows for each phase: bars, content, readout text and tone. Most
 * tests feed the model by hand through setPhase(), setLevel() and setElapsed(); the last connects
 * it to a controller running on fakes and drives it with key presses. The bars carry state from
 * one phase to the next, so the order of calls matters in these tests.
 */
#include "ui/RecordingPanelModel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <limits>

#include "FakeCollaborators.h"
#include "core/AppState.h"

namespace vesperly {
namespace {

using Phase = TranscriptionPhase;
using Content = RecordingPanelModel::Content;
using Tone = RecordingPanelModel::Tone;

// The picture of a model with no sound in it: each bar at the silent height.
QList<qreal> flat() { return QList<qreal>(LevelHistory::kBarCount, LevelHistory::kSilence); }

TEST(RecordingPanelModelTest, BarsFollowLevelsOnlyWhileRecording) {
    for (const Phase& phase : {Phase::idle(), Phase::transcribing(), Phase::error("x")}) {
        // A fresh model for each phase, so bars from one case can't leak into the next.
        RecordingPanelModel model;
        model.setPhase(phase);
        QSignalSpy changes(&model, &RecordingPanelModel::barsChanged);
        model.setLevel(1.0f);
        EXPECT_EQ(model.bars(), flat()) << phase.toString().toStdString();
        EXPECT_EQ(changes.count(), 0);
    }

    RecordingPanelModel model;
    model.setPhase(Phase::recording());
    model.setLevel(1.0f);
    // NaN must still take a slot, as a silent bar, rather than be dropped or spread into the
    // picture.
    model.setLevel(std::numeric_limits<float>::quiet_NaN());
    model.setLevel(0.0f);
    model.setLevel(0.0f);  // a repeated level is still a new block
    const QList<qreal> bars = model.bars();
    ASSERT_EQ(bars.size(), 22);
    // Four levels fill indices 18 to 21 of 22. The 1.0 came first, so it has moved furthest left,
    // to index 18.
    EXPECT_EQ(bars.mid(18), (QList<qreal>{1.0, 0.08, 0.08, 0.08}));
    EXPECT_EQ(bars.mid(0, 18), QList<qreal>(18, 0.08));
}

TEST(RecordingPanelModelTest, LevelsWhileTranscribingKeepTheLastPicture) {
    RecordingPanelModel model;
    model.setPhase(Phase::recording());
    model.setLevel(0.5f);
    const QList<qreal> recorded = model.bars();
    model.setPhase(Phase::transcribing());
    // A full level differs clearly from the recorded 0.5, so a bar added by mistake would change
    // the list.
    model.setLevel(1.0f);
    EXPECT_EQ(model.bars(), recorded);
}

TEST(RecordingPanelModelTest, IdleFlattensTheBarsAfterLeavingTheWaveform) {
    RecordingPanelModel model;
    model.setPhase(Phase::recording());
    for (int i = 0; i < 5; ++i) model.setLevel(0.7f);

    // The view animates bars only while it shows the waveform, so the content
    // must have moved on before the bars flatten.
    QStringList order;
    QObject::connect(&model, &RecordingPanelModel::contentChanged, [&] { order << "content"; });
    QObject::connect(&model, &RecordingPanelModel::barsChanged, [&] { order << "bars"; });
    model.setPhase(Phase::idle());
    EXPECT_EQ(model.bars(), flat());
    // Comparing the whole list also proves that each signal fires just once on the way to idle.
    EXPECT_EQ(order, (QStringList{"content", "bars"}));

    model.setPhase(Phase::recording());
    EXPECT_EQ(model.bars(), flat()) << "the next recording starts from a flat line";
}

// Unlike idle, an error leaves the last picture in place.
TEST(RecordingPanelModelTest, ErrorKeepsTheBars) {
    RecordingPanelModel model;
    model.setPhase(Phase::recording());
    model.setLevel(0.7f);
    const QList<qreal> recorded = model.bars();
    model.setPhase(Phase::error("Recording failed"));
    EXPECT_EQ(model.bars(), recorded);
}

struct PhaseView {
    Phase phase;
    Content content;
    QString text;
    Tone tone;
};

TEST(RecordingPanelModelTest, ContentReadoutAndToneFollowThePhase) {
    const PhaseView views[] = {
        {Phase::recording(), Content::Waveform, "7.3s", Tone::Primary},
        {Phase::transcribing(), Content::Shimmer, "thinking", Tone::Transcribing},
        {Phase::idle(), Content::Empty, "", Tone::Secondary},
        {Phase::error("x"), Content::Empty, "", Tone::Secondary},
    };
    for (const PhaseView& view : views) {
        RecordingPanelModel model;
        // Set before any phase, so the model must hold the time until recording shows it. 7.39
        // gives "7.3s": tenths are cut off, not rounded.
        model.setElapsed(7.39);
        // Through recording first, so that every case is a change.
        model.setPhase(Phase::recording());
        model.setPhase(view.phase);
        EXPECT_EQ(model.content(), view.content) << view.phase.toString().toStdString();
        EXPECT_EQ(model.readoutText(), view.text) << view.phase.toString().toStdString();
        EXPECT_EQ(model.readoutTone(), view.tone) << view.phase.toString().toStdString();
    }
}

TEST(RecordingPanelModelTest, ReadoutRunsWithTheElapsedTime) {
    RecordingPanelModel model;
    model.setPhase(Phase::recording());
    // Attached after recording starts, so the text change from entering that phase isn't counted.
    QSignalSpy changes(&model, &RecordingPanelModel::readoutTextChanged);
    model.setElapsed(0.05);
    model.setElapsed(0.09);  // same text: no change
    // From a minute on the format switches to minutes and seconds: 65.9 is 1 minute and 5 whole
    // seconds. This is the one change counted, since 0.05 and 0.09 both still read "0.0s".
    model.setElapsed(65.9);
    EXPECT_EQ(model.readoutText(), "1:05");
    EXPECT_EQ(changes.count(), 1);
}

TEST(RecordingPanelModelTest, FollowsTheController) {
    testing::Fakes fakes;
    // These references let the test drive the fakes after the bundle has moved into the
    // controller.
    testing::FakeRecorder& recorder = *fakes.recorder;
    testing::FakeShortcutFacility& keys = *fakes.shortcuts;
    AppState state(std::move(fakes.bundle));
    // The microphone grant and the model both arrive through the event loop; the key press below
    // relies on both being ready.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.micGranted(); }, 5000));
    state.loadModelIfNeeded();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.modelStatus() == ModelStatus::ready(); }, 5000));

    RecordingPanelModel model;
    model.follow(state);
    EXPECT_EQ(model.content(), Content::Empty);

    keys.press();
    // Checked without waiting: the phase must reach the model within press() itself. The level
    // further down may take turns of the event loop, hence the wait there.
    EXPECT_EQ(model.content(), Content::Waveform);
    EXPECT_EQ(model.readoutText(), "0.0s");
    recorder.onLevel(1.0f);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.bars().back() == 1.0; }, 5000));

    recorder.samples.assign(100, 0.0f);  // too short: straight back to idle
    keys.release();
    EXPECT_EQ(model.content(), Content::Empty);
    EXPECT_EQ(model.bars(), flat());
}

}  // namespace
}  // namespace vesperly
