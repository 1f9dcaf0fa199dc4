/*
 * Translates phase, level and elapsed time into the values the panel's QML binds to. Each of the
 * state's signals feeds one setter; phase and elapsed time meet in updateReadout(), while levels
 * touch only the bar history. Content, text and tone are announced only when they differ from the
 * stored value, whereas a pushed level is announced even if the bars look the same.
 */
#include "ui/RecordingPanelModel.h"

#include "core/AppState.h"
#include "ui/TimeReadout.h"

namespace vesperly {

namespace {

// Idle and error both leave the switch for the shared Empty result. With no default label, a
// compiler that checks enum switches can point out a newly added kind here.
RecordingPanelModel::Content contentFor(const TranscriptionPhase& phase) {
    switch (phase.kind()) {
        case TranscriptionPhase::Kind::recording: return RecordingPanelModel::Content::Waveform;
        case TranscriptionPhase::Kind::transcribing: return RecordingPanelModel::Content::Shimmer;
        case TranscriptionPhase::Kind::idle:
        case TranscriptionPhase::Kind::error: break;
    }
    return RecordingPanelModel::Content::Empty;
}

RecordingPanelModel::Tone toneFor(const TranscriptionPhase& phase) {
    switch (phase.kind()) {
        case TranscriptionPhase::Kind::recording: return RecordingPanelModel::Tone::Primary;
        case TranscriptionPhase::Kind::transcribing: return RecordingPanelModel::Tone::Transcribing;
        case TranscriptionPhase::Kind::idle:
        case TranscriptionPhase::Kind::error: break;
    }
    return RecordingPanelModel::Tone::Secondary;
}

}  // namespace

RecordingPanelModel::RecordingPanelModel(QObject* parent) : QObject(parent) {}

void RecordingPanelModel::follow(const AppState& state) {
    // The model starts from the controller's current values without treating
    // them as changes, as a view built in the middle of a phase would.
    phase_ = state.phase();
    content_ = contentFor(phase_);
    elapsed_ = state.recordingElapsed();
    // Reads phase_ and elapsed_, so both have to be set by now.
    updateReadout();
    const AppState* source = &state;
    connect(source, &AppState::phaseChanged, this, [this, source] { setPhase(source->phase()); });
    connect(source, &AppState::audioLevelChanged, this, [this, source] { setLevel(source->audioLevel()); });
    connect(source, &AppState::recordingElapsedChanged, this,
            [this, source] { setElapsed(source->recordingElapsed()); });
}

void RecordingPanelModel::setPhase(const TranscriptionPhase& phase) {
    // A repeated phase stops here, so a second idle neither flattens the bars again nor emits
    // anything.
    if (phase == phase_) return;
    phase_ = phase;
    const Content content = contentFor(phase);
    // Going from idle to error keeps Content::Empty, so no contentChanged is sent, yet the readout
    // is still refreshed below. The new value is stored before the signal because listeners read
    // it back while the signal runs.
    if (content != content_) {
        content_ = content;
        emit contentChanged();
    }
    // Only idle clears the bars; transcribing and error leave the last waveform in the history.
    if (phase.kind() == TranscriptionPhase::Kind::idle) {
        history_.flatten();
        emit barsChanged();
    }
    updateReadout();
}

void RecordingPanelModel::setLevel(float level) {
    // Dropping levels outside recording keeps a late report from putting a bar back after idle has
    // flattened them.
    if (phase_.kind() != TranscriptionPhase::Kind::recording) return;
    // Every report is one captured block, so every report scrolls the picture,
    // even when it repeats the last level (a muted microphone keeps scrolling
    // silence in rather than freezing the last loud bars).
    history_.push(level);
    emit barsChanged();
}

void RecordingPanelModel::setElapsed(double seconds) {
    elapsed_ = seconds;
    updateReadout();
}

QList<qreal> RecordingPanelModel::bars() const {
    const LevelHistory::Bars& bars = history_.bars();
    // This is a copy, so QML holds a snapshot and depends on barsChanged to fetch the next one.
    return QList<qreal>(bars.begin(), bars.end());
}

QList<qreal> RecordingPanelModel::barOpacities() const {
    QList<qreal> opacities;
    opacities.reserve(LevelHistory::kBarCount);
    for (std::size_t i = 0; i < LevelHistory::kBarCount; ++i) opacities.append(LevelHistory::opacity(i));
    return opacities;
}

qreal RecordingPanelModel::drawnBarHeight(qreal fraction, qreal trackHeight) const {
    return LevelHistory::drawnHeight(fraction, trackHeight);
}

void RecordingPanelModel::updateReadout() {
    const QString text = TimeReadout::text(phase_, elapsed_);
    // Elapsed time can change without changing the displayed text; comparing the text spares QML a
    // needless update.
    if (text != readoutText_) {
        readoutText_ = text;
        emit readoutTextChanged();
    }
    const Tone tone = toneFor(phase_);
    if (tone != readoutTone_) {
        readoutTone_ = tone;
        emit readoutToneChanged();
    }
}

}  // namespace vesperly
