/*
 * Loads a window from the QML module's resources, finds items in it and clicks them as a user
 * would. create() has to come first: it passes in the controller and the services and keeps
 * ownership of the window. item() then searches the visual tree, and click() lays the found item
 * out, scrolls to it and sends the mouse event. Loading errors and the engine's later warnings
 * gather in one list.
 */
#include "WindowHarness.h"

#include <algorithm>
#include <vector>

#include <QQmlComponent>
#include <QRectF>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// Links the statically built QML module into the program; without the reference the linker could
// leave it out, and its types and files would not be found.
Q_IMPORT_QML_PLUGIN(Vesperly_WindowsPlugin)

namespace vesperly::testing {

WindowHarness::WindowHarness() {
    engine_.setOutputWarningsToStandardError(true);
    QObject::connect(&engine_, &QQmlEngine::warnings, [this](const QList<QQmlError>& warnings) {
        for (const QQmlError& warning : warnings) warnings_ << warning.toString();
    });
}

// Members are destroyed in reverse order, which would take warnings_ before window_. Dropping the
// window here keeps the list and the engine alive while its bindings are torn down.
WindowHarness::~WindowHarness() { window_.reset(); }

QQuickWindow* WindowHarness::create(const QString& name, QObject* appState) {
    QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/qt/qml/Vesperly/Windows/%1.qml").arg(name)));
    if (!component.isReady()) {  // creating from a broken component crashes
        for (const QQmlError& error : component.errors()) warnings_ << error.toString();
        return nullptr;
    }
    // Initial properties are set before the bindings are first evaluated, so none of them sees a
    // missing controller or services object.
    QObject* object = component.createWithInitialProperties(
        {{QStringLiteral("appState"), QVariant::fromValue(appState)},
         {QStringLiteral("services"), QVariant::fromValue(static_cast<QObject*>(&services))}});
    for (const QQmlError& error : component.errors()) warnings_ << error.toString();
    window_.reset(qobject_cast<QQuickWindow*>(object));
    // A root object that is not a window fails the cast and is not held by window_, so it is
    // deleted here. Deleting null does nothing.
    if (!window_) delete object;
    return window_.get();
}

namespace {

// Searches depth first through childItems(), the visual tree, starting with `root` itself. With
// duplicate names the first match wins.
QQuickItem* findItem(QQuickItem* root, const QString& objectName) {
    if (root->objectName() == objectName) return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findItem(child, objectName)) return found;
    }
    return nullptr;
}

}  // namespace

QQuickItem* WindowHarness::item(const char* objectName, QQuickItem* within) const {
    if (!within && window_) within = window_->contentItem();
    return within ? findItem(within, QString::fromLatin1(objectName)) : nullptr;
}

bool WindowHarness::show() {
    window_->show();
    return QTest::qWaitForWindowExposed(window_.get());
}

bool WindowHarness::click(QQuickItem* target) {
    if (!target || !window_) return false;
    // Positioners lay their children out when polished, which a window not yet
    // on screen has not done: outermost first, so inner ones see their sizes.
    std::vector<QQuickItem*> chain;
    for (QQuickItem* item = target; item; item = item->parentItem()) chain.push_back(item);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) (*it)->ensurePolished();
    // A row below the fold of a scrolling window is scrolled to first, as a
    // user would.
    for (QQuickItem* parent = target->parentItem(); parent; parent = parent->parentItem()) {
        // Matched by class name because QQuickFlickable has no public header. Only the nearest
        // scrolling area is handled; the loop ends there.
        if (!parent->inherits("QQuickFlickable")) continue;
        const double top = target->mapToItem(parent, QPointF(0, 0)).y();
        if (top >= 0 && top + target->height() <= parent->height()) break;
        const double contentY = parent->property("contentY").toDouble();
        const double most = std::max(0.0, parent->property("contentHeight").toDouble() - parent->height());
        // Puts the item in the middle of the view. With a view 400 high and an item 40 high at top
        // 500 and contentY 0, this gives 0 + 500 - 180 = 320, which moves the item's top to 180.
        // The clamp keeps the view from scrolling past either end of the content.
        const double wanted = contentY + top - (parent->height() - target->height()) / 2;
        parent->setProperty("contentY", std::clamp(wanted, 0.0, most));
        break;
    }
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    // A click outside the window would reach nothing and the test would go on unaware, so the
    // caller is told instead.
    if (!QRectF(QPointF(0, 0), QSizeF(window_->size())).contains(centre)) return false;
    QTest::mouseClick(window_.get(), Qt::LeftButton, {}, centre.toPoint());
    return true;
}

}  // namespace vesperly::testing
