#pragma once

#include <QString>
#include <QStringList>

namespace vesperly::testing {

/// The log file's lines without their "HH:mm:ss.SSS " time prefix, e.g.
/// "[INFO ] Corvel: ready". Empty when there is no file.
QStringList loggedLines();

/// Removes the log file so a test sees only its own lines.
void clearLog();

}  // namespace vesperly::testing
