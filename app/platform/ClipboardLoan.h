#pragma once

#include <QMimeData>
#include <functional>
#include <memory>
#include <optional>

namespace vesperly {

/// The user's clipboard content, lent to a paste and given back after it: the
/// rule both session types follow.
///
/// - A paste that should give the clipboard back saves what it holds (every
///   format) before putting its text there.
/// - A paste that starts while an earlier one has not given back yet keeps the
///   content the earlier one saved: the clipboard holds our text by then, and
///   the user's content is what must come back.
/// - The content goes back only when the text was taken and the clipboard still
///   holds our text: something the user copied meanwhile is never overwritten.
///   A text not taken stays for a paste by hand, and is the user's content
///   from then on.
///
/// Thread-safety: not shared; used from the GUI thread by its owner.
class ClipboardLoan {
public:
    /// Every format of `source` in a new object (null when `source` is null or
    /// has no format), so it outlives the owner it came from.
    static std::unique_ptr<QMimeData> copyOf(const QMimeData* source);

    /// Starts the loan of a new paste. Unless `underWay` (the previous paste
    /// has not given the clipboard back yet), saves what `read` returns when
    /// `restore`, and nothing otherwise.
    void lend(bool underWay, bool restore, const std::function<std::unique_ptr<QMimeData>()>& read);

    /// Ends the loan. The content to put back (null: the clipboard was empty,
    /// so it is cleared) when `taken`, a restore was asked for and
    /// `stillOurs`; nullopt when the clipboard stays as it is.
    std::optional<std::unique_ptr<QMimeData>> end(bool taken, bool stillOurs);

private:
    std::unique_ptr<QMimeData> saved_;
    bool restore_ = false;
};

}  // namespace vesperly
