/*
 * Checks where log messages end up by swapping the unified sink for a recorder and redirecting
 * real file descriptors into pipes. Another test runs the real journal sink in a child process and
 * parses the JSON lines that it prints. The rest covers level conversion and time formatting. The
 * sink, the standard descriptors and TZ belong to the whole process, so a test that changes one
 * puts it back before it ends.
 */
#include "shared/AppLogger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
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
    // Relies on the levels being ordered by severity, with debug lowest.
    bool isEnabled(AppLogger::Level level) const override { return level >= threshold; }
    void write(const AppLogger& logger, AppLogger::Level level, std::string_view message) override {
        std::lock_guard lock(mutex);
        // The message is copied into a string because the view need not outlive this call.
        entries.push_back({logger.subsystem(), logger.category(), level, std::string(message)});
    }
    AppLogger::Level threshold = AppLogger::Level::debug;
    std::mutex mutex;
    std::vector<Entry> entries;
};

/// True when `line` starts with "[HH:mm:ss.SSS] " and continues with `rest`.
bool hasTimePrefixThen(const std::string& line, const std::string& rest) {
    // Each 'd' stands for one digit and every other character must match itself, so
    // "[22:13:20.007] " passes whatever the clock says.
    const std::string pattern = "[dd:dd:dd.ddd] ";
    if (line.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // The cast matters because isdigit is undefined for negative char values.
        const bool ok = pattern[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == pattern[i];
        if (!ok) return false;
    }
    return line.substr(pattern.size()) == rest;
}

/// Runs `body` with file descriptor `fd` redirected into a pipe and returns what was written.
std::string capture(int fd, const std::function<void()>& body) {
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    // Empties the stdio buffers first, so that text buffered earlier goes to the original
    // destination and not into the pipe.
    std::fflush(nullptr);
    const int saved = ::dup(fd);
    ::dup2(pipeFds[1], fd);
    ::close(pipeFds[1]);
    // Reading starts only after body returns, so what it writes has to fit in the pipe's buffer.
    body();
    // Must come before the descriptor is restored, or text still buffered would miss the pipe.
    std::fflush(nullptr);
    ::dup2(saved, fd);
    ::close(saved);
    std::string out;
    char buffer[4096];
    // The read loop ends at end of file, which arrives because restoring fd closed the last write
    // end of the pipe.
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    return out;
}

class AppLoggerTest : public ::testing::Test {
protected:
    // Installing a sink hands back the one it replaces, which TearDown reinstalls so that later
    // tests do not log into this recorder.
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
    // Listed from least to most severe, which is why entry 5 below is the fault message. A null
    // label means that nothing may reach standard error.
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
            // The match starts at the bracket that closes the time, so the time itself need not be
            // known.
            EXPECT_NE(out.find("] [" + std::string(c.label) + "] [Tessarine.AsrModels] m\n"), std::string::npos) << out;
        }
    }
    ASSERT_EQ(sink_->entries.size(), 6u);
    EXPECT_EQ(sink_->entries[5].subsystem, "custom.subsystem");
    // Levels that are not mirrored still have a console label.
    EXPECT_EQ(AppLogger::consoleLabel(AppLogger::Level::notice), "NOTICE");
    EXPECT_EQ(AppLogger::consoleLabel(AppLogger::Level::debug), "DEBUG");
}

TEST_F(AppLoggerTest, DisabledLevelsSkipTheUnifiedLogButWarningsStillMirror) {
    // With the threshold at fault the sink refuses both messages below, so the error line on
    // standard error shows that mirroring does not depend on the sink.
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
        // The duplicate keeps the original standard error open for restoring. While descriptor 2
        // is closed, a write to it fails with EBADF, whose text is the one expected below. Nothing
        // in between may open a descriptor, since it would be given the free number 2.
        const int saved = ::dup(STDERR_FILENO);
        ::close(STDERR_FILENO);
        logger.warning("nobody listens");
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    });
    EXPECT_EQ(out, "Failed to write to stderr: Bad file descriptor\n");
    // The failed mirror costs the unified log nothing: the message is recorded once.
    ASSERT_EQ(sink_->entries.size(), 1u);
    EXPECT_EQ(sink_->entries[0].message, "nobody listens");
}

/// Runs the journal probe and returns its exit status and standard output.
std::pair<int, std::string> runJournalProbe(const std::string& subsystem, const char* level) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    // If exec fails, the child leaves through _exit with 127, so it neither returns into the test
    // runner nor flushes the stdio buffers it inherited.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        // A null level ends the argument list early, so the probe sees only the subsystem and
        // leaves TESSARINE_LOG_LEVEL as inherited.
        const char* arguments[] = {TESSARINE_JOURNAL_PROBE_PATH, subsystem.c_str(), level, nullptr};
        ::execv(TESSARINE_JOURNAL_PROBE_PATH, const_cast<char* const*>(arguments));
        ::_exit(127);
    }
    ::close(out[1]);
    // The output is drained before waitpid, because a child blocked on a full pipe would never
    // exit. The parent's own write end is closed first, or the loop would never see end of file.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that was ended by a signal has no exit status and is reported as -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The real sink, read back from a systemd-journald of the test's own (see
// JournalProbe.cpp): every entry carries its priority, the subsystem as
// SYSLOG_IDENTIFIER and its category, and TESSARINE_LOG_LEVEL decides which
// levels are written.
TEST(JournalSinkTest, EntriesCarryPriorityIdentifierAndCategoryFromTheLevelSet) {
    // Syslog priorities, where a lower number is more severe. Warning and error share 3, so the
    // level filter is checked by message text and not by priority.
    const std::map<std::string, std::string> priorities = {
        {"probe debug", "7"},   {"probe info", "6"},  {"probe notice", "5"},
        {"probe warning", "3"}, {"probe error", "3"}, {"probe fault", "2"},
    };
    struct Row {
        const char* level;  // TESSARINE_LOG_LEVEL, none when null
        std::set<std::string> written;
    };
    // Without a level the set starts at info, leaving out only debug.
    const Row rows[] = {
        {nullptr, {"probe info", "probe notice", "probe warning", "probe error", "probe fault"}},
        {"debug", {"probe debug", "probe info", "probe notice", "probe warning", "probe error", "probe fault"}},
        {"warning", {"probe warning", "probe error", "probe fault"}},
        {"fault", {"probe fault"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.level ? row.level : "(unset)");
        // The pid sets test processes apart. The rows can share one identifier because each probe
        // run begins with an empty journal of its own.
        const std::string subsystem = "com.kelvane.test" + std::to_string(::getpid());
        const auto [status, output] = runJournalProbe(subsystem, row.level);
        // Leaves the whole test, not just this row.
        if (status == 77) GTEST_SKIP() << "no private mount namespace for a journal of the test's own here";
        ASSERT_EQ(status, 0) << output;
        std::set<std::string> written;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            const nlohmann::json entry = nlohmann::json::parse(line);
            // The empty default turns a missing field into a failed comparison instead of an
            // exception.
            const std::string message = entry.value("MESSAGE", "");
            EXPECT_EQ(entry.value("SYSLOG_IDENTIFIER", ""), subsystem) << message;
            // The probe's closing entry, from a second logger. It is kept out of the written set,
            // which holds only the messages of the Probe category.
            if (message == "probe other category") {
                EXPECT_EQ(entry.value("CATEGORY", ""), "OtherCategory");
                EXPECT_EQ(entry.value("PRIORITY", ""), "3");
                continue;
            }
            ASSERT_TRUE(priorities.contains(message)) << line;
            EXPECT_EQ(entry.value("PRIORITY", ""), priorities.at(message)) << message;
            EXPECT_EQ(entry.value("CATEGORY", ""), "Probe") << message;
            written.insert(message);
        }
        // Comparing whole sets catches a level that slipped through as well as one that went
        // missing.
        EXPECT_EQ(written, row.written);
    }
}

TEST(AppLoggerLevelTest, RawValues) {
    for (int raw = 0; raw <= 5; ++raw) EXPECT_EQ(static_cast<int>(*AppLogger::levelFromRawValue(raw)), raw);
    // The values just outside 0 to 5 give an empty result, not a clamped level.
    EXPECT_FALSE(AppLogger::levelFromRawValue(6));
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1));
}

TEST(TimeFormatTest, LocalTimeWithMilliseconds) {
    const char* oldTz = std::getenv("TZ");
    // Copied because setenv may invalidate the text that getenv points to. Afterwards oldTz serves
    // only to tell an unset variable from an empty one.
    const std::string saved = oldTz ? oldTz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    using namespace std::chrono;
    const auto when = system_clock::time_point(seconds(1700000000) + milliseconds(7));  // 22:13:20 UTC
    EXPECT_EQ(formatTimeOfDayMillis(when), "22:13:20.007");
    // 7 + 999 = 1006 ms, so one second carries over and the remaining 6 is padded to three digits.
    EXPECT_EQ(formatTimeOfDayMillis(when + milliseconds(999)), "22:13:21.006");
    if (oldTz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace tessarine
