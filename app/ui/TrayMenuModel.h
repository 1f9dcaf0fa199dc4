#pragma once

#include <QObject>
#include <QString>

namespace vesperly {

class AppState;

/// The tray menu's live status line (see statusLine()), re-evaluated whenever
/// the controller writes its phase or model status or a problem with the key
/// or the last insertion comes or goes; and the controller's notices.
///
/// Thread-safety: GUI thread only.
class TrayMenuModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY statusLineChanged)

public:
    /// `state` must outlive the model or be destroyed with it.
    explicit TrayMenuModel(const AppState& state, QObject* parent = nullptr);

    const QString& statusLine() const noexcept { return statusLine_; }

signals:
    /// Emitted only when the text differs from the previous one.
    void statusLineChanged(const QString& statusLine);
    /// A short message to show for a moment (AppState::noticePosted).
    void noticePosted(const QString& text);

private:
    void update();
    QString currentLine() const;

    const AppState& state_;
    QString statusLine_;
};

}  // namespace vesperly
