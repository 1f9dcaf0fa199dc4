#pragma once

#include <QObject>
#include <memory>

#include "core/TranscriptionPhase.h"
#include "ui/RecordingPanelModel.h"

class QQmlEngine;
class QQuickView;
class QQuickWindow;

namespace vesperly {

class AppState;

/// Owns the floating recording panel and shows or hides it as the dictation
/// phase changes: shown on recording and transcribing (placed again on every
/// show), hidden at once on idle and error.
///
/// The panel never takes keyboard focus, lets every click through to the window
/// beneath, stays above other windows, on every desktop and out of the taskbar.
/// It is built hidden when the controller is made and only shown and hidden
/// afterwards, never rebuilt.
///
/// On Wayland the panel is an ordinary window (Qt 6.4 cannot make layer
/// surfaces): of fixed size, so tiling compositors float it, and under sway
/// exempted by window rules from the focus a new window gets (the keyboard
/// stays with the window being dictated into). Other compositors decide for
/// themselves whether a window that does not accept focus gets it.
///
/// Phase changes reach the panel on a later turn of the event loop, each with
/// the value it was written with, repeats included; the current phase is
/// delivered once right after construction. Deliveries still queued when the
/// controller is destroyed are dropped.
///
/// Thread-safety: GUI thread only.
class RecordingPanelController : public QObject {
    Q_OBJECT

public:
    /// `state` and `engine` must outlive the controller.
    RecordingPanelController(const AppState& state, QQmlEngine& engine, QObject* parent = nullptr);
    ~RecordingPanelController() override;

    RecordingPanelController(const RecordingPanelController&) = delete;
    RecordingPanelController& operator=(const RecordingPanelController&) = delete;

    /// The panel window (for tests and screenshots).
    QQuickWindow& window() const;
    const RecordingPanelModel& model() const noexcept { return model_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void deliver(const TranscriptionPhase& phase);
    void handle(const TranscriptionPhase& phase);
    void show();

    RecordingPanelModel model_;
    std::unique_ptr<QQuickView> view_;
};

}  // namespace vesperly
