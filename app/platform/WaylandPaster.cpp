/*
 * Pastes by offering the text on the clipboard and sending a paste chord to the focused window.
 * paste() borrows the clipboard through loan_, offers the text, then sends the keys. When the
 * clipboard reports fetches, a read after the chord ends the paste as taken and timeout_ ends it
 * as not taken; otherwise sending the keys counts as success. After a read, settle_ delays
 * giveBack(), which returns the earlier content.
 */
#include "platform/WaylandPaster.h"

#include "core/Log.h"
#include "core/TextMetrics.h"

namespace vesperly {

WaylandPaster::WaylandPaster(std::unique_ptr<ClipboardWriter> clipboard, std::shared_ptr<ChordSender> keyboard)
    : clipboard_(std::move(clipboard)), keyboard_(std::move(keyboard)) {
    timeout_.setSingleShot(true);
    timeout_.setInterval(kTakeTimeout);
    QObject::connect(&timeout_, &QTimer::timeout, [this] { finish(false); });
    settle_.setSingleShot(true);
    settle_.setInterval(kAfterTaken);
    QObject::connect(&settle_, &QTimer::timeout, [this] { giveBack(true); });
}

WaylandPaster::~WaylandPaster() = default;

void WaylandPaster::setOptions(const InsertionOptions& options) { options_ = options; }

void WaylandPaster::setOutcomeHandler(OutcomeHandler handler) { handler_ = std::move(handler); }

// Wayland does not tell a client which window has the focus.
std::optional<quint64> WaylandPaster::focusedWindow() { return std::nullopt; }

bool WaylandPaster::syntheticInputWorks() const { return keyboard_ && keyboard_->works(); }

void WaylandPaster::report(const InsertionOutcome& outcome) {
    if (handler_) handler_(outcome);
}

void WaylandPaster::paste(const QString& text) {
    // Content still to go back after the previous paste is what this one gives back.
    const bool underWay = waiting_ || settle_.isActive();
    settle_.stop();
    // A paste still waiting ends now, as not taken: its text was replaced.
    if (waiting_) endWait(false);
    const bool trusted = syntheticInputWorks();
    // The old content is borrowed only if it can be put back and the moment to do so can be seen,
    // which takes fetch reports.
    loan_.lend(underWay, trusted && options_.restoreClipboard && clipboard_->canRestore() && clipboard_->reportsFetches(),
               [this] { return clipboard_->contents(); });
    Log::info(QStringLiteral("Paste: axTrusted=%1 chars=%2")
                  .arg(trusted ? QStringLiteral("true") : QStringLiteral("false"))
                  .arg(userPerceivedLength(text)));
    if (options_.mode == InsertionMode::type)
        Log::info(QStringLiteral("Paste: typing is not available on Wayland; pasting instead"));
    // A read that comes before the chord, from a clipboard manager for example, must not count as
    // the window taking the text.
    chordSent_ = false;
    clipboard_->offer(text, [this] {
        if (waiting_ && chordSent_) finish(true);
    });
    // Checked after the offer, so the text is already on the clipboard for a paste by hand.
    if (!trusted) {
        giveBack(false);
        Log::error(QStringLiteral("Paste: synthetic keyboard input is not available. Text left on clipboard — "
                                  "Ctrl+V manually."));
        report(InsertionOutcome::failure(kNoInputProblem));
        return;
    }
    const PasteChord chord = options_.mode == InsertionMode::shiftInsert ? PasteChord::shiftInsert : PasteChord::ctrlV;
    Log::info(QStringLiteral("Paste: %1 into the focused window").arg(toString(chord)));
    const bool watched = clipboard_->reportsFetches();
    // waiting_, the timer and chordSent_ are set before send(), because the fetch callback can run
    // inside it and would otherwise be ignored.
    waiting_ = watched;
    if (watched) timeout_.start();
    chordSent_ = true;
    // The window may read the text while the compositor takes the keys, so
    // the paste can have ended (as taken) when send() returns.
    const bool sent = keyboard_->send(chord);
    // The callback has already reported the outcome, so even a false from send() must not report a
    // second one.
    if (watched && !waiting_) return;
    if (!sent) {
        waiting_ = false;
        timeout_.stop();
        giveBack(false);
        Log::error(QStringLiteral("Paste: the compositor did not take the key presses. Text left on clipboard — "
                                  "Ctrl+V manually."));
        report(InsertionOutcome::failure(kNoInputProblem));
        return;
    }
    if (!watched) {
        giveBack(false);
        Log::info(QStringLiteral("Paste: the key presses were sent"));
        report(InsertionOutcome::success());
    }
}

void WaylandPaster::finish(bool taken) {
    // Several reads, or a read and the timeout, can arrive for one paste; only the first ends it.
    if (!waiting_) return;
    // The window may read further formats of the text: the content goes back a moment later.
    if (taken) settle_.start();
    else giveBack(false);
    // Comes last because it calls the outcome handler: a new paste started from there finds
    // settle_ running and knows that content is still to go back.
    endWait(taken);
}

void WaylandPaster::endWait(bool taken) {
    // Cleared before the report, so that a late read or a nested paste does not end this wait
    // again.
    waiting_ = false;
    timeout_.stop();
    report(InsertionOutcome::ofPaste(taken));
}

void WaylandPaster::giveBack(bool taken) {
    settle_.stop();
    // An empty optional means that nothing goes back. A null pointer inside a filled one is still
    // passed to putBack().
    if (std::optional<std::unique_ptr<QMimeData>> back = loan_.end(taken, clipboard_->holdsOffer())) {
        clipboard_->putBack(std::move(*back));
        Log::info(QStringLiteral("Paste: the clipboard's previous content is back"));
    }
}

}  // namespace vesperly
