#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QVariantMap>
#include <memory>

namespace vesperly::testing {

/// Stands in for the application's actions the windows call; records each call.
class RecordingServices : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void openSoundSettings() { calls << QStringLiteral("openSoundSettings"); }
    Q_INVOKABLE void openAccessibilityHelp() { calls << QStringLiteral("openAccessibilityHelp"); }
    Q_INVOKABLE void openLogFile() { calls << QStringLiteral("openLogFile"); }
    Q_INVOKABLE void openContactPage() { calls << QStringLiteral("openContactPage"); }
    Q_INVOKABLE void setLaunchAtLogin(bool enabled) {
        calls << QStringLiteral("setLaunchAtLogin(%1)").arg(enabled ? "true" : "false");
    }

    QStringList calls;
};

/// Creates one of the module's windows the way the application does: from its
/// resource URL, with the controller and the services as initial properties.
/// Collects every warning the QML engine reports.
class WindowHarness {
public:
    WindowHarness();
    ~WindowHarness();

    /// "OnboardingWindow" or "SettingsWindow"; null (with errors in warnings())
    /// when it cannot be created. The window is not shown yet.
    QQuickWindow* create(const QString& name, QObject* appState);

    /// The item with this objectName anywhere in the window (or in `within`).
    QQuickItem* item(const char* objectName, QQuickItem* within = nullptr) const;
    /// Shows the window and waits until it is on screen.
    bool show();
    /// Scrolls `item` into view when it sits in a scrolling area, then clicks
    /// its middle; false when there is no such item or it is off the window.
    [[nodiscard]] bool click(QQuickItem* item);

    const QStringList& warnings() const noexcept { return warnings_; }
    RecordingServices services;

private:
    QQmlEngine engine_;
    std::unique_ptr<QQuickWindow> window_;
    QStringList warnings_;
};

}  // namespace vesperly::testing
