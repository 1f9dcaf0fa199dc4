#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <memory>

#include "core/PasterInterface.h"
#include "platform/ChordSender.h"
#include "platform/ClipboardLoan.h"
#include "platform/ClipboardWriter.h"

namespace vesperly {

/// Inserts a transcript into the focused window of a Wayland session: the text
/// goes on the clipboard (ClipboardWriter), then the paste chord goes through
/// the session's synthetic keyboard (ChordSender): Ctrl+V, or Shift+Insert in
/// that mode. Wayland does not tell clients which window has focus, so the
/// terminal list cannot apply and focusedWindow() is nullopt; typing mode
/// pastes too (logged).
///
/// Writes "Paste: axTrusted=<true|false> chars=<n>" first. Without a working
/// synthetic keyboard the text stays on the clipboard, and the outcome says
/// so. Where the clipboard shows its readers, the paste is a success once a
/// client read the text within kTakeTimeout, a failure (text left on the
/// clipboard) otherwise; elsewhere a chord the compositor took counts as a
/// success. One outcome per paste; never throws.
///
/// With the restore option, and a clipboard that shows its readers and can be
/// read, the clipboard's content (every format) is saved before the text goes
/// there and put back kAfterTaken after the text was read, by the rule of
/// ClipboardLoan: not when the text was not taken (it stays for a paste by
/// hand), and not over something copied meanwhile.
///
/// Thread-safety: GUI thread only.
class WaylandPaster final : public PasterInterface {
public:
    static constexpr std::chrono::milliseconds kTakeTimeout{2000};
    static constexpr std::chrono::milliseconds kAfterTaken{300};
    static inline const QString kNoInputProblem = QStringLiteral(
        "Couldn't paste: this desktop does not let Vesperly press keys. The text is on the clipboard — paste it "
        "with Ctrl+V.");

    /// `keyboard` may be null (no synthetic keyboard in this session).
    WaylandPaster(std::unique_ptr<ClipboardWriter> clipboard, std::shared_ptr<ChordSender> keyboard);
    ~WaylandPaster() override;

    void setOptions(const InsertionOptions& options) override;
    void setOutcomeHandler(OutcomeHandler handler) override;
    std::optional<quint64> focusedWindow() override;
    void paste(const QString& text) override;

    /// Whether the paste chord reaches the compositor now.
    bool syntheticInputWorks() const;

private:
    void finish(bool taken);
    /// Ends the wait for the text to be read, with its outcome.
    void endWait(bool taken);
    /// Ends the clipboard's loan, putting its content back when due.
    void giveBack(bool taken);
    void report(const InsertionOutcome& outcome);

    std::unique_ptr<ClipboardWriter> clipboard_;
    std::shared_ptr<ChordSender> keyboard_;
    InsertionOptions options_;
    OutcomeHandler handler_;
    /// A paste waiting for the text to be read.
    bool waiting_ = false;
    /// The chord was sent for the paste under way (reads before it do not count).
    bool chordSent_ = false;
    QTimer timeout_;
    QTimer settle_;
    ClipboardLoan loan_;
};

}  // namespace vesperly
