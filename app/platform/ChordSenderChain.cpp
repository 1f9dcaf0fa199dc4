/*
 * Passes each paste chord to the first sender, in the order added, that reports it works. The
 * choice is made anew on each call, so two calls in a row may pick different senders.
 */
#include "platform/ChordSenderChain.h"

namespace vesperly {

void ChordSenderChain::add(const QString& name, std::shared_ptr<ChordSender> sender) {
    if (sender) senders_.emplace_back(name, std::move(sender));
}

QString ChordSenderChain::preferredName() const {
    return senders_.empty() ? QStringLiteral("none") : senders_.front().first;
}

// The pointer leads into senders_, so a later add() can invalidate it.
const ChordSenderChain::Entry* ChordSenderChain::current() {
    for (const Entry& entry : senders_)
        if (entry.second->works()) return &entry;
    return nullptr;
}

QString ChordSenderChain::currentName() {
    const Entry* entry = current();
    return entry ? entry->first : QStringLiteral("none");
}

bool ChordSenderChain::works() { return current() != nullptr; }

// When the chosen sender returns false, the chord is not tried on the next one.
bool ChordSenderChain::send(PasteChord chord) {
    const Entry* entry = current();
    return entry && entry->second->send(chord);
}

}  // namespace vesperly
