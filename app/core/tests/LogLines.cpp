/*
 * Reads the log file back as lines for tests to compare, and deletes it between tests, at the path
 * Log itself reports.
 */
#include "LogLines.h"

#include <QFile>

#include "core/Log.h"

namespace vesperly::testing {

QStringList loggedLines() {
    QFile file(Log::fileURL().toLocalFile());
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    // The newline ending the last entry leaves an empty piece after the split: "a\n" gives "a" and
    // "".
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    for (QString& line : lines) line.remove(0, 13);
    return lines;
}

void clearLog() { QFile::remove(Log::fileURL().toLocalFile()); }

}  // namespace vesperly::testing
