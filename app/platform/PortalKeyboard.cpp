/*
 * Presses keys through a remote-desktop session of the desktop portal. ask() starts a chain of
 * requests in which each successful answer triggers the next: CreateSession, SelectDevices, Start.
 * A refusal at any step, a closed session or a vanished portal leads to fail(), from which ask()
 * may start over. phase_ and session_ together decide whether works() is true, and send() refuses
 * to press keys until it is. Callbacks hold a weak pointer to lifetime_ and do nothing once this
 * object is gone.
 */
#include "platform/PortalKeyboard.h"

#include <QDBusObjectPath>
#include <QSettings>

#include "core/AppState.h"
#include "core/Log.h"

namespace vesperly {

namespace {

const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");
/// Permissions persist until the user revokes them.
constexpr uint kPersistUntilRevoked = 2;

// QSettings cannot be copied; returning it as a temporary builds it directly in the caller.
QSettings applicationSettings() { return QSettings(AppState::kSettingsName, AppState::kSettingsName); }

}  // namespace

PortalKeyboard::PortalKeyboard(std::shared_ptr<DesktopPortal> portal, uint version)
    : portal_(std::move(portal)), version_(version) {
    // The portal is shared and may still hold these handlers after this object is destroyed. They
    // capture `this`, so the weak pointer has to be checked before any member is touched.
    const std::weak_ptr<int> alive = lifetime_;
    portal_->onSignal(kSessionInterface, QStringLiteral("Closed"), [this, alive](const QDBusMessage& message) {
        if (alive.expired() || session_.isEmpty() || message.path() != session_) return;
        // Cleared before fail(), whose closeSession() would otherwise send Close to a session that
        // has already ended.
        session_.clear();
        fail(QStringLiteral("the desktop ended the session"));
    });
    portal_->onGone([this, alive] {
        if (alive.expired()) return;
        session_.clear();
        fail(QStringLiteral("the desktop portal left the bus"));
    });
}

PortalKeyboard::~PortalKeyboard() { closeSession(); }

// Harmless to call without a session: Close is sent just when a path is stored, and the path is
// then forgotten, so a second call sends nothing.
void PortalKeyboard::closeSession() {
    if (!session_.isEmpty()) portal_->send(kSessionInterface, QStringLiteral("Close"), {}, session_);
    session_.clear();
}

void PortalKeyboard::ask() {
    // Goes on from idle or failed. A second call while the dialog is open, or once the keyboard
    // runs, must not open another session.
    if (phase_ == Phase::asking || phase_ == Phase::started) return;
    phase_ = Phase::asking;
    closeSession();
    Log::info(QStringLiteral("Text input: asking the desktop portal for a keyboard (remote desktop, version %1)")
                  .arg(version_));
    const std::weak_ptr<int> alive = lifetime_;
    portal_->request(kInterface, QStringLiteral("CreateSession"), {},
                     {{QStringLiteral("session_handle_token"), portal_->newToken()}},
                     [this, alive](const PortalResponse& response) {
                         if (!alive.expired()) sessionCreated(response);
                     });
}

void PortalKeyboard::sessionCreated(const PortalResponse& response) {
    if (!response.ok()) return fail(QStringLiteral("CreateSession: ") + response.description());
    // The later calls name the session by this path, so an answer without one ends the attempt
    // here.
    session_ = portalObjectPath(response.results.value(QStringLiteral("session_handle")));
    if (session_.isEmpty()) return fail(QStringLiteral("the portal's answer named no session"));

    QVariantMap options{{QStringLiteral("types"), kKeyboardDevice}};
    // Persistence came with version 2; older portals ask at every start.
    if (version_ >= 2) {
        options.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
        // The token is absent until a Start answer has supplied one; the request then goes out
        // without it.
        const QString token = applicationSettings().value(kRestoreTokenKey).toString();
        if (!token.isEmpty()) {
            options.insert(QStringLiteral("restore_token"), token);
            Log::info(QStringLiteral("Text input: restoring the keyboard the desktop allowed before"));
        }
    }
    const std::weak_ptr<int> alive = lifetime_;
    portal_->request(kInterface, QStringLiteral("SelectDevices"), {QVariant::fromValue(QDBusObjectPath(session_))},
                     options, [this, alive](const PortalResponse& answer) {
                         if (!alive.expired()) devicesSelected(answer);
                     });
}

void PortalKeyboard::devicesSelected(const PortalResponse& response) {
    if (!response.ok()) return fail(QStringLiteral("SelectDevices: ") + response.description());
    const std::weak_ptr<int> alive = lifetime_;
    portal_->request(kInterface, QStringLiteral("Start"), {QVariant::fromValue(QDBusObjectPath(session_)), QString()},
                     {}, [this, alive](const PortalResponse& answer) {
                         if (!alive.expired()) started(answer);
                     });
}

void PortalKeyboard::started(const PortalResponse& response) {
    if (!response.ok()) return fail(QStringLiteral("Start: ") + response.description());
    const QVariant devices = response.results.value(QStringLiteral("devices"));
    // The type is checked before the bits because toUInt() would also convert other types. A
    // device mask of 3 passes (3 & 1 is 1), a mask of 2 does not (2 & 1 is 0).
    if (devices.metaType() != QMetaType::fromType<uint>() || !(devices.toUInt() & kKeyboardDevice))
        return fail(QStringLiteral("the desktop allowed no keyboard"));
    const QVariant token = response.results.value(QStringLiteral("restore_token"));
    QSettings settings = applicationSettings();
    if (token.metaType() == QMetaType::fromType<QString>() && !token.toString().isEmpty())
        settings.setValue(kRestoreTokenKey, token.toString());
    else
        settings.remove(kRestoreTokenKey);  // the old one was spent
    // Set last, after the token is stored; from here on works() is true and ask() does nothing.
    phase_ = Phase::started;
    Log::info(QStringLiteral("Text input: the desktop portal's keyboard is ready"));
}

// The first reason wins: later calls return at once until ask() leaves the failed phase, so one
// breakdown is logged once. A session still open is closed here.
void PortalKeyboard::fail(const QString& reason) {
    if (phase_ == Phase::failed) return;
    phase_ = Phase::failed;
    closeSession();
    Log::error(QStringLiteral("Text input: the desktop portal's keyboard is not available (%1)").arg(reason));
}

bool PortalKeyboard::works() { return phase_ == Phase::started && !session_.isEmpty(); }

// The key code goes out as a signed and the state as an unsigned integer, the D-Bus types this
// method takes; 1 means pressed, 0 released.
bool PortalKeyboard::key(unsigned code, bool down) {
    return portal_->send(kInterface, QStringLiteral("NotifyKeyboardKeycode"),
                         {QVariant::fromValue(QDBusObjectPath(session_)), QVariantMap(), static_cast<int>(code),
                          down ? 1u : 0u});
}

bool PortalKeyboard::send(PasteChord chord) {
    if (!works()) return false;
    const std::vector<unsigned> codes = keyCodesOf(chord);
    // key() stands to the left of && so that it runs even after an earlier failure. With the
    // operands swapped, one failed press would skip the releases and could leave a key held down.
    // Codes a, b go out as a down, b down, b up, a up.
    bool queued = true;
    for (const unsigned code : codes) queued = key(code, true) && queued;
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) queued = key(*it, false) && queued;
    return queued;
}

}  // namespace vesperly
