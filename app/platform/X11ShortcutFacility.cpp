#include "platform/X11ShortcutFacility.h"

#include <QCoreApplication>
#include <QSettings>
#include <cstdlib>

#include "core/AppState.h"
#include "core/Log.h"
#include "platform/SyntheticKeyboard.h"
#include "platform/X11Connection.h"

// Xlib defines macros (Bool, Status, ...) that clash with Qt names: after Qt.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vesperly {

namespace {

/// X key codes are evdev codes plus 8 on every current X server.
constexpr int kEvdevOffset = 8;
constexpr unsigned kCoreModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
/// CapsLock and NumLock (Mod2 on every common keymap) must not stop the key from
/// being caught, so each combination is grabbed under all four of these.
constexpr unsigned kLockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

unsigned xModifiers(Qt::KeyboardModifiers modifiers) {
    unsigned mask = 0;
    if (modifiers & Qt::ShiftModifier) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::ControlModifier) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::AltModifier) mask |= XCB_MOD_MASK_1;
    if (modifiers & Qt::MetaModifier) mask |= XCB_MOD_MASK_4;
    return mask;
}

/// The character a key symbol types, or 0 when it types none: Latin-1 symbols
/// are their own code points, Unicode symbols carry theirs under 0x01000000, and
/// a dead key shows the accent it puts on letters.
char32_t characterOf(KeySym keysym) {
    if ((keysym >= 0x21 && keysym <= 0x7e) || (keysym >= 0xa1 && keysym <= 0xff)) return static_cast<char32_t>(keysym);
    if ((keysym & 0xff000000) == 0x01000000) return static_cast<char32_t>(keysym & 0x00ffffff);
    switch (keysym) {
        case XK_dead_grave: return U'`';
        case XK_dead_acute: return U'\u00B4';
        case XK_dead_circumflex: return U'^';
        case XK_dead_tilde: return U'~';
        case XK_dead_diaeresis: return U'\u00A8';
        default: return 0;
    }
}

/// The key as it is labelled on the active layout (group 0, without Shift).
QString keySymbolName(unsigned keycode) {
    if (keycode > 255) return {};
    const KeySym keysym = XkbKeycodeToKeysym(x11::display(), static_cast<KeyCode>(keycode), 0, 0);
    if (keysym == NoSymbol) return {};
    if (const char32_t character = characterOf(keysym)) return QString::fromUcs4(&character, 1);
    if (keysym == XK_space) return QStringLiteral("Space");
    const char* name = XKeysymToString(keysym);
    return name ? QString::fromLatin1(name) : QString();
}

QSettings applicationSettings() { return QSettings(AppState::kSettingsName, AppState::kSettingsName); }

void runAll(std::vector<ShortcutFacility::Handler> handlers) {
    // A copy: a handler may add handlers while these run.
    for (const auto& handler : handlers) handler();
}

}  // namespace

X11ShortcutFacility::X11ShortcutFacility() : x11Available_(x11::connection() != nullptr) {
    if (x11Available_) {
        Bool supported = False;
        XkbSetDetectableAutoRepeat(x11::display(), True, &supported);
        if (!supported) {
            Log::error(QStringLiteral("Shortcut: the X server cannot report a held key without repeated releases; "
                                      "holding the push-to-talk key may start and stop dictation repeatedly"));
        }
        QCoreApplication::instance()->installNativeEventFilter(this);
    } else {
        Log::error(QStringLiteral("Shortcut: no X11 display; system-wide keys are not available"));
    }
    loadStoredBindings();
    updateGrabs();
}

X11ShortcutFacility::~X11ShortcutFacility() {
    if (!x11Available_ || !x11::connection()) return;
    QCoreApplication::instance()->removeNativeEventFilter(this);
    for (const Grab& combination : grabbed_) ungrab(combination);
}

void X11ShortcutFacility::setShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) {
    bindingOrder_.removeAll(name);
    if (shortcut) {
        bindings_[name] = *shortcut;
        bindingOrder_.append(name);
    } else {
        bindings_.erase(name);
    }
    store(name, shortcut);
    updateGrabs();
}

std::optional<KeyShortcut> X11ShortcutFacility::shortcut(const QString& name) const {
    const auto found = bindings_.find(name);
    if (found == bindings_.end()) return std::nullopt;
    return found->second;
}

QString X11ShortcutFacility::displayName(const KeyShortcut& shortcut) const {
    QString prefix;
    if (shortcut.modifiers & Qt::ControlModifier) prefix += QStringLiteral("Ctrl+");
    if (shortcut.modifiers & Qt::AltModifier) prefix += QStringLiteral("Alt+");
    if (shortcut.modifiers & Qt::ShiftModifier) prefix += QStringLiteral("Shift+");
    if (shortcut.modifiers & Qt::MetaModifier) prefix += QStringLiteral("Super+");
    const QString key = x11Available_ ? keySymbolName(grabFor(shortcut).keycode) : QString();
    return prefix + (key.isEmpty() ? QStringLiteral("key %1").arg(shortcut.keyCode) : key);
}

void X11ShortcutFacility::addKeyDownHandler(const QString& name, Handler handler) {
    downHandlers_[name].push_back(std::move(handler));
}

void X11ShortcutFacility::addKeyUpHandler(const QString& name, Handler handler) {
    upHandlers_[name].push_back(std::move(handler));
}

void X11ShortcutFacility::typeTapCharacter(const QString& name, const QString& /*character*/) {
    const auto found = bindings_.find(name);
    if (found == bindings_.end() || !x11Available_) return;
    const Grab combination = grabFor(found->second);
    const bool grabbed = grabbed_.contains(combination);
    // With the grab in place the key would come straight back to us; lifted,
    // it reaches the focused window, which maps it through its layout.
    if (grabbed) ungrab(combination);
    SyntheticKeyboard::pressAndRelease(combination.keycode);
    if (grabbed) grab(combination);
}

bool X11ShortcutFacility::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    // Events of our grabs are reported on the root window; keys typed into our
    // own windows are not ours to take.
    if (key->event != x11::rootWindow()) return false;

    if (type == XCB_KEY_PRESS) {
        const Grab combination{key->detail, key->state & kCoreModifiers};
        if (!grabbed_.contains(combination)) return false;
        // A held key repeats its press; only the first one counts.
        if (!held_.insert(combination).second) return true;
        if (const QString* owner = ownerOf(combination)) runAll(downHandlers_[*owner]);
        return true;
    }
    // The release belongs to the held combination of this key whatever
    // modifiers were pressed meanwhile.
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->keycode != key->detail) continue;
        const Grab combination = *it;
        held_.erase(it);
        if (const QString* owner = ownerOf(combination)) runAll(upHandlers_[*owner]);
        return true;
    }
    return false;
}

void X11ShortcutFacility::loadStoredBindings() {
    QSettings settings = applicationSettings();
    settings.beginGroup(kSettingsGroup);
    for (const QString& name : settings.childGroups()) {
        bool ok = false;
        const int keyCode = settings.value(name + QStringLiteral("/keyCode")).toInt(&ok);
        if (!ok || keyCode <= 0) continue;
        const int modifiers = settings.value(name + QStringLiteral("/modifiers"), 0).toInt();
        bindings_[name] = KeyShortcut{keyCode, Qt::KeyboardModifiers(modifiers)};
        bindingOrder_.append(name);
    }
}

void X11ShortcutFacility::store(const QString& name, const std::optional<KeyShortcut>& shortcut) const {
    QSettings settings = applicationSettings();
    settings.beginGroup(kSettingsGroup);
    settings.remove(name);
    if (shortcut) {
        settings.setValue(name + QStringLiteral("/keyCode"), shortcut->keyCode);
        settings.setValue(name + QStringLiteral("/modifiers"), static_cast<int>(shortcut->modifiers.toInt()));
    }
}

void X11ShortcutFacility::updateGrabs() {
    std::set<Grab> wanted;
    for (const auto& [name, shortcut] : bindings_) wanted.insert(grabFor(shortcut));
    if (x11Available_) {
        for (const Grab& combination : grabbed_)
            if (!wanted.contains(combination)) ungrab(combination);
        for (const Grab& combination : wanted)
            if (!grabbed_.contains(combination)) grab(combination);
    }
    std::erase_if(held_, [&](const Grab& combination) { return !wanted.contains(combination); });
    grabbed_ = std::move(wanted);
}

bool X11ShortcutFacility::grab(const Grab& combination) {
    xcb_connection_t* connection = x11::connection();
    const xcb_window_t root = x11::rootWindow();
    std::vector<xcb_void_cookie_t> cookies;
    for (const unsigned lock : kLockVariants) {
        cookies.push_back(xcb_grab_key_checked(connection, 0, root, static_cast<std::uint16_t>(combination.modifiers | lock),
                                               static_cast<xcb_keycode_t>(combination.keycode), XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    }
    bool complete = true;
    for (const xcb_void_cookie_t cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
            complete = false;
            std::free(error);
        }
    }
    if (!complete) {
        const QString* owner = ownerOf(combination);
        Log::error(QStringLiteral("Shortcut: %1 (X key code %2) is already grabbed by another application; "
                                  "the key does not reach Vesperly while that application holds it")
                       .arg(owner ? *owner : QStringLiteral("a shortcut"))
                       .arg(combination.keycode));
    }
    return complete;
}

void X11ShortcutFacility::ungrab(const Grab& combination) {
    xcb_connection_t* connection = x11::connection();
    const xcb_window_t root = x11::rootWindow();
    for (const unsigned lock : kLockVariants) {
        xcb_ungrab_key(connection, static_cast<xcb_keycode_t>(combination.keycode), root,
                       static_cast<std::uint16_t>(combination.modifiers | lock));
    }
    xcb_flush(connection);
}

X11ShortcutFacility::Grab X11ShortcutFacility::grabFor(const KeyShortcut& shortcut) {
    return Grab{static_cast<unsigned>(shortcut.keyCode + kEvdevOffset), xModifiers(shortcut.modifiers)};
}

const QString* X11ShortcutFacility::ownerOf(const Grab& combination) const {
    for (const QString& name : bindingOrder_) {
        const auto found = bindings_.find(name);
        if (found != bindings_.end() && grabFor(found->second) == combination) return &name;
    }
    return nullptr;
}

}  // namespace vesperly
