#pragma once

#include <QTimer>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/ShortcutFacility.h"

struct xcb_key_press_event_t;

namespace vesperly {

/// Lets the user choose a key combination on X11 by pressing it: the picker
/// takes the whole keyboard for the moment (so the key reaches no window, and
/// keys bound already are seen too) and hands the first complete combination to
/// its handler: a key with the modifiers held, or a modifier key pressed and
/// released alone. Esc without modifiers cancels; so does a pick left
/// unanswered for kTimeout, so the keyboard is never kept.
///
/// The owner feeds it the key events of the root window (handle()) while it is
/// active.
///
/// Thread-safety: GUI thread only.
class X11KeyPicker {
public:
    static constexpr std::chrono::seconds kTimeout{15};

    X11KeyPicker();
    ~X11KeyPicker();

    X11KeyPicker(const X11KeyPicker&) = delete;
    X11KeyPicker& operator=(const X11KeyPicker&) = delete;

    /// Starts a pick (a pick under way ends with nullopt first). When the
    /// keyboard cannot be had, `done` gets nullopt at once.
    void start(ShortcutFacility::PickHandler done);
    /// Ends a pick under way with nullopt.
    void cancel();
    bool active() const noexcept { return done_ != nullptr; }

    /// Handles a key press or release while active; true when it was consumed.
    bool handle(bool press, const xcb_key_press_event_t& event);

private:
    void finish(const std::optional<KeyShortcut>& chosen);

    ShortcutFacility::PickHandler done_;
    /// A modifier key pressed with no other key since.
    std::optional<std::uint8_t> loneModifier_;
    QTimer timeout_;
};

}  // namespace vesperly
