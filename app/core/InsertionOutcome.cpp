/*
 * Turns whether the window took a paste into a success or failure outcome and logs both; the
 * failure text tells the user how to finish by hand.
 */
#include "core/Log.h"
#include "core/PasterInterface.h"

namespace vesperly {

InsertionOutcome InsertionOutcome::ofPaste(bool taken) {
    if (taken) {
        Log::info(QStringLiteral("Paste: the window took the text"));
        return success();
    }
    Log::error(QStringLiteral("Paste: the window did not take the text. Text left on clipboard — Ctrl+V manually."));
    return failure(QStringLiteral("The window didn't take the text. It is on the clipboard — paste it with Ctrl+V."));
}

}  // namespace vesperly
