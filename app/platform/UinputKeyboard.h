#pragma once

#include <QString>
#include <vector>

#include "platform/ChordSender.h"

struct xkb_keymap;

namespace vesperly {

/// One key event for a uinput device: a press or a release of a Linux key code.
struct KeyStroke {
    unsigned code = 0;
    bool down = false;

    bool operator==(const KeyStroke&) const = default;
};

/// The presses and releases of `chord`: its keys pressed in order, released in
/// reverse.
std::vector<KeyStroke> chordStrokes(PasteChord chord);

/// Writes `strokes` to the uinput descriptor `fd` as EV_KEY events, each
/// followed by its EV_SYN report, so every stroke reaches readers as a frame of
/// its own. False when a write fails or is short (errno tells why).
bool writeStrokes(int fd, const std::vector<KeyStroke>& strokes);

/// A synthetic keyboard made through the kernel's uinput device: the last way
/// to press keys in a Wayland session whose compositor offers no protocol for
/// it. The kernel device reaches every compositor (and the console) as a
/// keyboard plugged in, so it needs write access to /dev/uinput, which is the
/// administrator's to grant: this class checks the access and never changes
/// permissions.
///
/// The device is made once, at construction, and kept: a compositor loses the
/// first events of a keyboard it has only just discovered. It declares the
/// keys of a PC keyboard's typing block plus the chord keys.
///
/// Keys are Linux key codes; what they type is up to the compositor's keyboard
/// layout. type() maps characters to keys through a layout compiled from
/// XKB_DEFAULT_RULES/MODEL/LAYOUT/VARIANT/OPTIONS (else the US layout), which
/// must be the one the compositor uses. A character that no key of that layout
/// gives at the plain, Shift, AltGr or Shift+AltGr level (dead-key
/// compositions, other scripts, emoji) cannot be typed: there is no spare key
/// to remap, since the compositor owns the keymap.
///
/// Thread-safety: GUI thread only (any one thread; no shared state).
class UinputKeyboard final : public ChordSender {
public:
    enum class Error {
        none,
        /// The node does not exist (the uinput module is not loaded).
        missing,
        /// The node exists, but this user may not write it.
        noPermission,
        /// The node did not take the device description (not a uinput node, or
        /// the kernel refused the device).
        setupFailed,
        /// A key event could not be written.
        writeFailed,
    };

    static constexpr const char* kDefaultPath = "/dev/uinput";

    /// Opens `path` and creates the keyboard device; error() tells why not.
    explicit UinputKeyboard(const QString& path = QString::fromLatin1(kDefaultPath));
    /// Removes the device.
    ~UinputKeyboard() override;

    UinputKeyboard(const UinputKeyboard&) = delete;
    UinputKeyboard& operator=(const UinputKeyboard&) = delete;

    Error error() const noexcept { return error_; }
    /// For the log and the user: what went wrong and what to do, in Linux
    /// words; empty for Error::none.
    QString errorDescription() const;

    bool works() override { return fd_ >= 0 && error_ == Error::none; }
    bool send(PasteChord chord) override;

    struct TypeResult {
        /// Characters typed.
        int typed = 0;
        /// Characters no key of the layout gives, each once, in order.
        QString missing;
    };
    /// Types the characters of `text` the layout has keys for, skipping the
    /// others (reported in `missing`). Types nothing (typed 0) when the device
    /// does not work.
    TypeResult type(const QString& text);

private:
    void fail(Error error, int savedErrno);

    QString path_;
    int fd_ = -1;
    Error error_ = Error::none;
    /// The errno of the failure, for its description.
    int errno_ = 0;
    xkb_keymap* keymap_ = nullptr;
};

/// The key strokes that type `text` on `keymap`; characters without a key go
/// to `missing` (each once) and are skipped.
std::vector<KeyStroke> typingStrokes(xkb_keymap* keymap, const QString& text, int* typed, QString* missing);

}  // namespace vesperly
