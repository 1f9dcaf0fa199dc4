#pragma once

#include "core/PasteChord.h"

namespace vesperly {

/// Sends a paste chord as synthetic key presses to the focused window of a
/// Wayland session (a virtual keyboard, a portal's keyboard, …).
///
/// Thread-safety: GUI thread only.
class ChordSender {
public:
    virtual ~ChordSender() = default;

    /// Whether chords reach the compositor now ("synthetic input allowed").
    virtual bool works() = 0;

    /// Presses the chord's keys in order and releases them in reverse; true
    /// when the compositor took the events (not whether a window pasted).
    virtual bool send(PasteChord chord) = 0;
};

}  // namespace vesperly
