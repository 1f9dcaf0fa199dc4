#pragma once

#include <string>

typedef struct _XDisplay Display;

namespace vesperly::testsupport {

/// Someone at the test display's keyboard: a second X connection of its own
/// that presses keys through XTEST, moves the focus and can hold key grabs like
/// another application would. Every call returns once the server has handled it.
///
/// Thread-safety: one thread at a time.
class KeyboardUser {
public:
    /// The X key code of the key below Esc (evdev KEY_GRAVE + 8).
    static constexpr unsigned kKeyBelowEscape = 49;

    /// Throws std::runtime_error when the display cannot be opened.
    explicit KeyboardUser(const std::string& display);
    ~KeyboardUser();

    KeyboardUser(const KeyboardUser&) = delete;
    KeyboardUser& operator=(const KeyboardUser&) = delete;

    void press(unsigned keycode);
    void release(unsigned keycode);
    /// A press and a release that the server carries out `heldMs` apart (both
    /// requests sent at once, the release with XTEST's own delay), so the
    /// events' times differ by exactly that whatever the machine's load.
    void pressFor(unsigned keycode, unsigned long heldMs);
    /// The key code of an X key symbol (e.g. XK_Caps_Lock) on the current layout.
    unsigned keycodeOf(unsigned long keysym);

    /// Gives `window` the keyboard focus.
    void focus(unsigned long window);
    unsigned long focusedWindow();
    /// Whether a mapped top-level window with this title (WM_NAME) is on screen.
    bool seesWindowTitled(const std::string& title) { return windowTitled(title) != 0; }
    /// The mapped top-level window with this title (WM_NAME), or 0.
    unsigned long windowTitled(const std::string& title);

    /// Grabs `keycode` without modifiers on the root window as another client
    /// would; false when someone else holds it.
    bool grabKey(unsigned keycode);
    void ungrabKey(unsigned keycode);

    /// Takes the whole keyboard as a menu does (on the root window); false when
    /// someone else has it.
    bool grabKeyboard();
    void ungrabKeyboard();

private:
    Display* display_ = nullptr;
};

}  // namespace vesperly::testsupport
