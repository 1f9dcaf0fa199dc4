#pragma once

#include <QIcon>
#include <QObject>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace vesperly {

class TrayMenuModel;

/// The application's permanent presence: a tray icon (a StatusNotifierItem where
/// the desktop has a watcher, an XEmbed icon otherwise) whose menu shows, top to
/// bottom, the live status line as a disabled item, "Settings..." (Ctrl+,) and
/// "Quit Vesperly" (Ctrl+Q), with separators between. The icon follows the
/// model's icon state (trayIcon()); its tooltip repeats the status line. Texts
/// are shown as they are: an "&" in a status line is not taken for a mnemonic.
/// The model's notices pop up from the icon.
///
/// Thread-safety: GUI thread only.
class TrayIcon : public QObject {
    Q_OBJECT

public:
    /// How long a notice stays up.
    static constexpr int kNoticeMs = 4000;

    /// `model` must outlive the icon. The icon is not shown until show().
    explicit TrayIcon(const TrayMenuModel& model, QObject* parent = nullptr);
    ~TrayIcon() override;

    /// Shows the icon when the desktop has a tray and returns true; otherwise
    /// logs that there is none and returns false (the application keeps running).
    bool show();

    /// Shows `text` as a message from the icon for a moment (nothing without a tray).
    void showNotice(const QString& text);

    QMenu& menu() const noexcept { return *menu_; }
    QSystemTrayIcon& icon() const noexcept { return *icon_; }

    /// The bundled icon, or the theme's microphone icon when it cannot be loaded.
    static QIcon applicationIcon();

    /// `text` for a menu item's label: every "&" doubled, so it shows as itself.
    static QString menuLabel(const QString& text);

    /// The status line's menu item.
    QAction& statusAction() const noexcept { return *statusAction_; }

signals:
    void settingsRequested();
    void quitRequested();
    /// The menu is about to open.
    void menuAboutToShow();

private:
    void showStatus(const QString& statusLine);

    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    QAction* statusAction_ = nullptr;
};

}  // namespace vesperly
