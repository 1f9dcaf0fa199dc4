/*
 * Types a text as key events through XTEST, one stroke per character. type() first gives back key
 * codes still lent from an earlier call, then reads the server's keymap once and plans a stroke
 * for each character, lending a spare key code where the layout has none. Only then does it send
 * the new mappings and the key events, in that order on one connection. Lent codes stay in
 * borrowed_ until restoreTimer_, the next type() or the destructor empties their mapping.
 */
#include "platform/X11Typist.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <map>
#include <optional>

#include "platform/X11Connection.h"

// Xlib defines macros (Bool, Status, ...) that clash with Qt names: after Qt.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vesperly {

namespace {

/// A key and the real modifiers (ShiftMask, Mod5Mask, ...) held while it is pressed.
struct Stroke {
    unsigned keycode = 0;
    unsigned modifiers = 0;
};

/// The server's keymap as typing needs it, read once per text.
class Keymap {
public:
    explicit Keymap(Display* display) : display_(display) {
        xkb_ = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        XkbStateRec state{};
        if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
            group_ = state.group;
            locked_ = state.locked_mods;
        }
        modifierKeys_[ShiftMask] = XKeysymToKeycode(display, XK_Shift_L);
        modifierKeys_[Mod5Mask] = XKeysymToKeycode(display, XK_ISO_Level3_Shift);
        // A layout may reach its third level through another symbol, so the first key in the Mod5
        // row serves as well; if that is 0 too, strokes with AltGr are left out.
        if (modifierKeys_[Mod5Mask] == 0) modifierKeys_[Mod5Mask] = firstOfModifierRow(Mod5MapIndex);
    }
    ~Keymap() {
        if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    }
    Keymap(const Keymap&) = delete;
    Keymap& operator=(const Keymap&) = delete;

    // Must hold before find() or spareKeycodes() is called, since both dereference xkb_.
    bool valid() const { return xkb_ != nullptr; }
    unsigned modifierKey(unsigned mask) const {
        const auto found = modifierKeys_.find(mask);
        return found == modifierKeys_.end() ? 0 : found->second;
    }

    /// The stroke with the fewest modifiers (then the lowest key code) that
    /// types `character`.
    std::optional<Stroke> find(char32_t character) const {
        std::optional<Stroke> best;
        const auto better = [&](const Stroke& s) {
            if (!best) return true;
            const int bits = std::popcount(s.modifiers), bestBits = std::popcount(best->modifiers);
            return bits < bestBits || (bits == bestBits && s.keycode < best->keycode);
        };
        for (unsigned code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
            const unsigned groups = XkbKeyNumGroups(xkb_, code);
            if (groups == 0) continue;
            // A key with fewer groups than the active one is read in its first: with group_ 1 and
            // a single group, 0 is used.
            const unsigned group = group_ < groups ? group_ : 0;
            const XkbKeyTypePtr type = XkbKeyKeyType(xkb_, code, group);
            const unsigned width = XkbKeyGroupWidth(xkb_, code, group);
            for (const unsigned held : {0u, unsigned(ShiftMask), unsigned(Mod5Mask), unsigned(ShiftMask | Mod5Mask)}) {
                if ((held & ShiftMask) && modifierKey(ShiftMask) == 0) continue;
                if ((held & Mod5Mask) && modifierKey(Mod5Mask) == 0) continue;
                // Locked modifiers act on top of the held ones. With Caps Lock on, an alphabetic
                // key gives A with nothing held and a with Shift, because Shift plus Lock has no
                // map entry and falls to level 0.
                const unsigned level = levelOf(type, held | locked_);
                if (level >= width) continue;
                const KeySym symbol = XkbKeySymEntry(xkb_, code, level, group);
                if (symbol == NoSymbol || xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(symbol)) != character) continue;
                const Stroke stroke{code, held};
                if (better(stroke)) best = stroke;
            }
        }
        return best;
    }

    /// Key codes with no symbol in any group, free to lend.
    std::vector<unsigned> spareKeycodes() const {
        std::vector<unsigned> spare;
        for (unsigned code = std::max<unsigned>(xkb_->min_key_code, 8); code <= xkb_->max_key_code; ++code) {
            if (XkbKeyNumSyms(xkb_, code) == 0) spare.push_back(code);
        }
        // From the top: the lowest codes are real keys on most keyboards.
        std::reverse(spare.begin(), spare.end());
        return spare;
    }

private:
    /// The shift level `modifiers` select in a key type, as the server computes it.
    static unsigned levelOf(XkbKeyTypePtr type, unsigned modifiers) {
        // Modifiers the type does not use must not spoil the exact match below: Num Lock is
        // dropped for a plain letter key.
        const unsigned relevant = modifiers & type->mods.mask;
        for (int i = 0; i < type->map_count; ++i) {
            const XkbKTMapEntryRec& entry = type->map[i];
            if (entry.active && entry.mods.mask == relevant) return entry.level;
        }
        return 0;
    }

    // The map holds max_keypermod codes per row, unused ones 0: with 4 per row, row 7 (Mod5)
    // starts at index 28. The first nonzero code wins; 0 means the row is empty or the map could
    // not be had.
    unsigned firstOfModifierRow(int row) const {
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (!map) return 0;
        unsigned code = 0;
        for (int i = 0; i < map->max_keypermod && code == 0; ++i) code = map->modifiermap[row * map->max_keypermod + i];
        XFreeModifiermap(map);
        return code;
    }

    Display* display_;
    XkbDescPtr xkb_ = nullptr;
    unsigned group_ = 0;
    unsigned locked_ = 0;
    std::map<unsigned, unsigned> modifierKeys_;
};

// Presses the modifiers, strikes the key and lets the modifiers go in reverse order, so none stays
// down for the next stroke. Strokes come from find(), which offers only modifiers that have a key,
// or use a lent key code and need no modifiers.
void strike(Display* display, const Keymap& keymap, const Stroke& stroke) {
    std::vector<unsigned> modifiers;
    for (const unsigned mask : {unsigned(ShiftMask), unsigned(Mod5Mask)})
        if (stroke.modifiers & mask) modifiers.push_back(keymap.modifierKey(mask));
    for (const unsigned code : modifiers) XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, stroke.keycode, True, CurrentTime);
    XTestFakeKeyEvent(display, stroke.keycode, False, CurrentTime);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
}

// Printable Latin-1 characters are their own keysyms; the others take the Unicode form, 0x1000000
// plus the code point: é (U+00E9) stays 0xE9, while € (U+20AC) becomes 0x10020AC.
KeySym keysymFor(char32_t character) {
    if (character >= 0x20 && character <= 0x7e) return character;
    if (character >= 0xa0 && character <= 0xff) return character;
    return 0x1000000 | character;
}

}  // namespace

X11Typist::X11Typist() {
    restoreTimer_.setSingleShot(true);
    restoreTimer_.setInterval(kRestoreDelay);
    QObject::connect(&restoreTimer_, &QTimer::timeout, [this] { restoreBorrowed(); });
}

X11Typist::~X11Typist() { restoreBorrowed(); }

X11Typist::Result X11Typist::type(const QString& text) {
    Result result;
    const std::u32string characters = text.toStdU32String();
    const auto noteMissing = [&result](char32_t c) {
        const QString character = QString::fromUcs4(&c, 1);
        if (!result.missing.contains(character)) result.missing += character;
    };
    Display* display = x11::display();
    if (!display || !x11::hasXTest()) {
        for (const char32_t c : characters) noteMissing(c);
        return result;
    }
    // Mappings lent for an earlier text go back before this one is planned.
    restoreTimer_.stop();
    // Emptied before the keymap is read, these codes count as spare again instead of passing for
    // keys of the layout.
    restoreBorrowed();

    std::vector<Stroke> strokes;
    std::vector<bool> typeable;
    std::map<char32_t, Stroke> lent;
    {
        const Keymap keymap(display);
        if (!keymap.valid()) {
            for (const char32_t c : characters) noteMissing(c);
            return result;
        }
        std::vector<unsigned> spare = keymap.spareKeycodes();
        std::vector<std::pair<unsigned, KeySym>> newMappings;
        for (char32_t c : characters) {
            // Line breaks are the Return key.
            if (c == U'\n') c = U'\r';
            std::optional<Stroke> stroke = keymap.find(c);
            if (!stroke) {
                // A character already lent a key in this text uses it again, so ten equal ones
                // cost one spare code.
                if (const auto found = lent.find(c); found != lent.end()) {
                    stroke = found->second;
                } else if (!spare.empty()) {
                    stroke = Stroke{spare.back(), 0};
                    spare.pop_back();
                    lent[c] = *stroke;
                    newMappings.emplace_back(stroke->keycode, keysymFor(c));
                }
            }
            // Both vectors get an entry for each character, even an untypeable one, so index i
            // below still means characters[i].
            typeable.push_back(stroke.has_value());
            strokes.push_back(stroke.value_or(Stroke{}));
        }
        // All mappings go out before the first key event, so the server knows each lent symbol by
        // the time its key is struck.
        for (auto [code, symbol] : newMappings) {
            XChangeKeyboardMapping(display, static_cast<int>(code), 1, &symbol, 1);
            borrowed_.push_back(code);
        }
        for (std::size_t i = 0; i < strokes.size(); ++i) {
            if (typeable[i]) {
                strike(display, keymap, strokes[i]);
                ++result.typed;
            } else {
                noteMissing(characters[i]);
            }
        }
        XSync(display, False);
    }
    if (!borrowed_.empty()) restoreTimer_.start();
    return result;
}

// The list is dropped even without a display, and an empty one sends nothing to the server.
void X11Typist::restoreBorrowed() {
    Display* display = x11::display();
    if (display) {
        for (const unsigned code : borrowed_) {
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display, static_cast<int>(code), 1, &none, 1);
        }
        if (!borrowed_.empty()) XSync(display, False);
    }
    borrowed_.clear();
}

}  // namespace vesperly
