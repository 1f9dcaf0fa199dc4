/*
 * Catches system-wide shortcuts by grabbing their keys on the X root window. Names map to
 * shortcuts in bindings_ (stored) or temporary_; updateGrabs() turns both into X grabs, sorted
 * into grabbed_ and taken_, the latter held by another application and retried on a timer. Key
 * events come in through nativeEventFilter(), which feeds press() and release(); these keep held_
 * and run the handlers of the name that owns the combination. A second timer polls the keys in
 * held_, for releases that never arrive as events.
 */
#include "platform/X11ShortcutFacility.h"

#include <QCoreApplication>
#include <cstdlib>

#include "core/ShortcutStore.h"
#include "core/Log.h"
#include "platform/SyntheticKeyboard.h"
#include "platform/X11Connection.h"
#include "platform/X11KeyNames.h"

// Xlib defines macros (Bool, Status, ...) that clash with Qt names: after Qt.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vesperly {

namespace {

/// X key codes are evdev codes plus 8 on every current X server.
constexpr int kEvdevOffset = 8;
// The modifiers that tell one combination from another; other state bits, such as the locks, are
// masked off.
constexpr unsigned kCoreModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
/// CapsLock and NumLock (Mod2 on every common keymap) must not stop the key from
/// being caught, so each combination is grabbed under all four of these.
constexpr unsigned kLockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// Must agree with kCoreModifiers, or a grabbed combination would not be found again when its event
// arrives. Ctrl+Alt gives 4 | 8 = 12.
unsigned xModifiers(Qt::KeyboardModifiers modifiers) {
    unsigned mask = 0;
    if (modifiers & Qt::ShiftModifier) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::ControlModifier) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::AltModifier) mask |= XCB_MOD_MASK_1;
    if (modifiers & Qt::MetaModifier) mask |= XCB_MOD_MASK_4;
    return mask;
}

void runAll(std::vector<ShortcutFacility::Handler> handlers, std::chrono::milliseconds time) {
    // A copy: a handler may add handlers while these run.
    for (const auto& handler : handlers) handler(time);
}

// The keymap holds one bit per key code: code 38 is bit 6 of byte 4. Codes of 256 and up lie
// outside it and count as up.
bool keyIsDown(const std::array<std::uint8_t, 32>& keymap, unsigned keycode) {
    return keycode < 256 && (keymap[keycode / 8] & (1u << (keycode % 8))) != 0;
}

}  // namespace

X11ShortcutFacility::X11ShortcutFacility() : x11Available_(x11::connection() != nullptr) {
    if (x11Available_) {
        Bool supported = False;
        // Without this, auto-repeat sends a release before each repeated press, which would look
        // like the key being let go again and again.
        XkbSetDetectableAutoRepeat(x11::display(), True, &supported);
        if (!supported) {
            Log::error(QStringLiteral("Shortcut: the X server cannot report a held key without repeated releases; "
                                      "holding the push-to-talk key may start and stop dictation repeatedly"));
        }
        QCoreApplication::instance()->installNativeEventFilter(this);
    } else {
        Log::error(QStringLiteral("Shortcut: no X11 display; system-wide keys are not available"));
    }
    // The two timers are only set up here; press() starts this one, and setTaken() starts the
    // other when a key is taken.
    followTimer_.setInterval(kFollowInterval);
    QObject::connect(&followTimer_, &QTimer::timeout, [this] { followHeldKeys(); });
    conflictTimer_.setInterval(kConflictPollInterval);
    QObject::connect(&conflictTimer_, &QTimer::timeout, [this] { retryTakenGrabs(); });
    // The bindings must be loaded first, since updateGrabs() works out from them what to grab.
    loadStoredBindings();
    updateGrabs();
}

X11ShortcutFacility::~X11ShortcutFacility() {
    // Without a connection there is no filter to remove and no way to send the ungrab requests.
    if (!x11Available_ || !x11::connection()) return;
    QCoreApplication::instance()->removeNativeEventFilter(this);
    for (const Grab& combination : grabbed_) ungrab(combination);
}

// A stored binding replaces a temporary one of the same name. It is stored whether or not the key
// can be grabbed now, so the choice is kept while another application holds the key.
void X11ShortcutFacility::setShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) {
    temporary_.erase(name);
    bind(name, shortcut);
    store(name, shortcut);
    updateGrabs();
}

// Takes the place of the name's binding in memory only: store() is not called, so a stored
// shortcut is loaded again at the next start. Clearing always returns true; setting returns true
// only if the key is grabbed at once, because a temporary key is not retried.
bool X11ShortcutFacility::setTemporaryShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) {
    bindings_.erase(name);
    bindingOrder_.removeAll(name);
    if (shortcut) {
        temporary_[name] = *shortcut;
        bindingOrder_.append(name);
    } else {
        temporary_.erase(name);
    }
    updateGrabs();
    if (!shortcut) return true;
    return x11Available_ && grabbed_.contains(grabFor(*shortcut));
}

void X11ShortcutFacility::bind(const QString& name, const std::optional<KeyShortcut>& shortcut) {
    // Removed before it is appended, so a name stands in the list once and a rebound name moves to
    // the end, where it yields to earlier names with the same keys.
    bindingOrder_.removeAll(name);
    if (shortcut) {
        bindings_[name] = *shortcut;
        bindingOrder_.append(name);
    } else {
        bindings_.erase(name);
    }
}

// The order of the two lookups does not matter for the result: both setters erase the name from
// the other map, so it is in one of them at most.
std::optional<KeyShortcut> X11ShortcutFacility::shortcut(const QString& name) const {
    if (const auto found = bindings_.find(name); found != bindings_.end()) return found->second;
    if (const auto found = temporary_.find(name); found != temporary_.end()) return found->second;
    return std::nullopt;
}

// A name without a shortcut reads as active. So does a temporary one whose grab failed, as taken_
// does not list it; the return value of setTemporaryShortcut() reports that case.
ShortcutState X11ShortcutFacility::state(const QString& name) const {
    if (!x11Available_) return ShortcutState::unavailable;
    const std::optional<KeyShortcut> bound = shortcut(name);
    if (bound && taken_.contains(grabFor(*bound))) return ShortcutState::taken;
    return ShortcutState::active;
}

void X11ShortcutFacility::setStateHandler(std::function<void()> handler) { stateHandler_ = std::move(handler); }

QString X11ShortcutFacility::displayName(const KeyShortcut& shortcut) const {
    return x11::keyDisplayName(x11::display(), shortcut);
}

// The picker gets its key events from nativeEventFilter(), so it depends on the filter installed
// in the constructor.
void X11ShortcutFacility::pickShortcut(PickHandler done) { picker_.start(std::move(done)); }

void X11ShortcutFacility::cancelPicking() { picker_.cancel(); }

// Handlers add up under a name and are looked up when the key goes down, so they may be added
// before the name has a shortcut.
void X11ShortcutFacility::addKeyDownHandler(const QString& name, Handler handler) {
    downHandlers_[name].push_back(std::move(handler));
}

void X11ShortcutFacility::addKeyUpHandler(const QString& name, Handler handler) {
    upHandlers_[name].push_back(std::move(handler));
}

// Sends the bound key itself, without its modifiers; the character is not used, since the
// receiving window works it out from the key code.
void X11ShortcutFacility::typeTapCharacter(const QString& name, const QString& /*character*/) {
    const std::optional<KeyShortcut> bound = shortcut(name);
    if (!bound || !x11Available_) return;
    const Grab combination = grabFor(*bound);
    const bool grabbed = grabbed_.contains(combination);
    // With the grab in place the key would come straight back to us; lifted,
    // it reaches the focused window, which maps it through its layout.
    if (grabbed) ungrab(combination);
    SyntheticKeyboard::pressAndRelease(combination.keycode);
    // Another application may have grabbed the key in the short gap. The combination then moves to
    // taken_, where the conflict timer keeps trying to get it back.
    if (grabbed && !grab(combination, false)) {
        grabbed_.erase(combination);
        setTaken(combination, true);
    }
}

// Returning true keeps the event from Qt. While a pick is under way the picker gets the key before
// any shortcut is looked up, so choosing a key that is already bound does not trigger it.
bool X11ShortcutFacility::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client, not the type, so it is masked off before
    // comparing.
    const std::uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
    // xcb uses the same structure for key presses and releases, so one cast serves both.
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    // Events of our grabs are reported on the root window; keys typed into our
    // own windows are not ours to take.
    if (key->event != x11::rootWindow()) return false;
    if (picker_.active()) return picker_.handle(type == XCB_KEY_PRESS, *key);
    const std::chrono::milliseconds time = serverTime(key->time);

    if (type == XCB_KEY_PRESS) {
        // Ctrl+D with NumLock on arrives with state 0x14; the mask leaves 0x04, the value
        // grabFor() made for the grab.
        const Grab combination{key->detail, key->state & kCoreModifiers};
        if (!grabbed_.contains(combination)) return false;
        press(combination, time);
        return true;
    }
    // The release belongs to the held combination of this key whatever
    // modifiers were pressed meanwhile.
    for (const auto& [combination, held] : held_) {
        if (combination.keycode != key->detail) continue;
        const Grab released = combination;  // release() erases the entry
        release(released, time);
        return true;
    }
    // Reached when the key is no longer in held_, for instance because followHeldKeys() reported
    // its release already.
    return false;
}

void X11ShortcutFacility::press(const Grab& combination, std::chrono::milliseconds time) {
    // A held key repeats its press; only the first one counts.
    if (!held_.try_emplace(combination, Held{time, std::chrono::steady_clock::now(), false}).second) return;
    // Runs only while something is held. It starts before the handlers, so a handler that drops
    // the shortcut can stop it through updateGrabs().
    if (!followTimer_.isActive()) followTimer_.start();
    if (const QString* owner = ownerOf(combination)) runAll(downHandlers_[*owner], time);
}

void X11ShortcutFacility::release(const Grab& combination, std::chrono::milliseconds time) {
    // Erasing first makes a second release of the same key do nothing, whether it comes from the
    // event or from polling. The argument must not refer to the key inside held_, which is
    // destroyed here while ownerOf() still needs it.
    if (held_.erase(combination) == 0) return;
    if (held_.empty()) followTimer_.stop();
    if (const QString* owner = ownerOf(combination)) runAll(upHandlers_[*owner], time);
}

// Turns the server's 32-bit millisecond stamps, which wrap after about 49.7 days, into a clock
// that runs on. The signed difference carries it over the wrap: from 4294967290 to 4 is a step of
// 10 ms. The first stamp sets the starting value.
std::chrono::milliseconds X11ShortcutFacility::serverTime(std::uint32_t time) {
    if (lastServerTime_) serverClock_ += std::chrono::milliseconds(static_cast<std::int32_t>(time - *lastServerTime_));
    else serverClock_ = std::chrono::milliseconds(time);
    lastServerTime_ = time;
    return serverClock_;
}

// Asks the server which keys are down and waits for the answer. No answer gives nullopt rather
// than an empty map, which would read as every key being up.
std::optional<X11ShortcutFacility::Keymap> X11ShortcutFacility::queryKeymap() const {
    xcb_connection_t* connection = x11::connection();
    if (!connection) return std::nullopt;
    xcb_query_keymap_reply_t* reply = xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr);
    if (!reply) return std::nullopt;
    Keymap keys{};
    std::copy(std::begin(reply->keys), std::end(reply->keys), keys.begin());
    std::free(reply);
    return keys;
}

// Finds releases that were not delivered to us. A key has to be up in two polls in a row: the
// first sets seenUp, the second reports the release, and a poll that finds it down clears the
// mark.
void X11ShortcutFacility::followHeldKeys() {
    const std::optional<Keymap> keymap = queryKeymap();
    if (!keymap) return;
    std::vector<Grab> released;
    for (auto& [combination, held] : held_) {
        if (keyIsDown(*keymap, combination.keycode)) {
            held.seenUp = false;
        } else if (!held.seenUp) {
            // The release event may still be on its way; it carries the true time.
            held.seenUp = true;
        } else {
            // Collected first, because release() erases from held_ and would break the loop over
            // it.
            released.push_back(combination);
        }
    }
    for (const Grab& combination : released) {
        const auto found = held_.find(combination);
        // A handler run for an earlier key in this list may have changed the shortcuts and so
        // removed this entry.
        if (found == held_.end()) continue;
        // No event means no server time, so it is estimated from the local clock: pressed at
        // server time 5000 and found up 1200 ms later gives 6200. It is late by up to about two
        // polling intervals.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   found->second.localTime);
        Log::info(QStringLiteral("Shortcut: the release of X key code %1 went elsewhere; the key is up")
                      .arg(combination.keycode));
        release(combination, found->second.serverTime + elapsed);
    }
}

// Tries to win back keys held by other applications: all of them once per kRetryInterval, and a
// single one as soon as its key is seen going down. takenKeysDown_ remembers the keys found down
// at the last poll, so holding a key causes one extra attempt, not one per poll.
void X11ShortcutFacility::retryTakenGrabs() {
    const std::optional<Keymap> keymap = queryKeymap();
    const auto now = std::chrono::steady_clock::now();
    const bool periodic = now - lastRetry_ >= kRetryInterval;
    std::set<unsigned> down;
    std::vector<Grab> attempts;
    for (const Grab& combination : taken_) {
        // Without a keymap the key counts as up, which leaves the periodic attempts working.
        const bool isDown = keymap && keyIsDown(*keymap, combination.keycode);
        if (isDown) down.insert(combination.keycode);
        // A press of the key is the moment the user wants it back.
        if (periodic || (isDown && !takenKeysDown_.contains(combination.keycode))) attempts.push_back(combination);
    }
    takenKeysDown_ = std::move(down);
    if (periodic) lastRetry_ = now;
    // Works on the copied list because setTaken() erases from taken_.
    for (const Grab& combination : attempts) {
        if (!grab(combination, false)) continue;
        // Entered before setTaken() runs the state handler, so the handler finds the key already
        // grabbed.
        grabbed_.insert(combination);
        const QString* owner = ownerOf(combination);
        Log::info(QStringLiteral("Shortcut: %1 (X key code %2) is free again and reaches Vesperly")
                      .arg(owner ? *owner : QStringLiteral("a shortcut"))
                      .arg(combination.keycode));
        setTaken(combination, false);
    }
}

// Keeps the conflict timer running exactly while something is taken, and calls the state handler
// only when the set really changed.
void X11ShortcutFacility::setTaken(const Grab& combination, bool taken) {
    const bool changed = taken ? taken_.insert(combination).second : taken_.erase(combination) > 0;
    if (taken_.empty()) conflictTimer_.stop();
    else if (!conflictTimer_.isActive()) {
        // Counts the grab that just failed as an attempt, so the first periodic retry comes a full
        // interval later.
        lastRetry_ = std::chrono::steady_clock::now();
        conflictTimer_.start();
    }
    if (changed && stateHandler_) stateHandler_();
}

void X11ShortcutFacility::loadStoredBindings() {
    for (const auto& [name, shortcut] : ShortcutStore::load()) {
        bindings_[name] = shortcut;
        // The order of loading decides which name wins when two share a combination; see
        // ownerOf().
        bindingOrder_.append(name);
    }
}

void X11ShortcutFacility::store(const QString& name, const std::optional<KeyShortcut>& shortcut) const {
    ShortcutStore::store(name, shortcut);
}

// Brings the grabs in line with the bindings: it lets go of what is no longer wanted, then grabs
// what is new. Because wanted is a set, two names with the same keys share one grab. Call it after
// every change to bindings_ or temporary_.
void X11ShortcutFacility::updateGrabs() {
    std::set<Grab> wanted;
    for (const auto& [name, shortcut] : bindings_) wanted.insert(grabFor(shortcut));
    for (const auto& [name, shortcut] : temporary_) wanted.insert(grabFor(shortcut));
    if (!x11Available_) return;
    for (const Grab& combination : grabbed_)
        if (!wanted.contains(combination)) ungrab(combination);
    // A separate pass, since erasing inside the loop above would invalidate its iterator.
    std::erase_if(grabbed_, [&](const Grab& combination) { return !wanted.contains(combination); });
    // Loops over a copy, because setTaken() erases from taken_ itself.
    for (const Grab& combination : std::set<Grab>(taken_))
        if (!wanted.contains(combination)) setTaken(combination, false);
    for (const Grab& combination : wanted) {
        // Taken combinations are left to the conflict timer, so changing another shortcut does not
        // log the same conflict again.
        if (grabbed_.contains(combination) || taken_.contains(combination)) continue;
        if (grab(combination, true)) grabbed_.insert(combination);
        // A key taken for a moment is not worth waiting for.
        else if (!isTemporary(combination)) setTaken(combination, true);
    }
    // Combinations that lost their grab are no longer followed, and their key-up handlers are not
    // run.
    std::erase_if(held_, [&](const auto& entry) { return !grabbed_.contains(entry.first); });
    if (held_.empty()) followTimer_.stop();
}

// Returns true only if the key was obtained under all four lock states. The caller records the
// result in grabbed_ or taken_; this method touches neither. report decides whether a failure is
// logged, which the repeated attempts leave off.
bool X11ShortcutFacility::grab(const Grab& combination, bool report) {
    xcb_connection_t* connection = x11::connection();
    const xcb_window_t root = x11::rootWindow();
    std::vector<xcb_void_cookie_t> cookies;
    for (const unsigned lock : kLockVariants) {
        // All four requests are queued before the first check, so they do not each wait for the
        // server in turn. Owner events are off, so the key is reported on the root window, as
        // nativeEventFilter() expects.
        cookies.push_back(xcb_grab_key_checked(connection, 0, root, static_cast<std::uint16_t>(combination.modifiers | lock),
                                               static_cast<xcb_keycode_t>(combination.keycode), XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    }
    bool complete = true;
    // No early exit on an error: each checked request must have its result collected, or xcb would
    // keep it.
    for (const xcb_void_cookie_t cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
            complete = false;
            std::free(error);
        }
    }
    if (complete) return true;
    // Half a grab would block the other application under some lock states
    // without giving us the key under the others.
    ungrab(combination);
    if (report) {
        const QString* owner = ownerOf(combination);
        Log::error(QStringLiteral("Shortcut: %1 (X key code %2) is already grabbed by another application; "
                                  "the key does not reach Vesperly while that application holds it")
                       .arg(owner ? *owner : QStringLiteral("a shortcut"))
                       .arg(combination.keycode));
    }
    return false;
}

// Releasing a variant we do not hold has no effect in X, so this also clears up a partial grab.
void X11ShortcutFacility::ungrab(const Grab& combination) {
    xcb_connection_t* connection = x11::connection();
    const xcb_window_t root = x11::rootWindow();
    for (const unsigned lock : kLockVariants) {
        xcb_ungrab_key(connection, static_cast<xcb_keycode_t>(combination.keycode), root,
                       static_cast<std::uint16_t>(combination.modifiers | lock));
    }
    // Sends the requests now instead of leaving them in xcb's buffer; typeTapCharacter() needs the
    // grab lifted before it presses the key.
    xcb_flush(connection);
}

// The one place where a shortcut becomes an X combination, so that sets and lookups agree: Ctrl
// with evdev code 32 becomes key code 40 with modifiers 4.
X11ShortcutFacility::Grab X11ShortcutFacility::grabFor(const KeyShortcut& shortcut) {
    return Grab{static_cast<unsigned>(shortcut.keyCode + kEvdevOffset), xModifiers(shortcut.modifiers)};
}

// With several names on one combination, the one bound earliest wins and only its handlers run.
// The pointer refers into bindingOrder_ and holds until that list changes; null means that no name
// has the combination.
const QString* X11ShortcutFacility::ownerOf(const Grab& combination) const {
    for (const QString& name : bindingOrder_) {
        const std::optional<KeyShortcut> bound = shortcut(name);
        if (bound && grabFor(*bound) == combination) return &name;
    }
    return nullptr;
}

// A combination that also has a stored binding does not count as temporary, so updateGrabs() still
// waits for it when it is taken.
bool X11ShortcutFacility::isTemporary(const Grab& combination) const {
    for (const auto& [name, shortcut] : bindings_)
        if (grabFor(shortcut) == combination) return false;
    return true;
}

}  // namespace vesperly
