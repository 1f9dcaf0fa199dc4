#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/AppLogger.h"

namespace tessarine::testing {

/// A unified-log sink that keeps every entry, for tests that check what a
/// component logged. Install it with setUnifiedLogSink and restore the previous
/// sink afterwards.
///
/// Thread safety: write() may be called from any thread; read `entries` only
/// once the logging threads are done.
class RecordingLogSink final : public UnifiedLogSink {
public:
    struct Entry {
        std::string category;
        AppLogger::Level level;
        std::string message;
        bool operator==(const Entry&) const = default;
    };

    bool isEnabled(AppLogger::Level) const override { return true; }
    void write(const AppLogger& logger, AppLogger::Level level, std::string_view message) override {
        std::lock_guard lock(mutex_);
        entries.push_back({logger.category(), level, std::string(message)});
    }

    /// The messages logged at `level`.
    std::vector<std::string> messages(AppLogger::Level level) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const Entry& e : entries) {
            if (e.level == level) out.push_back(e.category + ": " + e.message);
        }
        return out;
    }

    std::vector<Entry> entries;

private:
    std::mutex mutex_;
};

}  // namespace tessarine::testing
