/*
 * Puts the text on the regular clipboard through Qt and leaves the fetch callback uncalled.
 */
#include "platform/QtClipboardWriter.h"

#include <QClipboard>
#include <QGuiApplication>

namespace vesperly {

void QtClipboardWriter::offer(const QString& text, std::function<void()>) {
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

}  // namespace vesperly
