#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine {

/// The speech engine's logger: one per component, named by a category.
///
/// Every message goes to the unified log (the systemd journal, with
/// SYSLOG_IDENTIFIER = the subsystem and CATEGORY = the category) when that level
/// is enabled; warnings, errors and faults are also mirrored to standard error as
/// "[HH:mm:ss.SSS] [WARN] [Tessarine.<category>] <message>" in a single write.
/// Logging never throws.
///
/// Thread safety: an AppLogger is an immutable value; use it from any thread.
/// The unified-log sink may be replaced at any time (tests do), also thread-safe.
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    /// The level with that raw value, or none (6 and -1 give none).
    static std::optional<Level> levelFromRawValue(int raw) noexcept;
    /// "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
    static std::string_view consoleLabel(Level level) noexcept;

    /// Process-wide subsystem for loggers created with a category only;
    /// initially "com.kelvane".
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

private:
    void log(Level level, std::string_view message) const;

    std::string subsystem_;
    std::string category_;
};

/// Where unified-log entries go. The default sink writes to the systemd journal
/// when its socket exists and enables levels from TESSARINE_LOG_LEVEL ("debug",
/// "info", ... ; default "info", like a desktop log that keeps debug off).
///
/// Thread safety: implementations are called concurrently from any thread.
class UnifiedLogSink {
public:
    virtual ~UnifiedLogSink() = default;
    virtual bool isEnabled(AppLogger::Level level) const = 0;
    virtual void write(const AppLogger& logger, AppLogger::Level level, std::string_view message) = 0;
};

/// Replaces the process-wide sink (null restores the journal sink). Returns the previous one.
std::shared_ptr<UnifiedLogSink> setUnifiedLogSink(std::shared_ptr<UnifiedLogSink> sink);

}  // namespace tessarine
