#pragma once

#include <QObject>
#include <QString>

#include "ui/StatusLine.h"

namespace vesperly {

class AppState;

/// The tray's live status line (see statusLine()) and icon state, re-evaluated
/// whenever the controller writes its phase, model status, microphone or key,
/// or a problem with the last insertion comes or goes; and the controller's
/// notices.
///
/// Thread-safety: GUI thread only.
class TrayMenuModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY statusLineChanged)

public:
    /// `state` must outlive the model or be destroyed with it.
    explicit TrayMenuModel(const AppState& state, QObject* parent = nullptr);

    const QString& statusLine() const noexcept { return statusLine_; }
    TrayIconState iconState() const noexcept { return iconState_; }

signals:
    /// Emitted only when the text differs from the previous one.
    void statusLineChanged(const QString& statusLine);
    /// A short message to show for a moment (AppState::noticePosted).
    void noticePosted(const QString& text);
    /// Emitted only when the state differs from the previous one.
    void iconStateChanged(vesperly::TrayIconState state);

private:
    void update();
    QString currentProblem() const;
    QString currentLine() const;
    TrayIconState currentIcon() const;

    const AppState& state_;
    QString statusLine_;
    TrayIconState iconState_ = TrayIconState::idle;
};

}  // namespace vesperly
