#pragma once

#include <QString>
#include <QTimer>
#include <chrono>
#include <vector>

namespace vesperly {

/// Types text into the focused window one key press per character through
/// XTEST, on whatever keyboard layout is active: each character is looked up
/// in the server's current keymap (group, levels, the modifiers that reach
/// them, Caps Lock taken into account) and typed with the modifier keys it
/// needs (Shift, AltGr). A character the layout lacks is typed through a spare
/// key code (one without symbols) mapped to it for the moment with
/// XChangeKeyboardMapping; the spare codes get their empty mapping back
/// kRestoreDelay after the typing, once receivers have read the keymap that
/// goes with the keys.
///
/// Thread-safety: GUI thread only.
class X11Typist {
public:
    static constexpr std::chrono::milliseconds kRestoreDelay{250};

    struct Result {
        /// Characters typed.
        int typed = 0;
        /// Characters that could not be typed (no key and no spare key code
        /// left), each once, in order.
        QString missing;
    };

    X11Typist();
    /// Gives borrowed key codes their empty mapping back at once.
    ~X11Typist();

    X11Typist(const X11Typist&) = delete;
    X11Typist& operator=(const X11Typist&) = delete;

    /// Types `text`; returns once the server has taken every event. Nothing is
    /// typed without an X connection with XTEST (everything is missing then).
    Result type(const QString& text);

private:
    void restoreBorrowed();

    std::vector<unsigned> borrowed_;
    QTimer restoreTimer_;
};

}  // namespace vesperly
