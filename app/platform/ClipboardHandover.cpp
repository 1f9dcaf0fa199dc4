/*
 * Puts a paste's text on the clipboard, watches X11 selection requests for the moment it is
 * fetched, and then gives the earlier content back. offer() comes first, then awaitTaken(); the
 * event filter notices the fetch and replaces timeout_ with settle_. Whichever timer fires calls
 * finish(), which ends the loan and reports the result.
 */
#include "platform/ClipboardHandover.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/X11Connection.h"
#include "platform/X11Focus.h"

namespace vesperly {

// With the text fetched 150 ms after awaitTaken(), settle_ fires at about 450 ms and reports true;
// with no fetch, timeout_ reports false at 2000 ms.
ClipboardHandover::ClipboardHandover() {
    timeout_.setSingleShot(true);
    timeout_.setInterval(kTakeTimeout);
    QObject::connect(&timeout_, &QTimer::timeout, [this] { finish(false); });
    settle_.setSingleShot(true);
    settle_.setInterval(kAfterTaken);
    QObject::connect(&settle_, &QTimer::timeout, [this] { finish(true); });
    if (x11::connection()) {
        clipboardAtom_ = atom("CLIPBOARD");
        targetsAtom_ = atom("TARGETS");
        timestampAtom_ = atom("TIMESTAMP");
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
}

ClipboardHandover::~ClipboardHandover() {
    if (clipboardAtom_ != XCB_NONE) QCoreApplication::instance()->removeNativeEventFilter(this);
}

xcb_atom_t ClipboardHandover::atom(const char* name) const {
    xcb_connection_t* connection = x11::connection();
    // The 0 asks the X server to create the atom if it does not exist yet. The call waits for the
    // reply, which xcb allocates with malloc, hence std::free.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return value;
}

void ClipboardHandover::offer(const QString& text, bool restoreAfterwards) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // A handover under way holds the user's content already; what the
    // clipboard holds now is our previous text.
    const bool underWay = done_ != nullptr || settle_.isActive();
    // Has to run before setMimeData(), which replaces the content to be saved.
    loan_.lend(underWay, restoreAfterwards,
               [clipboard] { return ClipboardLoan::copyOf(clipboard->mimeData(QClipboard::Clipboard)); });
    auto* data = new QMimeData;
    data->setText(text);
    // The clipboard owns the object and deletes it once replaced, which clears this QPointer;
    // finish() relies on that.
    offered_ = data;
    clipboard->setMimeData(data, QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->setText(text, QClipboard::Selection);
}

void ClipboardHandover::awaitTaken(std::optional<xcb_window_t> receiver, Done done) {
    if (Done previous = std::exchange(done_, nullptr)) {
        // The earlier paste ends here: taken if its text was fetched already.
        // The content saved for it is what the new one will give back.
        settle_.stop();
        timeout_.stop();
        // Posted rather than called, so the earlier callback cannot re-enter this object while the
        // new wait is being set up. taken_ is captured before it is reset below, and with timeout_
        // as context the call is dropped if this object is destroyed first.
        QTimer::singleShot(0, &timeout_, [previous = std::move(previous), taken = taken_] { previous(taken); });
    }
    receiver_ = receiver;
    done_ = std::move(done);
    taken_ = false;
    timeout_.start();
}

bool ClipboardHandover::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) {
    if (!done_ || taken_ || eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit only marks events sent by another client, so it is masked off before comparing.
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
    const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
    if (request->selection != clipboardAtom_ && request->selection != XCB_ATOM_PRIMARY) return false;
    // Asking which formats there are is not taking the text yet.
    if (request->target == targetsAtom_ || request->target == timestampAtom_) return false;
    // A clipboard manager fetching every new content is not the paste.
    if (receiver_ && !x11::sameClient(request->requestor, *receiver_)) return false;
    // Later requests return early because taken_ is set, so they do not restart settle_.
    taken_ = true;
    timeout_.stop();
    settle_.start();
    return false;  // Qt serves the request
}

void ClipboardHandover::finish(bool taken) {
    timeout_.stop();
    settle_.stop();
    QClipboard* clipboard = QGuiApplication::clipboard();
    // The null check matters: on an empty clipboard, a null offered_ could otherwise equal a null
    // mimeData().
    const bool stillOurs = offered_ && clipboard->mimeData(QClipboard::Clipboard) == offered_.data();
    if (std::optional<std::unique_ptr<QMimeData>> back = loan_.end(taken, stillOurs)) {
        if (*back) clipboard->setMimeData(back->release(), QClipboard::Clipboard);
        else clipboard->clear(QClipboard::Clipboard);
    }
    // Called last, with done_ empty and both timers stopped, so a callback that calls offer()
    // starts a new loan instead of appearing to be under way.
    if (Done done = std::exchange(done_, nullptr)) done(taken);
}

}  // namespace vesperly
