#include "shared/AppLogger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

#include "shared/TimeFormat.h"

namespace tessarine {
namespace {

struct Entry {
    std::string subsystem, category;
    AppLogger::Level level;
    std::string message;
};

class RecordingSink final : public UnifiedLogSink {
public:
    bool isEnabled(AppLogger::Level level) const override { return level >= threshold; }
    void write(const AppLogger& logger, AppLogger::Level level, std::string_view message) override {
        std::lock_guard lock(mutex);
        entries.push_back({logger.subsystem(), logger.category(), level, std::string(message)});
    }
    AppLogger::Level threshold = AppLogger::Level::debug;
    std::mutex mutex;
    std::vector<Entry> entries;
};

/// True when `line` starts with "[HH:mm:ss.SSS] " and continues with `rest`.
bool hasTimePrefixThen(const std::string& line, const std::string& rest) {
    const std::string pattern = "[dd:dd:dd.ddd] ";
    if (line.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool ok = pattern[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == pattern[i];
        if (!ok) return false;
    }
    return line.substr(pattern.size()) == rest;
}

/// Runs `body` with file descriptor `fd` redirected into a pipe and returns what was written.
std::string capture(int fd, const std::function<void()>& body) {
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    std::fflush(nullptr);
    const int saved = ::dup(fd);
    ::dup2(pipeFds[1], fd);
    ::close(pipeFds[1]);
    body();
    std::fflush(nullptr);
    ::dup2(saved, fd);
    ::close(saved);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    return out;
}

class AppLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { previous_ = setUnifiedLogSink(sink_); }
    void TearDown() override { setUnifiedLogSink(previous_); }
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<UnifiedLogSink> previous_;
};

TEST_F(AppLoggerTest, InfoGoesOnlyToTheUnifiedLogWarningAlsoToStandardError) {
    AppLogger logger("DownloadUtils");
    EXPECT_EQ(logger.subsystem(), "com.kelvane");
    EXPECT_EQ(capture(STDERR_FILENO, [&] { logger.info("listing repository"); }), "");
    const std::string line = capture(STDERR_FILENO, [&] { logger.warning("slow mirror"); });
    EXPECT_TRUE(hasTimePrefixThen(line, "[WARN] [Tessarine.DownloadUtils] slow mirror\n")) << line;
    ASSERT_EQ(sink_->entries.size(), 2u);
    EXPECT_EQ(sink_->entries[0].level, AppLogger::Level::info);
    EXPECT_EQ(sink_->entries[1].message, "slow mirror");
    EXPECT_EQ(sink_->entries[1].category, "DownloadUtils");
}

TEST_F(AppLoggerTest, EveryLevelHasItsLabelAndMirrorRule) {
    struct Case {
        std::function<void(const AppLogger&)> call;
        const char* label;
    };
    const Case cases[] = {
        {[](const AppLogger& l) { l.debug("m"); }, nullptr},   {[](const AppLogger& l) { l.info("m"); }, nullptr},
        {[](const AppLogger& l) { l.notice("m"); }, nullptr},  {[](const AppLogger& l) { l.warning("m"); }, "WARN"},
        {[](const AppLogger& l) { l.error("m"); }, "ERROR"},   {[](const AppLogger& l) { l.fault("m"); }, "FAULT"},
    };
    AppLogger logger("custom.subsystem", "AsrModels");
    for (const Case& c : cases) {
        const std::string out = capture(STDERR_FILENO, [&] { c.call(logger); });
        if (c.label == nullptr) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find("] [" + std::string(c.label) + "] [Tessarine.AsrModels] m\n"), std::string::npos) << out;
        }
    }
    ASSERT_EQ(sink_->entries.size(), 6u);
    EXPECT_EQ(sink_->entries[5].subsystem, "custom.subsystem");
    EXPECT_EQ(AppLogger::consoleLabel(AppLogger::Level::notice), "NOTICE");
    EXPECT_EQ(AppLogger::consoleLabel(AppLogger::Level::debug), "DEBUG");
}

TEST_F(AppLoggerTest, DisabledLevelsSkipTheUnifiedLogButWarningsStillMirror) {
    sink_->threshold = AppLogger::Level::fault;
    AppLogger logger("TDT");
    const std::string out = capture(STDERR_FILENO, [&] {
        logger.info("quiet");
        logger.error("loud");
    });
    EXPECT_TRUE(sink_->entries.empty());
    EXPECT_NE(out.find("[ERROR] [Tessarine.TDT] loud\n"), std::string::npos);
}

TEST_F(AppLoggerTest, ClosedStandardErrorFallsBackToStandardOutput) {
    AppLogger logger("ASR");
    const std::string out = capture(STDOUT_FILENO, [&] {
        std::fflush(stderr);
        const int saved = ::dup(STDERR_FILENO);
        ::close(STDERR_FILENO);
        logger.warning("nobody listens");
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    });
    EXPECT_EQ(out, "Failed to write to stderr: Bad file descriptor\n");
    ASSERT_EQ(sink_->entries.size(), 1u);
    EXPECT_EQ(sink_->entries[0].message, "nobody listens");
}

TEST(AppLoggerLevelTest, RawValues) {
    for (int raw = 0; raw <= 5; ++raw) EXPECT_EQ(static_cast<int>(*AppLogger::levelFromRawValue(raw)), raw);
    EXPECT_FALSE(AppLogger::levelFromRawValue(6));
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1));
}

TEST(TimeFormatTest, LocalTimeWithMilliseconds) {
    const char* oldTz = std::getenv("TZ");
    const std::string saved = oldTz ? oldTz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    using namespace std::chrono;
    const auto when = system_clock::time_point(seconds(1700000000) + milliseconds(7));  // 22:13:20 UTC
    EXPECT_EQ(formatTimeOfDayMillis(when), "22:13:20.007");
    EXPECT_EQ(formatTimeOfDayMillis(when + milliseconds(999)), "22:13:21.006");
    if (oldTz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace tessarine
