/*
 * Formats log lines, appends them to a file in the user's state folder and mirrors them to
 * standard error. The shorthand calls stamp the current time and hand over to write, which builds
 * the whole line before it takes the lock, so only the output is serialised. The path and the lock
 * are function-local statics, created on first use and shared by all callers.
 */
#include "core/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "shared/TimeFormat.h"

namespace vesperly::Log {

namespace {

std::filesystem::path stateHome() {
    // The XDG base-directory rules ignore relative values.
    if (const char* value = std::getenv("XDG_STATE_HOME"); value && value[0] == '/') return value;
    // An empty variable ends up here too, as its first character is the terminator.
    return std::filesystem::path(QDir::homePath().toStdString()) / ".local" / "state";
}

const std::filesystem::path& logFilePath() {
    static const std::filesystem::path path = [] {
        std::filesystem::path file = stateHome() / "Vesperly" / "debug.log";
        // A failure is dropped here because appendToFile tries to create the folder again when the
        // open reports it missing.
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
        return file;
    }();
    return path;
}

std::mutex& writeLock() {
    static std::mutex lock;
    return lock;
}

int openForAppend(const std::filesystem::path& path) {
    // O_APPEND places each write at the current end of the file, even if another process has
    // extended it; O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void appendToFile(const std::filesystem::path& path, const QByteArray& line) {
    int fd = openForAppend(path);
    if (fd < 0 && errno == ENOENT) {
        // The folder was removed while the process runs; the line is worth a new one.
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
        fd = openForAppend(path);
    }
    if (fd < 0) return;
    const char* data = line.constData();
    auto remaining = static_cast<std::size_t>(line.size());
    while (remaining > 0) {
        const ssize_t written = ::write(fd, data, remaining);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        // A write may be short: if 60 of 100 bytes went out, the next round sends the remaining
        // 40.
        data += written;
        remaining -= static_cast<std::size_t>(written);
    }
    ::close(fd);
}

}  // namespace

void write(Level level, const QString& message, std::chrono::system_clock::time_point when) noexcept {
    try {
        const std::string time = tessarine::formatTimeOfDayMillis(when);
        const QByteArray text = message.toUtf8();
        QByteArray line;
        // The 10 covers the nine-character level tag with its spaces and the newline.
        line.reserve(static_cast<qsizetype>(time.size()) + text.size() + 10);
        line.append(time.data(), static_cast<qsizetype>(time.size()));
        line.append(level == Level::info ? " [INFO ] " : " [ERROR] ");
        line.append(text);
        line.append('\n');
        const std::filesystem::path& path = logFilePath();

        const std::lock_guard guard(writeLock());
        appendToFile(path, line);
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    } catch (...) {
        // Logging never fails towards its caller; an unformattable line is lost.
    }
}

void info(const QString& message) noexcept { write(Level::info, message, std::chrono::system_clock::now()); }

void error(const QString& message) noexcept { write(Level::error, message, std::chrono::system_clock::now()); }

QUrl fileURL() { return QUrl::fromLocalFile(QString::fromStdString(logFilePath().string())); }

}  // namespace vesperly::Log
