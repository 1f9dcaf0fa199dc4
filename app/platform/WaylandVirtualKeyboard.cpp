/*
 * Presses a paste chord on a virtual keyboard that belongs to the compositor's seat. The
 * constructor makes the keyboard and uploads a keymap before any key, and a roundtrip then shows
 * whether the compositor took both; ready_ keeps the answer. send() writes key and modifier
 * requests stamped by now() and ends with another roundtrip. keymap_ is kept after the upload
 * because send() looks up modifier bits in the same layout the compositor was given.
 */
#include "platform/WaylandVirtualKeyboard.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/Log.h"
#include "platform/WaylandConnection.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace vesperly {

namespace {

/// The XKB modifier a key of a chord holds down, or nullptr.
const char* modifierOf(unsigned evdevCode) {
    switch (evdevCode) {
        case KEY_LEFTCTRL: return XKB_MOD_NAME_CTRL;
        case KEY_LEFTSHIFT: return XKB_MOD_NAME_SHIFT;
        default: return nullptr;
    }
}

}  // namespace

WaylandVirtualKeyboard::WaylandVirtualKeyboard(std::shared_ptr<WaylandConnection> connection) : connection_(std::move(connection)) {
    // Leaves keyboard_ null and ready_ false, so send() returns before it uses either the keyboard
    // or the keymap.
    if (!connection_->virtualKeyboardManager() || !connection_->seat()) return;
    keyboard_ =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection_->virtualKeyboardManager(), connection_->seat());
    ready_ = uploadKeymap() && connection_->roundtrip();
    if (!ready_) Log::error(QStringLiteral("Wayland: the compositor did not accept a virtual keyboard"));
}

WaylandVirtualKeyboard::~WaylandVirtualKeyboard() {
    if (keyboard_) {
        // The destroy request is only queued by libwayland, so the flush that follows sends it.
        zwp_virtual_keyboard_v1_destroy(keyboard_);
        connection_->flush();
    }
    if (keymap_) xkb_keymap_unref(keymap_);
}

bool WaylandVirtualKeyboard::uploadKeymap() {
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                       &xkb_context_unref);
    if (!context) return false;
    // Null names: XKB_DEFAULT_RULES/MODEL/LAYOUT/VARIANT/OPTIONS, else the US layout.
    keymap_ = xkb_keymap_new_from_names(context.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap_) {
        Log::error(QStringLiteral("Wayland: no keyboard layout could be compiled (is xkb-data installed?)"));
        return false;
    }
    // xkbcommon allocates this string with malloc, hence std::free as the deleter.
    const std::unique_ptr<char, decltype(&std::free)> text(xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1),
                                                           &std::free);
    if (!text) return false;
    // The terminating NUL counts, as the keymap format is a NUL-terminated string.
    const std::size_t size = std::strlen(text.get()) + 1;
    const int fd = memfd_create("vesperly-keymap", MFD_CLOEXEC);
    if (fd < 0) return false;
    bool written = true;
    // A write may take part of the text: of 60000 bytes, 40000 may go first, then 20000 from
    // offset 40000. An interrupted call is repeated; any other error, or a write of 0 bytes, ends
    // the loop as a failure.
    for (std::size_t done = 0; done < size && written;) {
        const ssize_t n = ::write(fd, text.get() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    // libwayland duplicates the descriptor while queuing the request, so ours can be closed right
    // after.
    if (written) zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
    ::close(fd);
    return written;
}

std::uint32_t WaylandVirtualKeyboard::now() const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
}

void WaylandVirtualKeyboard::key(unsigned evdevCode, bool down) {
    zwp_virtual_keyboard_v1_key(keyboard_, now(), evdevCode,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
}

bool WaylandVirtualKeyboard::works() { return ready_ && connection_->alive(); }

bool WaylandVirtualKeyboard::send(PasteChord chord) {
    if (!works()) return false;
    const std::vector<unsigned> keys = keyCodesOf(chord);
    // Modifier state to announce beside the keys. Control is XKB modifier index 2, so Ctrl going
    // down gives 1 << 2 = 4 and its release gives 0 again.
    std::uint32_t depressed = 0;
    for (const unsigned code : keys) {
        key(code, true);
        if (const char* modifier = modifierOf(code)) {
            const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap_, modifier);
            // XKB_MOD_INVALID is far too large a shift count, so it must be kept out.
            if (index != XKB_MOD_INVALID) depressed |= 1u << index;
            zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, 0, 0, 0);
        }
    }
    // Releases run backwards, so the key pressed last goes up while the earlier ones are still
    // down.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        key(*it, false);
        if (const char* modifier = modifierOf(*it)) {
            const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap_, modifier);
            if (index != XKB_MOD_INVALID) depressed &= ~(1u << index);
            zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, 0, 0, 0);
        }
    }
    // True means the compositor has processed the requests, not that a window has pasted.
    return connection_->roundtrip();
}

}  // namespace vesperly
