#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "core/TranscriptionPhase.h"
#include "ui/LevelHistory.h"

namespace vesperly {

class AppState;

/// What the recording panel shows, derived from the controller's phase,
/// microphone level and elapsed time; the QML only lays it out and animates it.
///
/// The waveform keeps the last 22 levels while recording; levels reported in any
/// other phase leave it unchanged. Entering idle flattens it, so every recording
/// starts from a flat line. On that change `content` is updated before `bars`,
/// so a view that animates the bars only while showing the waveform flattens
/// them without animation.
///
/// Thread-safety: GUI thread only.
class RecordingPanelModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the recording panel's controller")
    Q_PROPERTY(Content content READ content NOTIFY contentChanged)
    /// 22 bar heights, fractions of the waveform's height, oldest first.
    Q_PROPERTY(QList<qreal> bars READ bars NOTIFY barsChanged)
    /// The opacity of each bar, oldest first.
    Q_PROPERTY(QList<qreal> barOpacities READ barOpacities CONSTANT)
    Q_PROPERTY(QString readoutText READ readoutText NOTIFY readoutTextChanged)
    Q_PROPERTY(Tone readoutTone READ readoutTone NOTIFY readoutToneChanged)

public:
    // QML reads enumerators only when they start with a capital letter.

    /// What the waveform area shows.
    enum class Content {
        Empty,     ///< idle and error: a clear area
        Waveform,  ///< recording: the level bars
        Shimmer,   ///< transcribing: the sweeping highlight
    };
    Q_ENUM(Content)

    /// The readout's colour.
    enum class Tone {
        Primary,       ///< the primary label colour at 88 % (recording)
        Transcribing,  ///< the panel's transcribing colour
        Secondary,     ///< the secondary label colour (idle, error)
    };
    Q_ENUM(Tone)

    explicit RecordingPanelModel(QObject* parent = nullptr);

    /// Copies the controller's phase, level and elapsed time now and whenever
    /// they are written. `state` must outlive the model or be destroyed with it.
    void follow(const AppState& state);

    void setPhase(const TranscriptionPhase& phase);
    void setLevel(float level);
    void setElapsed(double seconds);

    const TranscriptionPhase& phase() const noexcept { return phase_; }
    Content content() const noexcept { return content_; }
    QList<qreal> bars() const;
    QList<qreal> barOpacities() const;
    const QString& readoutText() const noexcept { return readoutText_; }
    Tone readoutTone() const noexcept { return readoutTone_; }

    /// The drawn height of a bar: never under 3 pixels, at most the full height.
    Q_INVOKABLE qreal drawnBarHeight(qreal fraction, qreal trackHeight) const;

signals:
    void contentChanged();
    void barsChanged();
    void readoutTextChanged();
    void readoutToneChanged();

private:
    void updateReadout();

    TranscriptionPhase phase_;
    Content content_ = Content::Empty;
    LevelHistory history_;
    double elapsed_ = 0;
    QString readoutText_;
    Tone readoutTone_ = Tone::Secondary;
};

}  // namespace vesperly
