/*
 * Turns push-to-talk commands and reported key states into calls of the registered key handlers.
 * command() and setKeyDown() check held_ and then go through press() and release(), which pick a
 * bound name and pass it to deliver(); a cancel goes to deliver() directly under its own name.
 * Bindings are read from ShortcutStore on construction and afterwards change through bind(), whose
 * order decides which push-to-talk name is used.
 */
#include "core/CommandShortcutFacility.h"

#include <QMetaObject>
#include <utility>

#include "core/DictationSettings.h"
#include "core/HotkeyController.h"
#include "core/Log.h"
#include "core/ShortcutStore.h"

namespace vesperly {

namespace {

// The order here has no weight, since firstBound() only tests whether a name is in this list.
const QStringList kPushToTalkNames = {HotkeyController::kIsoShortcutName, HotkeyController::kAnsiShortcutName};

}  // namespace

CommandShortcutFacility::CommandShortcutFacility() {
    // Uses bind() rather than setShortcut(), so loading does not write the same bindings back to
    // the store.
    for (const auto& [name, shortcut] : ShortcutStore::load()) bind(name, shortcut);
}

CommandShortcutFacility::~CommandShortcutFacility() = default;

void CommandShortcutFacility::command(PttCommand command) {
    Log::info(QStringLiteral("Control: ptt %1 (key %2)")
                  .arg(toString(command), held_ ? QStringLiteral("down") : QStringLiteral("up")));
    switch (command) {
        case PttCommand::start:
            if (!held_) press();
            return;
        case PttCommand::stop:
            if (held_) release();
            return;
        case PttCommand::toggle:
            // Read anew for each toggle, so a changed recording mode applies from the next
            // command.
            if (DictationSettings::load().recordingMode == RecordingMode::toggle) {
                // A key left down by an earlier start goes up first, so handlers get up, down, up
                // and not two presses in a row.
                if (held_) release();
                press();
                release();
            } else if (held_) {
                release();
            } else {
                press();
            }
            return;
        case PttCommand::cancel: {
            const QString cancelName = firstBound({HotkeyController::kCancelShortcutName});
            if (cancelName.isEmpty()) Log::info(QStringLiteral("Control: nothing to cancel"));
            else {
                deliver(downHandlers_, cancelName);
                deliver(upHandlers_, cancelName);
            }
            if (held_) release();
            return;
        }
    }
}

void CommandShortcutFacility::setKeyDown(bool down) {
    if (down && !held_) press();
    else if (!down && held_) release();
}

// Callers check held_ first. With no name bound the key still counts as down, and the matching
// release() then calls no handler.
void CommandShortcutFacility::press() {
    heldName_ = firstBound(kPushToTalkNames);
    held_ = true;
    if (heldName_.isEmpty()) Log::error(QStringLiteral("Control: no push-to-talk key is bound"));
    else deliver(downHandlers_, heldName_);
}

void CommandShortcutFacility::release() {
    // Both fields are reset before the handlers run, so a handler that asks isHeld() already sees
    // the key as up.
    held_ = false;
    const QString name = std::exchange(heldName_, {});
    if (!name.isEmpty()) deliver(upHandlers_, name);
}

void CommandShortcutFacility::deliver(const std::map<QString, std::vector<Handler>>& handlers, const QString& name) {
    const auto found = handlers.find(name);
    if (found == handlers.end()) return;
    // Time since this object was made, on a clock that never runs backwards; 2.5 s after
    // construction the handlers get 2500 ms.
    const auto time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    // A copy: a handler may add handlers while these run.
    const std::vector<Handler> run = found->second;
    for (const Handler& handler : run) handler(time);
}

QString CommandShortcutFacility::firstBound(const QStringList& names) const {
    for (const QString& name : bindingOrder_)
        if (names.contains(name)) return name;
    return {};
}

void CommandShortcutFacility::bind(const QString& name, const std::optional<KeyShortcut>& shortcut) {
    // Taking the name out first keeps it in the list at most once and moves a rebound name to the
    // end: rebinding the first of two makes the other one first.
    bindingOrder_.removeAll(name);
    if (shortcut) {
        bindings_[name] = *shortcut;
        bindingOrder_.append(name);
    } else {
        bindings_.erase(name);
    }
}

void CommandShortcutFacility::setShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) {
    bind(name, shortcut);
    ShortcutStore::store(name, shortcut);
}

bool CommandShortcutFacility::setTemporaryShortcut(const QString& name, const std::optional<KeyShortcut>& shortcut) {
    bind(name, shortcut);
    // Nothing is grabbed that could be refused, and nothing is stored, so the binding lasts no
    // longer than this object.
    return true;
}

std::optional<KeyShortcut> CommandShortcutFacility::shortcut(const QString& name) const {
    const auto found = bindings_.find(name);
    if (found == bindings_.end()) return std::nullopt;
    return found->second;
}

ShortcutState CommandShortcutFacility::state(const QString&) const { return ShortcutState::active; }

void CommandShortcutFacility::setStateHandler(std::function<void()>) {
    // States never change: the desktop holds the key.
}

QString CommandShortcutFacility::displayName(const KeyShortcut&) const {
    return QStringLiteral("your desktop's shortcut");
}

void CommandShortcutFacility::pickShortcut(PickHandler done) {
    Log::info(QStringLiteral("Shortcut: the key is chosen in the desktop's own keyboard settings, "
                             "bound to \"vesperly --ptt\""));
    // Queued, so `done` runs from the event loop after this call has returned to its caller.
    QMetaObject::invokeMethod(
        &receiver_, [done = std::move(done)] { done(std::nullopt); }, Qt::QueuedConnection);
}

void CommandShortcutFacility::cancelPicking() {}

void CommandShortcutFacility::addKeyDownHandler(const QString& name, Handler handler) {
    downHandlers_[name].push_back(std::move(handler));
}

void CommandShortcutFacility::addKeyUpHandler(const QString& name, Handler handler) {
    upHandlers_[name].push_back(std::move(handler));
}

void CommandShortcutFacility::typeTapCharacter(const QString& name, const QString&) {
    Log::info(QStringLiteral("Shortcut: a tap of %1 cannot be typed when the desktop holds the key").arg(name));
}

}  // namespace vesperly
