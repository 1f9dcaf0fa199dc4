/*
 * Turns paste chords and text into Linux key events and writes them to a keyboard that the kernel
 * creates through uinput. The constructor checks access, opens the node, declares the keys,
 * creates the device and then compiles an XKB keymap; a failure before the keymap step sets the
 * error that works() reads. send() expands a chord with chordStrokes(), type() looks characters up
 * with typingStrokes(), and both hand the result to writeStrokes(). A failed write sets the error
 * too, and nothing resets it, so the object stays out of use from then on.
 */
#include "platform/UinputKeyboard.h"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "core/Log.h"

namespace vesperly {

namespace {

/// xkbcommon numbers keys as the X server does: Linux code + 8.
constexpr unsigned kXkbOffset = 8;

/// The keys the device declares: Esc through the keypad (the whole typing
/// block with its modifiers), the key beside left Shift on ISO keyboards,
/// AltGr and Insert. A key not declared here is dropped by the kernel.
bool declared(unsigned code) {
    // The range covers codes 1 to 83, which already holds left Ctrl (29), left Shift (42) and V
    // (47); the ISO key (86), AltGr (100) and Insert (110) lie beyond it. The constructor and
    // keyFor() share this test, so a character is not mapped to a key the device lacks.
    return (code >= KEY_ESC && code <= KEY_KPDOT) || code == KEY_102ND || code == KEY_RIGHTALT || code == KEY_INSERT;
}

// A signal can interrupt the call, so EINTR repeats it. On false, errno is that of the last
// attempt, which the constructor passes on to fail().
bool ioctlInt(int fd, unsigned long request, int value) {
    int result;
    do {
        result = ::ioctl(fd, request, value);
    } while (result < 0 && errno == EINTR);
    return result >= 0;
}

/// A key and the modifier keys held for the level that gives the character.
struct KeyChoice {
    // A Linux key code, with the XKB offset already taken off.
    unsigned code = 0;
    std::vector<unsigned> modifiers;
};

/// The key with the fewest modifiers (Shift, AltGr) that types `character` on
/// the keymap's first layout.
std::optional<KeyChoice> keyFor(xkb_keymap* keymap, char32_t character) {
    const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    // AltGr (ISO_Level3_Shift) sets Mod5 on the layouts xkeyboard-config ships.
    const xkb_mod_index_t altGr = xkb_keymap_mod_get_index(keymap, "Mod5");
    // A modifier the keymap lacks becomes 0 instead of an invalid shift. Levels that need any
    // other modifier are then filtered out below, so a layout without AltGr still works for plain
    // and Shift characters.
    const auto bit = [](xkb_mod_index_t index) -> xkb_mod_mask_t {
        return index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t(1) << index;
    };
    const xkb_mod_mask_t shiftBit = bit(shift), altGrBit = bit(altGr);
    std::optional<KeyChoice> best;
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key) {
        // The first test keeps the unsigned subtraction from wrapping. XKB key 55, for example, is
        // Linux code 47, KEY_V.
        if (key < kXkbOffset || !declared(key - kXkbOffset)) continue;
        if (xkb_keymap_num_layouts_for_key(keymap, key) == 0) continue;
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, key, 0);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            // Levels that give no symbol or several at once are skipped, since one press must
            // stand for exactly one character. The symbols belong to the keymap and are not freed
            // here.
            if (xkb_keymap_key_get_syms_by_level(keymap, key, 0, level, &syms) != 1) continue;
            if (xkb_keysym_to_utf32(syms[0]) != character) continue;
            xkb_mod_mask_t masks[8];
            // One level can be reached by several modifier sets. On a US layout Shift or Caps Lock
            // gives "A"; the Caps Lock mask has a bit outside Shift and AltGr and is dropped,
            // which leaves the Shift mask. A mask of 0 means the plain key.
            const std::size_t count = xkb_keymap_key_get_mods_for_level(keymap, key, 0, level, masks, 8);
            for (std::size_t i = 0; i < count; ++i) {
                // Only levels reached by holding Shift and/or AltGr.
                if (masks[i] & ~(shiftBit | altGrBit)) continue;
                KeyChoice choice{key - kXkbOffset, {}};
                if (masks[i] & shiftBit) choice.modifiers.push_back(KEY_LEFTSHIFT);
                if (masks[i] & altGrBit) choice.modifiers.push_back(KEY_RIGHTALT);
                // The strict comparison keeps the first find on a tie, so the lowest key code wins
                // among equally simple choices.
                if (!best || choice.modifiers.size() < best->modifiers.size()) best = choice;
            }
        }
    }
    return best;
}

}  // namespace

std::vector<KeyStroke> chordStrokes(PasteChord chord) {
    std::vector<unsigned> keys;
    switch (chord) {
        case PasteChord::ctrlV: keys = {KEY_LEFTCTRL, KEY_V}; break;
        case PasteChord::ctrlShiftV: keys = {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V}; break;
        case PasteChord::shiftInsert: keys = {KEY_LEFTSHIFT, KEY_INSERT}; break;
    }
    // For ctrlV this gives Ctrl down, V down, V up, Ctrl up: the modifier is still held when V is
    // pressed and released.
    std::vector<KeyStroke> strokes;
    for (const unsigned key : keys) strokes.push_back({key, true});
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) strokes.push_back({*it, false});
    return strokes;
}

// Every character is a closed group that releases its own modifiers, so no state carries over to
// the next. "AB" on a US layout gives eight strokes: Shift down, A down, A up, Shift up, then the
// same for B. Without a keymap every character counts as missing.
std::vector<KeyStroke> typingStrokes(xkb_keymap* keymap, const QString& text, int* typed, QString* missing) {
    std::vector<KeyStroke> strokes;
    int count = 0;
    // UTF-32 makes a character outside the basic plane one item instead of two surrogates, so
    // `typed` counts code points.
    for (char32_t character : text.toStdU32String()) {
        // The Return key gives a carriage return.
        if (character == U'\n') character = U'\r';
        const std::optional<KeyChoice> choice = keymap ? keyFor(keymap, character) : std::nullopt;
        if (!choice) {
            // Undoes the newline replacement above, so the caller is told of the character as it
            // stood in the text.
            const QString shown = character == U'\r' ? QStringLiteral("\n") : QString::fromUcs4(&character, 1);
            if (missing && !missing->contains(shown)) missing->append(shown);
            continue;
        }
        for (const unsigned modifier : choice->modifiers) strokes.push_back({modifier, true});
        strokes.push_back({choice->code, true});
        strokes.push_back({choice->code, false});
        for (auto it = choice->modifiers.rbegin(); it != choice->modifiers.rend(); ++it) strokes.push_back({*it, false});
        ++count;
    }
    if (typed) *typed = count;
    return strokes;
}

bool writeStrokes(int fd, const std::vector<KeyStroke>& strokes) {
    std::vector<input_event> events;
    // Each stroke becomes two events, the key and its report; a Ctrl+V chord of four strokes is
    // written as eight.
    events.reserve(strokes.size() * 2);
    for (const KeyStroke& stroke : strokes) {
        input_event key{};
        key.type = EV_KEY;
        key.code = static_cast<__u16>(stroke.code);
        key.value = stroke.down ? 1 : 0;
        events.push_back(key);
        input_event report{};
        report.type = EV_SYN;
        report.code = SYN_REPORT;
        events.push_back(report);
    }
    const auto* bytes = reinterpret_cast<const char*>(events.data());
    const std::size_t size = events.size() * sizeof(input_event);
    std::size_t done = 0;
    // A write may take only part of the buffer, so the loop goes on from `done`. An empty list
    // skips the loop and succeeds.
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, and the caller builds its message from it.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

UinputKeyboard::UinputKeyboard(const QString& path) : path_(path) {
    const QByteArray native = path_.toLocal8Bit();
    // Access is checked before opening so the reason is exact; the open below
    // can still be refused (a security module, a node the access bits do not
    // describe), and says so in turn.
    if (::faccessat(AT_FDCWD, native.constData(), F_OK, AT_EACCESS) != 0) {
        // Only ENOENT means that the node is absent. Other reasons, such as a directory that may
        // not be searched, are reported as a lack of permission.
        fail(errno == ENOENT ? Error::missing : Error::noPermission, errno);
        return;
    }
    if (::faccessat(AT_FDCWD, native.constData(), W_OK, AT_EACCESS) != 0) {
        fail(Error::noPermission, errno);
        return;
    }
    // Close-on-exec keeps programs started by the application from inheriting the keyboard's
    // descriptor.
    fd_ = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int saved = errno;
        // ENODEV and ENXIO mean that the node is there but no driver answers behind it, which for
        // the user is the same as a missing module.
        const bool absent = saved == ENOENT || saved == ENODEV || saved == ENXIO;
        const bool refused = saved == EACCES || saved == EPERM || saved == EROFS;
        fail(absent ? Error::missing : refused ? Error::noPermission : Error::setupFailed, saved);
        return;
    }
    // Event types and keys have to be declared before UI_DEV_CREATE; the kernel refuses changes to
    // a device that exists. `ok` stops the sequence at the first refusal, so errno still belongs
    // to that step when fail() gets it.
    bool ok = ioctlInt(fd_, UI_SET_EVBIT, EV_KEY) && ioctlInt(fd_, UI_SET_EVBIT, EV_SYN);
    for (unsigned code = 0; ok && code <= KEY_MAX; ++code)
        if (declared(code)) ok = ioctlInt(fd_, UI_SET_KEYBIT, static_cast<int>(code));
    if (ok) {
        uinput_setup setup{};
        setup.id.bustype = BUS_VIRTUAL;
        setup.id.vendor = 0x1;
        setup.id.product = 0x1;
        // The structure starts zeroed and the copy leaves the last byte alone, so the name stays
        // terminated.
        std::strncpy(setup.name, "Vesperly keyboard", UINPUT_MAX_NAME_SIZE - 1);
        ok = ::ioctl(fd_, UI_DEV_SETUP, &setup) >= 0 && ::ioctl(fd_, UI_DEV_CREATE) >= 0;
    }
    if (!ok) {
        fail(Error::setupFailed, errno);
        return;
    }
    // The keymap holds its own reference to the context, so this one can be dropped when the
    // constructor ends.
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                       &xkb_context_unref);
    // Null names: XKB_DEFAULT_RULES/MODEL/LAYOUT/VARIANT/OPTIONS, else the US layout.
    if (context) keymap_ = xkb_keymap_new_from_names(context.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    // Not a device error: works() stays true and chords can still be sent, while type() reports
    // all characters as missing.
    if (!keymap_) Log::error(QStringLiteral("uinput: no keyboard layout could be compiled; typing is not available"));
}

UinputKeyboard::~UinputKeyboard() {
    if (fd_ >= 0) {
        // After a failed write the device still exists and has to be removed. The other errors
        // leave no open descriptor behind.
        if (error_ == Error::none || error_ == Error::writeFailed) ::ioctl(fd_, UI_DEV_DESTROY);
        ::close(fd_);
    }
    if (keymap_) xkb_keymap_unref(keymap_);
}

// A refused setup closes the descriptor at once, as there is no device to keep. A failed write
// leaves it open for the destructor, and works() turns false through error_ alone.
void UinputKeyboard::fail(Error error, int savedErrno) {
    error_ = error;
    errno_ = savedErrno;
    if (fd_ >= 0 && error == Error::setupFailed) {
        ::close(fd_);
        fd_ = -1;
    }
}

QString UinputKeyboard::errorDescription() const {
    const QString reason = QString::fromLocal8Bit(std::strerror(errno_));
    switch (error_) {
        case Error::none: return {};
        case Error::missing:
            return QStringLiteral("%1 does not exist: the uinput kernel module is not loaded. Load it with "
                                  "\"modprobe uinput\" as root, and list it in /etc/modules-load.d/ to keep it.")
                .arg(path_);
        case Error::noPermission:
            return QStringLiteral("No permission to write %1 (%2). Ask for write access: add your user to the "
                                  "group that owns it (often \"input\": sudo usermod -aG input $USER, then log in "
                                  "again), or add a udev rule such as KERNEL==\"uinput\", GROUP=\"input\", "
                                  "MODE=\"0660\", OPTIONS+=\"static_node=uinput\".")
                .arg(path_, reason);
        case Error::setupFailed:
            return QStringLiteral("%1 did not accept a keyboard device (%2).").arg(path_, reason);
        case Error::writeFailed: return QStringLiteral("Writing key events to %1 failed (%2).").arg(path_, reason);
    }
    return {};
}

bool UinputKeyboard::send(PasteChord chord) {
    if (!works()) return false;
    if (writeStrokes(fd_, chordStrokes(chord))) return true;
    fail(Error::writeFailed, errno);
    Log::error(QStringLiteral("uinput: ") + errorDescription());
    return false;
}

UinputKeyboard::TypeResult UinputKeyboard::type(const QString& text) {
    TypeResult result;
    // Worked out before the device is checked, so `missing` is filled in even when nothing can be
    // sent.
    const std::vector<KeyStroke> strokes = typingStrokes(keymap_, text, &result.typed, &result.missing);
    if (!works()) {
        result.typed = 0;
        return result;
    }
    if (!writeStrokes(fd_, strokes)) {
        fail(Error::writeFailed, errno);
        Log::error(QStringLiteral("uinput: ") + errorDescription());
        result.typed = 0;
    }
    return result;
}

}  // namespace vesperly
