/*
 * Routes log messages to a replaceable process-wide sink and copies the serious ones to standard
 * error. AppLogger::log takes the current sink, asks whether the level is enabled, writes, and
 * then mirrors from warning upwards. The sink and the default subsystem are shared state, each
 * behind its own mutex, while a logger keeps its own copies of its names.
 */
#include "shared/AppLogger.h"

#include <systemd/sd-journal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "shared/Error.h"
#include "shared/TimeFormat.h"

namespace tessarine {

namespace {

int journalPriority(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug: return LOG_DEBUG;
        case AppLogger::Level::info: return LOG_INFO;
        case AppLogger::Level::notice: return LOG_NOTICE;
        // Warnings share the err priority with errors, so the journal's priority field does not
        // tell them apart.
        case AppLogger::Level::warning:
        case AppLogger::Level::error: return LOG_ERR;
        case AppLogger::Level::fault: return LOG_CRIT;
    }
    return LOG_INFO;
}

class JournalSink final : public UnifiedLogSink {
public:
    JournalSink() {
        // Checked once, at construction: a journal socket that appears later does not enable this
        // sink.
        available_ = ::access("/run/systemd/journal/socket", W_OK) == 0;
        if (const char* env = std::getenv("TESSARINE_LOG_LEVEL")) {
            const std::string_view wanted(env);
            for (int raw = 0; raw <= 5; ++raw) {
                auto level = *AppLogger::levelFromRawValue(raw);
                std::string label(AppLogger::consoleLabel(level));
                for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // Labels are lowercased but the variable is not, so "debug" matches and "DEBUG"
                // does not. Both "warn" and "warning" select 3; an unknown value leaves the
                // threshold at info.
                if (wanted == label || (label == "warn" && wanted == "warning")) threshold_ = raw;
            }
        }
    }

    bool isEnabled(AppLogger::Level level) const override {
        return available_ && static_cast<int>(level) >= threshold_;
    }

    void write(const AppLogger& logger, AppLogger::Level level, std::string_view message) override {
        // A string_view need not end in a null character, which the %s format requires, hence the
        // copy.
        const std::string text(message);
        sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", journalPriority(level), "SYSLOG_IDENTIFIER=%s",
                        logger.subsystem().c_str(), "CATEGORY=%s", logger.category().c_str(), nullptr);
    }

private:
    bool available_ = false;
    int threshold_ = static_cast<int>(AppLogger::Level::info);
};

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

// Callers must hold sinkMutex while using the returned reference. The journal sink is built on the
// first call, so the environment variable is read then.
std::shared_ptr<UnifiedLogSink>& sinkSlot() {
    static std::shared_ptr<UnifiedLogSink> sink = std::make_shared<JournalSink>();
    return sink;
}

// Returns a shared_ptr copy, so a sink replaced during a write stays alive until that write ends,
// and the mutex is not held while the sink runs.
std::shared_ptr<UnifiedLogSink> currentSink() {
    std::lock_guard lock(sinkMutex());
    return sinkSlot();
}

std::mutex& subsystemMutex() {
    static std::mutex m;
    return m;
}

// Returns a bare reference; hold subsystemMutex while using it.
std::string& subsystemSlot() {
    static std::string subsystem = "com.kelvane";
    return subsystem;
}

void mirrorToStandardError(AppLogger::Level level, const std::string& category, std::string_view message) {
    std::string line;
    line.reserve(message.size() + category.size() + 48);
    line += '[';
    line += formatTimeOfDayMillis(std::chrono::system_clock::now());
    line += "] [";
    line += AppLogger::consoleLabel(level);
    line += "] [Tessarine.";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    ssize_t written;
    // A write interrupted by a signal before any byte went out fails with EINTR and is tried
    // again.
    do {
        written = ::write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        const std::string failure = "Failed to write to stderr: " + SystemError::fromErrno(errno).description() + "\n";
        // With standard error unusable, the failure notice goes to standard output instead of back
        // through the logger, which would fail the same way.
        std::fwrite(failure.data(), 1, failure.size(), stdout);
        std::fflush(stdout);
    }
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int raw) noexcept {
    // The cast below relies on the enumerators running from 0 to 5 without gaps; a new level must
    // extend this bound and the loop in JournalSink.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Level>(raw);
}

std::string_view AppLogger::consoleLabel(Level level) noexcept {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::notice: return "NOTICE";
        case Level::warning: return "WARN";
        case Level::error: return "ERROR";
        case Level::fault: return "FAULT";
    }
    return "INFO";
}

std::string AppLogger::defaultSubsystem() {
    std::lock_guard lock(subsystemMutex());
    return subsystemSlot();
}

// Affects loggers created afterwards; existing ones keep the subsystem they copied at
// construction.
void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard lock(subsystemMutex());
    subsystemSlot() = std::move(subsystem);
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void AppLogger::log(Level level, std::string_view message) const {
    try {
        if (auto sink = currentSink(); sink && sink->isEnabled(level)) sink->write(*this, level, message);
        // Independent of isEnabled, so a warning reaches standard error even when the journal is
        // absent or its threshold is higher.
        if (level >= Level::warning) mirrorToStandardError(level, category_, message);
    } catch (...) {
        // Logging must never take the caller down (allocation failure while formatting).
    }
}

std::shared_ptr<UnifiedLogSink> setUnifiedLogSink(std::shared_ptr<UnifiedLogSink> sink) {
    std::lock_guard lock(sinkMutex());
    auto previous = sinkSlot();
    // The old sink was copied out first, so the caller can hand it back later to restore it.
    sinkSlot() = sink ? std::move(sink) : std::make_shared<JournalSink>();
    return previous;
}

}  // namespace tessarine
