/*
 * Pins down what the log writes: the file's place, the exact bytes of a line, the order of lines,
 * recovery after deletion, two threads writing at once, and the copy on standard error. The
 * fixture deletes the log before each test, so a test sees only its own lines. Tests of exact
 * bytes pass a fixed time to Log::write and read the raw file; tests of order use Log::info and
 * Log::error and compare loggedLines(), which drops the time.
 */
#include "core/Log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "LogLines.h"

namespace vesperly::testing {
namespace {

using namespace std::chrono;

std::filesystem::path logPath() { return Log::fileURL().toLocalFile().toStdString(); }

// A file that cannot be opened reads as empty bytes, so a missing log shows up as a failed
// comparison.
QByteArray fileBytes() {
    QFile file(QString::fromStdString(logPath().string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// 09:05:03.007 on some day; the tests run with TZ=UTC.
system_clock::time_point nineFiveThree() {
    return sys_days{year{2024} / 3 / 14} + hours{9} + minutes{5} + seconds{3} + milliseconds{7};
}

/// What `body` writes to standard error, captured through a file.
QByteArray standardErrorOf(const std::function<void()>& body) {
    QTemporaryFile capture;
    if (!capture.open()) return "capture failed";
    // Flushing first keeps text buffered earlier out of the capture. The flush after body() pushes
    // its output into the file before the descriptor is switched back.
    std::fflush(stderr);
    // Descriptor 2 itself is redirected, so output is caught whether it goes through stdio or
    // straight to the descriptor. The duplicate is needed to restore the real standard error
    // afterwards.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(capture.handle(), STDERR_FILENO);
    body();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The duplicated descriptor shares its offset with the capture file, so after the writes the
    // position is at the end and a read would return nothing.
    capture.seek(0);
    return capture.readAll();
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { clearLog(); }
};

TEST_F(LogTest, FileLivesInTheStateFolder) {
    EXPECT_EQ(logPath(), std::filesystem::path(qEnvironmentVariable("XDG_STATE_HOME").toStdString()) / "Vesperly" /
                             "debug.log");
}

TEST_F(LogTest, LinesHaveTheExactFormat) {
    struct Case {
        Log::Level level;
        QString message;
        QByteArray bytes;
    };
    // INFO is padded to five characters to line up with ERROR. In the third case two spaces follow
    // the bracket: the separator and the message's own. The literal in the last case is split
    // before "e" because a hex escape would otherwise take that letter as another digit.
    const std::vector<Case> cases = {
        {Log::Level::info, "x", "09:05:03.007 [INFO ] x\n"},
        {Log::Level::error, "x", "09:05:03.007 [ERROR] x\n"},
        // Messages are written unchanged: neither trimmed nor escaped.
        {Log::Level::info, " two\nlines ", "09:05:03.007 [INFO ]  two\nlines \n"},
        {Log::Level::info, QStringLiteral("Grüße — ok…"), "09:05:03.007 [INFO ] Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x94 ok\xE2\x80\xA6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.toStdString());
        clearLog();
        Log::write(c.level, c.message, nineFiveThree());
        EXPECT_EQ(fileBytes(), c.bytes);
    }
}

TEST_F(LogTest, LinesAreAppendedInOrder) {
    Log::info("first");
    Log::error("second");
    const QStringList lines = loggedLines();
    EXPECT_EQ(lines, QStringList({"[INFO ] first", "[ERROR] second"}));
    // loggedLines() has cut the time off, so the raw bytes are matched to check that a real write
    // starts with one.
    EXPECT_TRUE(QRegularExpression(R"(^\d\d:\d\d:\d\d\.\d\d\d \[INFO \] first\n)")
                    .match(QString::fromUtf8(fileBytes()))
                    .hasMatch());
}

TEST_F(LogTest, AFirstWriteCreatesTheFolderAndTheFile) {
    std::filesystem::remove_all(logPath().parent_path());
    Log::info("hello");
    EXPECT_EQ(loggedLines(), QStringList({"[INFO ] hello"}));
}

TEST_F(LogTest, DeletingTheFileWhileRunningStartsANewOne) {
    Log::info("before");
    // The assertion also proves that the first write made a file. The next line must land in a new
    // file at the same path, not in the deleted one.
    ASSERT_TRUE(std::filesystem::remove(logPath()));
    Log::info("after");
    EXPECT_EQ(loggedLines(), QStringList({"[INFO ] after"}));
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
    constexpr int kLinesPerThread = 1000;
    const auto writer = [](char name) {
        for (int i = 0; i < kLinesPerThread; ++i) Log::info(QStringLiteral("writer %1 line %2 end").arg(name).arg(i));
    };
    std::thread a(writer, 'A');
    std::thread b(writer, 'B');
    a.join();
    b.join();

    const QStringList lines = loggedLines();
    ASSERT_EQ(lines.size(), 2 * kLinesPerThread);
    // Anchored at both ends, so a line with part of another spliced into it does not match.
    const QRegularExpression whole(R"(^\[INFO \] writer ([AB]) line (\d+) end$)");
    // Next number expected from each writer, A in slot 0 and B in slot 1. The two may alternate
    // freely, but each must count 0, 1, 2 and so on; with 2000 lines in total, none can be missing
    // or doubled.
    int next[2] = {0, 0};
    for (const QString& line : lines) {
        const auto match = whole.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        int& expected = next[match.captured(1) == "A" ? 0 : 1];
        EXPECT_EQ(match.captured(2).toInt(), expected) << "each writer's lines keep their order";
        ++expected;
    }
}

TEST_F(LogTest, EveryLineIsMirroredToStandardError) {
    const QByteArray mirrored = standardErrorOf([] { Log::write(Log::Level::error, "mirrored", nineFiveThree()); });
    EXPECT_EQ(mirrored, QByteArray("09:05:03.007 [ERROR] mirrored\n"));
    EXPECT_EQ(fileBytes(), mirrored);
}

TEST_F(LogTest, AnUnwritableFileStillReachesStandardError) {
    // A folder where the file should be makes every open fail.
    ASSERT_TRUE(QDir().mkpath(Log::fileURL().toLocalFile()));
    const QByteArray mirrored = standardErrorOf([] { Log::write(Log::Level::info, "kept", nineFiveThree()); });
    EXPECT_EQ(mirrored, QByteArray("09:05:03.007 [INFO ] kept\n"));
    // clearLog() removes files, not folders, so a folder left here would make every open fail in
    // the tests that follow.
    std::filesystem::remove(logPath());
}

}  // namespace
}  // namespace vesperly::testing
