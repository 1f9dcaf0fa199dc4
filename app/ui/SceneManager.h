#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

class QQmlEngine;
class QQuickWindow;

namespace vesperly {

/// Opens the application's windows by identifier, one instance each.
///
/// Identifiers: "onboarding" ("Welcome to Vesperly") and "settings"
/// ("Settings"), loaded from the Vesperly.Windows QML module with the initial
/// properties `appState` and `services`. A window is created on its first
/// opening and kept; closing it only hides it, and opening it again shows and
/// raises the same window.
///
/// Thread-safety: GUI thread only.
class SceneManager : public QObject {
    Q_OBJECT

public:
    /// `engine`, `appState` and `services` must outlive the manager.
    SceneManager(QQmlEngine& engine, QObject& appState, QObject& services, QObject* parent = nullptr);
    ~SceneManager() override;

    /// Shows the window `identifier` (creating it the first time), raises it and
    /// asks for keyboard focus. Returns the window, or null for an unknown
    /// identifier or a window that failed to load (the failure is logged).
    QQuickWindow* open(const QString& identifier);

    /// The window `identifier` if it was created, else null.
    QQuickWindow* window(const QString& identifier) const;

private:
    QQuickWindow* create(const QString& identifier);

    QQmlEngine& engine_;
    QObject& appState_;
    QObject& services_;
    QHash<QString, QPointer<QQuickWindow>> windows_;
};

}  // namespace vesperly
