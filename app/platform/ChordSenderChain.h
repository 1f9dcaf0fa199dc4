#pragma once

#include <QString>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ChordSender.h"

namespace vesperly {

/// Several ways of pressing keys, in order of preference: each chord goes
/// through the first that works at that moment, so a path that starts late
/// (a portal waiting for the user) or stops (a compositor gone) hands over to
/// the next without a restart.
///
/// Thread-safety: GUI thread only.
class ChordSenderChain final : public ChordSender {
public:
    /// Appends `sender`, shown as `name` ("remote desktop portal", "virtual
    /// keyboard", …); a null sender is skipped.
    void add(const QString& name, std::shared_ptr<ChordSender> sender);

    bool empty() const noexcept { return senders_.empty(); }
    /// The name of the first way added, or "none".
    QString preferredName() const;
    /// The name of the first way that works now, or "none".
    QString currentName();

    bool works() override;
    bool send(PasteChord chord) override;

private:
    using Entry = std::pair<QString, std::shared_ptr<ChordSender>>;
    /// The first entry that works now, or null.
    const Entry* current();

    std::vector<Entry> senders_;
};

}  // namespace vesperly
