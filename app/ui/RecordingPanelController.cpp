/*
 * Builds the panel's window once and afterwards only sizes, places, shows and hides it. A phase
 * change travels from the state's signal through deliver(), which queues a copy, to handle(),
 * which picks show() or hide(). Setup order matters: the surface format has to be set before the
 * native window is created, and the model has to be handed over before the QML is loaded.
 */
#include "ui/RecordingPanelController.h"

#include <QCursor>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSurfaceFormat>

#include "core/AppState.h"
#include "core/Log.h"
#include "platform/SwayWindowRules.h"
#include "ui/PanelPlacement.h"
#include "ui/X11WindowHints.h"

namespace vesperly {

namespace {

const QUrl kPanelSource(QStringLiteral("qrc:/qt/qml/Vesperly/RecordingPanel.qml"));

/// The screen the user is looking at: the one under the pointer, else the
/// primary one.
QScreen* currentScreen() {
    if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) return screen;
    return QGuiApplication::primaryScreen();
}

bool onWayland() { return QGuiApplication::platformName().startsWith(QStringLiteral("wayland")); }

}  // namespace

RecordingPanelController::RecordingPanelController(const AppState& state, QQmlEngine& engine, QObject* parent)
    : QObject(parent), view_(std::make_unique<QQuickView>(&engine, nullptr)) {
    // The model takes over the state's values before the QML loads, so the first bindings already
    // see them. It updates directly on each signal while handle() runs queued, so show() measures
    // the content after the model has taken the change.
    model_.follow(state);

    view_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                    Qt::WindowTransparentForInput);
    view_->setTitle(QStringLiteral("Vesperly recording"));
    // The capsule draws its own shadow inside a transparent margin.
    QSurfaceFormat format = view_->format();
    format.setAlphaBufferSize(8);
    view_->setFormat(format);
    view_->setColor(Qt::transparent);
    view_->setResizeMode(QQuickView::SizeViewToRootObject);
    // Has to precede setSource(), which creates the root object with these values.
    view_->setInitialProperties({{QStringLiteral("panelModel"), QVariant::fromValue(&model_)}});
    view_->setSource(kPanelSource);
    // A failed load is logged and construction goes on; show() then finds no root object and skips
    // the sizing.
    if (view_->status() != QQuickView::Ready) {
        for (const QQmlError& error : view_->errors()) Log::error(QStringLiteral("Recording panel: ") + error.toString());
    }
    view_->create();
    view_->installEventFilter(this);
    if (onWayland()) {
        // Qt has no layer surfaces here, so the panel is an ordinary window,
        // and a tiling compositor would focus it and give it a tile; sway can
        // be told otherwise.
        SwayWindowRules::keepOverlayOutOfFocus(view_->title());
    }

    const AppState* source = &state;
    connect(source, &AppState::phaseChanged, this, [this, source] { deliver(source->phase()); });
    deliver(state.phase());
}

// Members are destroyed in reverse order, so the view and its QML go before the model they are
// bound to.
RecordingPanelController::~RecordingPanelController() = default;

QQuickWindow& RecordingPanelController::window() const { return *view_; }

bool RecordingPanelController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_.get() && event->type() == QEvent::Expose && view_->isExposed()) {
        setEmptyInputShape(*view_);
    }
    // The base class returns false, so the view still receives the expose event and draws.
    return QObject::eventFilter(watched, event);
}

void RecordingPanelController::deliver(const TranscriptionPhase& phase) {
    // The lambda holds its own copy, because the reference may no longer be valid when the event
    // loop runs it. Naming this as the receiver is what makes Qt discard pending calls on
    // destruction.
    QMetaObject::invokeMethod(this, [this, phase] { handle(phase); }, Qt::QueuedConnection);
}

void RecordingPanelController::handle(const TranscriptionPhase& phase) {
    switch (phase.kind()) {
        case TranscriptionPhase::Kind::recording:
        case TranscriptionPhase::Kind::transcribing: show(); return;
        case TranscriptionPhase::Kind::idle:
        case TranscriptionPhase::Kind::error: view_->hide(); return;
    }
}

void RecordingPanelController::show() {
    QScreen* screen = currentScreen();
    if (!screen) return;
    if (const QQuickItem* root = view_->rootObject()) {
        // Rounded up so that a fractional size is not clipped: 200.3 becomes 201.
        const QSize fitting(qCeil(root->implicitWidth()), qCeil(root->implicitHeight()));
        if (fitting.width() > 0 && fitting.height() > 0) {
            // A window of fixed size floats in tiling compositors rather than taking a tile.
            if (onWayland()) {
                view_->setMinimumSize(fitting);
                view_->setMaximumSize(fitting);
            }
            view_->resize(fitting);
        }
    }
    // Computed after the resize because it depends on the final size: a 200 by 60 panel on a 1920
    // by 1080 area at the origin lands at (860, 940).
    const std::optional<QPoint> position = panelPosition(screen->availableGeometry(), view_->size());
    if (!position) return;
    // Going from recording to transcribing finds the panel already visible, so it is only resized
    // and moved, and keeps the screen and hints it was shown with.
    if (!view_->isVisible()) {
        view_->setScreen(screen);
        keepOnAllDesktopsAndOffTaskbar(*view_);
    }
    view_->setPosition(*position);
    view_->show();
    view_->raise();
}

}  // namespace vesperly
