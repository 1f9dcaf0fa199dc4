#pragma once

#include <memory>

#include <chrono>

#include "platform/ChordSender.h"

struct zwp_virtual_keyboard_v1;
struct xkb_keymap;

namespace vesperly {

class WaylandConnection;

/// Key presses through the compositor's virtual-keyboard protocol (wlroots
/// compositors: sway, Hyprland, river, …).
///
/// The keyboard is made once, at construction, and kept: a seat that had no
/// keyboard loses the first key of a new one, and every client switches to the
/// keymap of the keyboard that typed last. The keymap uploaded is a whole
/// layout (XKB_DEFAULT_* or the US layout), since some toolkits ignore the
/// shortcuts on a keymap's highest key code. Modifiers go down as keys and as
/// modifier state, as a real keyboard's do.
///
/// Thread-safety: GUI thread only.
class WaylandVirtualKeyboard final : public ChordSender {
public:
    /// Creates the keyboard on `connection`'s seat; works() tells whether the
    /// compositor accepted it.
    explicit WaylandVirtualKeyboard(std::shared_ptr<WaylandConnection> connection);
    ~WaylandVirtualKeyboard() override;

    WaylandVirtualKeyboard(const WaylandVirtualKeyboard&) = delete;
    WaylandVirtualKeyboard& operator=(const WaylandVirtualKeyboard&) = delete;

    bool works() override;
    bool send(PasteChord chord) override;

private:
    bool uploadKeymap();
    std::uint32_t now() const;
    void key(unsigned evdevCode, bool down);

    std::shared_ptr<WaylandConnection> connection_;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    bool ready_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace vesperly
