#include "platform/Paster.h"

#include <QClipboard>
#include <QGuiApplication>

#include "core/Log.h"
#include "core/TextMetrics.h"
#include "platform/SyntheticKeyboard.h"
#include "platform/X11Connection.h"

namespace vesperly {

void Paster::paste(const QString& text) {
    const bool trusted = x11::hasXTest();
    Log::info(QStringLiteral("Paste: axTrusted=%1 chars=%2")
                  .arg(trusted ? QStringLiteral("true") : QStringLiteral("false"))
                  .arg(userPerceivedLength(text)));
    // setText replaces every format the clipboard held with this one text.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text, QClipboard::Clipboard);
    SyntheticKeyboard::sendPasteChord();
    if (!trusted) Log::error(kNotTrustedMessage);
}

}  // namespace vesperly
