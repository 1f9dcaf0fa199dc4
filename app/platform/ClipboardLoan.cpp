/*
 * Holds the saved clipboard content between lend() and end() and decides whether it goes back. It
 * does not touch the clipboard itself; the caller reads and writes it.
 */
#include "platform/ClipboardLoan.h"

#include <QStringList>

namespace vesperly {

std::unique_ptr<QMimeData> ClipboardLoan::copyOf(const QMimeData* source) {
    if (!source) return nullptr;
    const QStringList formats = source->formats();
    if (formats.isEmpty()) return nullptr;
    auto copy = std::make_unique<QMimeData>();
    for (const QString& format : formats) copy->setData(format, source->data(format));
    return copy;
}

void ClipboardLoan::lend(bool underWay, bool restore, const std::function<std::unique_ptr<QMimeData>()>& read) {
    if (underWay) return;
    // read() runs only when a restore is wanted, which avoids copying each format for nothing.
    saved_ = restore ? read() : nullptr;
    restore_ = restore;
}

std::optional<std::unique_ptr<QMimeData>> ClipboardLoan::end(bool taken, bool stillOurs) {
    std::optional<std::unique_ptr<QMimeData>> back;
    // Moving in a null saved_ still gives back a value, which tells the caller to clear the
    // clipboard; nullopt tells it to change nothing.
    if (taken && restore_ && stillOurs) back = std::move(saved_);
    saved_.reset();
    restore_ = false;
    return back;
}

}  // namespace vesperly
