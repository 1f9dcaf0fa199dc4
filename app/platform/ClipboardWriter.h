#pragma once

#include <QString>
#include <functional>

namespace vesperly {

/// Puts text on a Wayland session's clipboard.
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
};

}  // namespace vesperly
