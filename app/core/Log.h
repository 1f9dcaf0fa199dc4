#pragma once

#include <QString>
#include <QUrl>
#include <chrono>

namespace vesperly::Log {

/// The two levels of the application log, printed as the five-character tags
/// "INFO " and "ERROR".
enum class Level { info, error };

/// Appends one line at level "INFO ".
void info(const QString& message) noexcept;

/// Appends one line at level "ERROR".
void error(const QString& message) noexcept;

/// Appends "HH:mm:ss.SSS [LEVEL] message\n" (local time of `when`, UTF-8, the
/// message unchanged) to the log file and mirrors it to standard error. The file
/// is opened for this one line and closed again, and created (with its folder)
/// when missing. Never fails: a line that cannot be written to the file still
/// reaches standard error.
///
/// Thread-safety: callable from any thread. One process-wide lock covers the file
/// append and the standard-error copy, so lines never interleave and appear in
/// the order their writers took the lock.
void write(Level level, const QString& message, std::chrono::system_clock::time_point when) noexcept;

/// The log file, $XDG_STATE_HOME/Vesperly/debug.log (~/.local/state/... when the
/// variable is unset or not absolute). Computed once per process, on first use,
/// which also creates its folder.
QUrl fileURL();

}  // namespace vesperly::Log
