/*
 * Gets the push-to-talk key from the desktop portal's global shortcuts and feeds its presses into
 * an inner CommandShortcutFacility, which keeps the shortcuts and handlers. The constructor starts
 * the request chain: create a session, list its shortcuts, and bind one if ours is not among them.
 * Portal signals count once phase_ is bound. Any failure switches to the fallback phase, which is
 * final for this object and leaves the control command as the key. The state handler is told when
 * the binding, its key description or the backend changes.
 */
#include "platform/PortalShortcutFacility.h"

#include <QDBusObjectPath>
#include <QMetaObject>
#include <utility>

#include "core/HotkeyController.h"
#include "core/Log.h"
#include "platform/PortalShortcuts.h"

namespace vesperly {

namespace {

const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");

}  // namespace

// Wraps a member function as a portal callback that does nothing once this object is gone. The
// return type is deduced, so the definition has to stand above its first use.
template <typename F>
auto PortalShortcutFacility::guarded(F step) {
    return [this, alive = std::weak_ptr<int>(lifetime_), step = std::move(step)](const auto& argument) {
        if (!alive.expired()) (this->*step)(argument);
    };
}

PortalShortcutFacility::PortalShortcutFacility(std::shared_ptr<DesktopPortal> portal, uint version)
    : portal_(std::move(portal)), version_(version), commands_(std::make_unique<CommandShortcutFacility>()) {
    // Comes before any portal traffic, because shortcut lists travel over the bus as custom types
    // that Qt has to know first.
    registerPortalShortcutTypes();
    const std::weak_ptr<int> alive = lifetime_;
    portal_->onSignal(kInterface, QStringLiteral("Activated"), [this, alive](const QDBusMessage& message) {
        if (!alive.expired()) keySignal(message, true);
    });
    portal_->onSignal(kInterface, QStringLiteral("Deactivated"), [this, alive](const QDBusMessage& message) {
        if (!alive.expired()) keySignal(message, false);
    });
    portal_->onSignal(kInterface, QStringLiteral("ShortcutsChanged"), [this, alive](const QDBusMessage& message) {
        // The argument count is tested first, which keeps both at() calls in range. Changes to
        // other sessions' shortcuts are ignored.
        if (alive.expired() || message.arguments().size() != 2 ||
            portalObjectPath(message.arguments().at(0)) != session_)
            return;
        // The handler runs just when our shortcut is in the new list; takeShortcuts() has stored
        // the new key description by then.
        if (takeShortcuts(message.arguments().at(1)) && stateHandler_) stateHandler_();
    });
    portal_->onSignal(kSessionInterface, QStringLiteral("Closed"), [this, alive](const QDBusMessage& message) {
        if (!alive.expired() && !session_.isEmpty() && message.path() == session_)
            fallBack(QStringLiteral("the desktop closed the shortcut session"));
    });
    portal_->onGone([this, alive] {
        if (!alive.expired()) fallBack(QStringLiteral("the desktop portal left the bus"));
    });

    Log::info(QStringLiteral("Shortcut: asking the desktop portal (global shortcuts, version %1) for the "
                             "push-to-talk shortcut")
                  .arg(version_));
    portal_->request(kInterface, QStringLiteral("CreateSession"), {},
                     {{QStringLiteral("session_handle_token"), portal_->newToken()}},
                     guarded(&PortalShortcutFacility::sessionCreated));
}

PortalShortcutFacility::~PortalShortcutFacility() {
    if (!session_.isEmpty()) portal_->send(kSessionInterface, QStringLiteral("Close"), {}, session_);
}

// Reads "desktop portal" while the requests are still under way, too; the name changes once, in
// fallBack().
QString PortalShortcutFacility::backendName() const {
    return phase_ == Phase::fallback ? QStringLiteral("control command") : QStringLiteral("desktop portal");
}

// Listing comes before binding so that a shortcut the desktop already holds is taken over without
// another bind request.
void PortalShortcutFacility::sessionCreated(const PortalResponse& response) {
    if (!response.ok()) return fallBack(QStringLiteral("CreateSession: ") + response.description());
    session_ = portalObjectPath(response.results.value(QStringLiteral("session_handle")));
    if (session_.isEmpty()) return fallBack(QStringLiteral("the portal's answer named no session"));
    portal_->request(kInterface, QStringLiteral("ListShortcuts"), {QVariant::fromValue(QDBusObjectPath(session_))}, {},
                     guarded(&PortalShortcutFacility::listed));
}

void PortalShortcutFacility::listed(const PortalResponse& response) {
    // The portal may have gone or closed the session while this answer was on its way. Going on
    // would leave the fallback phase, which the state handler has already been told about.
    if (phase_ == Phase::fallback) return;
    // A desktop that cannot list may still bind; the binding is what counts.
    if (response.ok() && takeShortcuts(response.results.value(QStringLiteral("shortcuts")))) {
        phase_ = Phase::bound;
        Log::info(QStringLiteral("Shortcut: the desktop portal holds the push-to-talk shortcut (%1)")
                      .arg(triggerDescription_.isEmpty() ? QStringLiteral("no key shown") : triggerDescription_));
        if (stateHandler_) stateHandler_();
        return;
    }
    bindShortcut();
}

// Asks the desktop to bind our single shortcut. Its key is a mere preference; bound() reads back
// what the desktop really assigned.
void PortalShortcutFacility::bindShortcut() {
    phase_ = Phase::binding;
    QVariantMap properties{{QStringLiteral("description"), kDescription}};
    // The ISO shortcut comes first, then the ANSI one, and the default key if neither is set.
    const std::optional<KeyShortcut> key = commands_->shortcut(HotkeyController::kIsoShortcutName)
                                               ? commands_->shortcut(HotkeyController::kIsoShortcutName)
                                               : commands_->shortcut(HotkeyController::kAnsiShortcutName);
    const QString trigger = preferredTrigger(key.value_or(HotkeyController::defaultKey()));
    // A key that has no trigger text is left out of the request, and the log then says "none".
    if (!trigger.isEmpty()) properties.insert(QStringLiteral("preferred_trigger"), trigger);
    Log::info(QStringLiteral("Shortcut: asking the desktop to bind \"%1\" (preferred key: %2); confirm it in the "
                             "desktop's dialog")
                  .arg(kDescription, trigger.isEmpty() ? QStringLiteral("none") : trigger));
    const QList<PortalShortcut> shortcuts{{kShortcutId, properties}};
    portal_->request(kInterface, QStringLiteral("BindShortcuts"),
                     {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts), QString()}, {},
                     guarded(&PortalShortcutFacility::bound));
}

void PortalShortcutFacility::bound(const PortalResponse& response) {
    if (phase_ == Phase::fallback) return;
    if (!response.ok()) return fallBack(QStringLiteral("BindShortcuts: ") + response.description());
    // A successful answer is not enough: the list must contain our id, otherwise the request
    // counts as failed.
    if (!takeShortcuts(response.results.value(QStringLiteral("shortcuts"))))
        return fallBack(QStringLiteral("the desktop did not bind it"));
    phase_ = Phase::bound;
    Log::info(QStringLiteral("Shortcut: the desktop portal bound the push-to-talk shortcut (%1)")
                  .arg(triggerDescription_.isEmpty() ? QStringLiteral("no key shown") : triggerDescription_));
    if (stateHandler_) stateHandler_();
}

// Looks for our shortcut in a list from the portal and stores its key description. Returns true
// just when kShortcutId is found; with ids "x" and then ours, the first is skipped and the second
// ends the loop. A malformed list is logged, while a valid list without our id returns false
// silently. In both cases the old description stays.
bool PortalShortcutFacility::takeShortcuts(const QVariant& list) {
    const std::optional<QList<PortalShortcut>> shortcuts = portalShortcutsOf(list);
    if (!shortcuts) {
        Log::error(QStringLiteral("Shortcut: ignored a malformed shortcut list from the desktop portal"));
        return false;
    }
    for (const PortalShortcut& shortcut : *shortcuts) {
        if (shortcut.id != kShortcutId) continue;
        // A missing description becomes an empty string, which the log lines show as "no key
        // shown" and displayName() passes over.
        triggerDescription_ = shortcut.properties.value(QStringLiteral("trigger_description")).toString();
        return true;
    }
    return false;
}

// Separates two kinds of unusable signals. One with too few arguments or wrong types is logged as
// malformed; a well-formed one for another session or shortcut, or one that comes before the
// binding, is dropped without a word.
void PortalShortcutFacility::keySignal(const QDBusMessage& message, bool down) {
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 3 || portalObjectPath(arguments.at(0)).isEmpty() ||
        arguments.at(1).metaType() != QMetaType::fromType<QString>()) {
        Log::error(QStringLiteral("Shortcut: ignored a malformed %1 signal from the desktop portal (%2)")
                       .arg(message.member(), message.signature()));
        return;
    }
    if (phase_ != Phase::bound || portalObjectPath(arguments.at(0)) != session_ || arguments.at(1).toString() != kShortcutId)
        return;
    // Goes the same way as the control command, so handlers registered with commands_ need not
    // know where a press came from.
    commands_->setKeyDown(down);
}

void PortalShortcutFacility::fallBack(const QString& reason) {
    // Several causes can follow one another, such as a closed session and then a lost portal; just
    // the first is logged and reported.
    if (phase_ == Phase::fallback) return;
    phase_ = Phase::fallback;
    Log::error(QStringLiteral("Shortcut: the desktop portal's shortcut is not available (%1); the key is the "
                              "control command \"vesperly --ptt\"")
                   .arg(reason));
    // A release that will never come from the portal must not leave a recording.
    commands_->setKeyDown(false);
    // Called last, so a handler that asks for backendName() already gets "control command".
    if (stateHandler_) stateHandler_();
}

// Stores the key locally and sends nothing to the portal. The desktop learns of it solely as the
// preferred trigger, if it is set before bindShortcut() runs.
void PortalShortcutFacility::setShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) {
    commands_->setShortcut(name, shortcut);
}

bool PortalShortcutFacility::setTemporaryShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) {
    return commands_->setTemporaryShortcut(name, shortcut);
}

std::optional<KeyShortcut> PortalShortcutFacility::shortcut(const QString& name) const {
    return commands_->shortcut(name);
}

ShortcutState PortalShortcutFacility::state(const QString& name) const { return commands_->state(name); }

void PortalShortcutFacility::setStateHandler(std::function<void()> handler) { stateHandler_ = std::move(handler); }

// Once bound, the desktop's own description takes precedence and `shortcut` is ignored, since the
// user may have chosen another key in the desktop's dialog.
QString PortalShortcutFacility::displayName(const KeyShortcut& shortcut) const {
    if (phase_ == Phase::bound && !triggerDescription_.isEmpty()) return triggerDescription_;
    return commands_->displayName(shortcut);
}

// ConfigureShortcuts needs version 2 of the interface and a bound shortcut; without either, the
// inner facility does the picking.
void PortalShortcutFacility::pickShortcut(PickHandler done) {
    if (phase_ != Phase::bound || version_ < 2) return commands_->pickShortcut(std::move(done));
    // The desktop's dialog chooses the key; ShortcutsChanged then tells it.
    Log::info(QStringLiteral("Shortcut: the key is chosen in the desktop's shortcut dialog"));
    portal_->send(kInterface, QStringLiteral("ConfigureShortcuts"),
                  {QVariant::fromValue(QDBusObjectPath(session_)), QString(), QVariantMap()});
    // Reports that no key was picked here. The call is queued, so `done` runs after pickShortcut()
    // has returned and not inside it.
    QMetaObject::invokeMethod(
        portal_.get(), [done = std::move(done)] { done(std::nullopt); }, Qt::QueuedConnection);
}

void PortalShortcutFacility::cancelPicking() { commands_->cancelPicking(); }

// Handlers live in commands_, so they survive a switch to the fallback without being registered
// again.
void PortalShortcutFacility::addKeyDownHandler(const QString& name, Handler handler) {
    commands_->addKeyDownHandler(name, std::move(handler));
}

void PortalShortcutFacility::addKeyUpHandler(const QString& name, Handler handler) {
    commands_->addKeyUpHandler(name, std::move(handler));
}

void PortalShortcutFacility::typeTapCharacter(const QString& name, const QString& character) {
    commands_->typeTapCharacter(name, character);
}

}  // namespace vesperly
