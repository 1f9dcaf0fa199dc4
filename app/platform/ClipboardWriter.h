#pragma once

#include <QMimeData>
#include <QString>
#include <functional>
#include <memory>

namespace vesperly {

/// Puts text on a Wayland session's clipboard, and where it can, reads and
/// puts back the content it replaced.
///
/// Thread-safety: GUI thread only; callbacks run there.
class ClipboardWriter {
public:
    virtual ~ClipboardWriter() = default;

    /// Offers `text` as the clipboard's content. `fetched` runs each time a
    /// client reads it, when the writer can tell (see reportsFetches()).
    virtual void offer(const QString& text, std::function<void()> fetched) = 0;

    /// Whether offer()'s `fetched` is ever called.
    virtual bool reportsFetches() const = 0;

    /// Whether contents() and putBack() work: a writer that cannot read the
    /// clipboard leaves the text there.
    virtual bool canRestore() const { return false; }

    /// Every format of the clipboard's content now; null when it is empty (or
    /// cannot be read).
    virtual std::unique_ptr<QMimeData> contents() { return nullptr; }

    /// Whether the clipboard still holds the text of the last offer().
    virtual bool holdsOffer() const { return false; }

    /// Makes `content` (every format) the clipboard's content; null clears it.
    virtual void putBack(std::unique_ptr<QMimeData> /*content*/) {}
};

}  // namespace vesperly
