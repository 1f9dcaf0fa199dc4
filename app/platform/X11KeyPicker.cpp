/*
 * Grabs the whole keyboard and turns the next key events into one chosen shortcut. start() takes
 * the grab and stores the handler, whose presence is what active() reports; handle() then judges
 * the events it is fed. A choice, Esc, cancel() and the timeout all end in finish(), which gives
 * the keyboard back before it calls the handler.
 */
#include "platform/X11KeyPicker.h"

#include <cstdlib>

#include "core/Log.h"
#include "platform/X11Connection.h"

// Xlib defines macros (Bool, Status, ...) that clash with Qt names: after Qt.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace vesperly {

namespace {

constexpr int kEvdevOffset = 8;

// Lock and Mod2 (usually NumLock) are left out, so a lock that happens to be on does not become
// part of the shortcut.
Qt::KeyboardModifiers qtModifiers(std::uint16_t state) {
    Qt::KeyboardModifiers modifiers;
    if (state & XCB_MOD_MASK_SHIFT) modifiers |= Qt::ShiftModifier;
    if (state & XCB_MOD_MASK_CONTROL) modifiers |= Qt::ControlModifier;
    if (state & XCB_MOD_MASK_1) modifiers |= Qt::AltModifier;
    if (state & XCB_MOD_MASK_4) modifiers |= Qt::MetaModifier;
    return modifiers;
}

KeySym symbolOf(std::uint8_t keycode) { return XkbKeycodeToKeysym(x11::display(), keycode, 0, 0); }

}  // namespace

X11KeyPicker::X11KeyPicker() {
    timeout_.setSingleShot(true);
    timeout_.setInterval(kTimeout);
    QObject::connect(&timeout_, &QTimer::timeout, [this] {
        Log::info(QStringLiteral("Shortcut: no key was pressed; picking ended"));
        finish(std::nullopt);
    });
}

X11KeyPicker::~X11KeyPicker() {
    // Gives the keyboard back without calling the handler.
    if (active() && x11::connection()) {
        xcb_ungrab_keyboard(x11::connection(), XCB_CURRENT_TIME);
        xcb_flush(x11::connection());
    }
}

void X11KeyPicker::start(ShortcutFacility::PickHandler done) {
    // Must come before the new grab: finish() ungrabs the keyboard and would undo it.
    cancel();
    xcb_connection_t* connection = x11::connection();
    if (!connection) {
        done(std::nullopt);
        return;
    }
    // With owner_events 0 the keys are reported on the root window even when one of our own
    // windows has the focus. The asynchronous modes keep events flowing during the grab.
    const xcb_grab_keyboard_cookie_t cookie = xcb_grab_keyboard(
        connection, 0, x11::rootWindow(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(connection, cookie, nullptr);
    const bool grabbed = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
    if (!grabbed) {
        Log::error(QStringLiteral("Shortcut: another application holds the keyboard; cannot pick a key now"));
        done(std::nullopt);
        return;
    }
    // Set only after the grab succeeded, since this makes the picker active.
    done_ = std::move(done);
    loneModifier_.reset();
    timeout_.start();
}

void X11KeyPicker::cancel() {
    if (active()) finish(std::nullopt);
}

bool X11KeyPicker::handle(bool press, const xcb_key_press_event_t& event) {
    if (!active()) return false;
    const KeySym symbol = symbolOf(event.detail);
    const bool modifierKey = IsModifierKey(symbol);
    // X reports the modifiers as they were just before the event: D pressed under Ctrl carries
    // Ctrl, while the press of Ctrl itself does not.
    const Qt::KeyboardModifiers held = qtModifiers(event.state);
    if (press) {
        if (modifierKey) {
            // Not a choice yet, as another key may follow. A second modifier replaces the first:
            // after Ctrl then Alt, only the release of Alt can choose.
            loneModifier_ = event.detail;
        } else if (symbol == XK_Escape && held == Qt::NoModifier) {
            finish(std::nullopt);
        } else {
            // X code 40 with Ctrl held becomes evdev code 32 with the Ctrl modifier.
            finish(KeyShortcut{event.detail - kEvdevOffset, held});
        }
        return true;
    }
    // A modifier let go with no other key in between is the choice by itself.
    if (modifierKey && loneModifier_ == event.detail) finish(KeyShortcut{event.detail - kEvdevOffset, Qt::NoModifier});
    return true;
}

void X11KeyPicker::finish(const std::optional<KeyShortcut>& chosen) {
    timeout_.stop();
    if (xcb_connection_t* connection = x11::connection()) {
        xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
        xcb_flush(connection);
    }
    loneModifier_.reset();
    // The handler is moved out first, so the picker is already inactive when it runs and the
    // handler may start another pick.
    if (ShortcutFacility::PickHandler done = std::exchange(done_, nullptr)) done(chosen);
}

}  // namespace vesperly
