/*
 * Creates windows from a fixed table of QML sources and caches them by identifier. open() asks the
 * cache first; on a miss, create() finds the table entry, instantiates its component and stores
 * the window for later calls. The cache holds QPointers, so a window destroyed elsewhere reads as
 * null and the next open() builds a new one.
 */
#include "ui/SceneManager.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <array>

#include "core/Log.h"
#include "ui/WindowActivation.h"

namespace vesperly {

namespace {

struct Scene {
    QLatin1StringView identifier;
    QLatin1StringView title;
    QLatin1StringView source;
};

constexpr std::array kScenes{
    Scene{QLatin1StringView("onboarding"), QLatin1StringView("Welcome to Vesperly"),
          QLatin1StringView("qrc:/qt/qml/Vesperly/Windows/OnboardingWindow.qml")},
    Scene{QLatin1StringView("settings"), QLatin1StringView("Settings"),
          QLatin1StringView("qrc:/qt/qml/Vesperly/Windows/SettingsWindow.qml")},
};

const Scene* findScene(const QString& identifier) {
    for (const Scene& scene : kScenes) {
        // The match is exact and case-sensitive: "Settings" finds nothing.
        if (identifier == scene.identifier) return &scene;
    }
    return nullptr;
}

}  // namespace

SceneManager::SceneManager(QQmlEngine& engine, QObject& appState, QObject& services, QObject* parent)
    : QObject(parent), engine_(engine), appState_(appState), services_(services) {}

SceneManager::~SceneManager() {
    // Deleting null does nothing, so entries whose window is already gone need no check.
    for (const QPointer<QQuickWindow>& window : std::as_const(windows_)) delete window.data();
}

QQuickWindow* SceneManager::open(const QString& identifier) {
    QQuickWindow* window = this->window(identifier);
    if (!window) window = create(identifier);
    if (!window) return nullptr;
    window->show();
    bringToFront(window);
    return window;
}

QQuickWindow* SceneManager::window(const QString& identifier) const { return windows_.value(identifier); }

QQuickWindow* SceneManager::create(const QString& identifier) {
    const Scene* scene = findScene(identifier);
    if (!scene) {
        Log::error(QStringLiteral("No window named ") + identifier);
        return nullptr;
    }
    QQmlComponent component(&engine_, QUrl(QString(scene->source)));
    // The properties are set before creation completes, so the window's bindings find them on
    // first evaluation.
    QObject* object = component.createWithInitialProperties(
        {{QStringLiteral("appState"), QVariant::fromValue(&appState_)},
         {QStringLiteral("services"), QVariant::fromValue(&services_)}});
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) {
        // The cast also fails for a root object that is not a window, which would leak without
        // this; after a failed load the pointer is null.
        delete object;
        for (const QQmlError& error : component.errors()) {
            Log::error(QStringLiteral("Window \"%1\": %2").arg(identifier, error.toString()));
        }
        return nullptr;
    }
    // Keeps the QML garbage collector from deleting the window; the destructor does that.
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    window->setTitle(QString(scene->title));
    windows_.insert(identifier, window);
    return window;
}

}  // namespace vesperly
