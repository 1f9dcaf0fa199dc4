#include "platform/Paster.h"

#include <X11/keysym.h>
#include <gmock/gmock.h>

#include <QBuffer>
#include <QImage>
#include <QProcess>

#include "DeviceSuite.h"
#include "InputObserver.h"
#include "KeyboardUser.h"
#include "LogLines.h"
#include "PasteReceiver.h"
#include "TerminalWindow.h"
#include "core/DictationSettings.h"

namespace vesperly {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testsupport::spinFor;
using testsupport::spinUntil;
using testsupport::testDesktop;

MATCHER_P(StartsWith, prefix, "starts with " + ::testing::PrintToString(QString(prefix).toStdString())) {
    return QString(arg).startsWith(QString(prefix));
}

/// Runs a program in the test desktop to its end and returns its standard output.
QByteArray runInDesktop(const QString& program, const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    QStringList environment = QProcess::systemEnvironment();
    for (const std::string& entry : testDesktop().environment()) environment << QString::fromStdString(entry);
    process.setEnvironment(environment);
    process.start(program, arguments);
    if (!input.isEmpty()) process.write(input);
    process.closeWriteChannel();
    spinUntil([&] { return process.state() == QProcess::NotRunning; });
    return process.readAllStandardOutput();
}

QByteArray selection(const char* name, const char* target = "UTF8_STRING") {
    return runInDesktop(QStringLiteral("xclip"), {"-o", "-selection", name, "-t", target});
}

/// Another application owning the clipboard with `data` of `target`, as xclip
/// serves it until someone else takes the clipboard.
class ForeignClipboard {
public:
    ForeignClipboard(const QByteArray& data, const QString& target) {
        QStringList environment = QProcess::systemEnvironment();
        for (const std::string& entry : testDesktop().environment()) environment << QString::fromStdString(entry);
        process_.setEnvironment(environment);
        process_.start(QStringLiteral("xclip"), {"-quiet", "-i", "-selection", "clipboard", "-t", target});
        process_.write(data);
        process_.closeWriteChannel();
        ready = spinUntil([&] { return selection("clipboard", target.toLatin1().constData()) == data; });
    }
    ~ForeignClipboard() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    bool ready = false;

private:
    QProcess process_;
};

/// A paster with the given options, collecting its outcomes.
struct PasteRun {
    explicit PasteRun(InsertionOptions options = {InsertionMode::paste, true, DictationSettings::defaultTerminalClasses()}) {
        paster.setOptions(options);
        paster.setOutcomeHandler([this](const InsertionOutcome& outcome) { outcomes.push_back(outcome); });
    }
    bool finished() { return spinUntil([&] { return !outcomes.empty(); }); }

    Paster paster;
    std::vector<InsertionOutcome> outcomes;
};

class PasterTest : public ::testing::Test {
protected:
    void SetUp() override {
        receiver_ = std::make_unique<testsupport::PasteReceiver>(testDesktop());
        user_.focus(receiver_->windowId());
        ASSERT_EQ(user_.focusedWindow(), receiver_->windowId());
        testing::clearLog();
    }

    testsupport::KeyboardUser user_{testDesktop().display()};
    std::unique_ptr<testsupport::PasteReceiver> receiver_;
};

TEST_F(PasterTest, PastesOnceThenGivesThePreviousClipboardBackAndLeavesTheTextInPrimary) {
    ForeignClipboard previous("old words", QStringLiteral("UTF8_STRING"));
    ASSERT_TRUE(previous.ready);
    PasteRun run;
    run.paster.paste(QStringLiteral("Hello"));

    ASSERT_TRUE(spinUntil([&] { return receiver_->text() == "Hello"; })) << receiver_->text().toStdString();
    ASSERT_TRUE(run.finished());
    EXPECT_TRUE(run.outcomes.front().inserted);
    EXPECT_EQ(receiver_->pasteCount(), 1);
    EXPECT_THAT(testing::loggedLines(),
                ElementsAre("[INFO ] Paste: axTrusted=true chars=5", StartsWith("[INFO ] Paste: Ctrl+V into "),
                            "[INFO ] Paste: the window took the text"));
    EXPECT_EQ(selection("clipboard"), "old words");
    EXPECT_EQ(selection("primary"), "Hello");
}

// A second dictation pasted before the first one's clipboard came back: both
// arrive, and what comes back at the end is still the user's own content.
TEST_F(PasterTest, PastesInQuickSuccessionGiveTheUsersClipboardBack) {
    ForeignClipboard previous("old words", QStringLiteral("UTF8_STRING"));
    ASSERT_TRUE(previous.ready);
    PasteRun run;
    run.paster.paste(QStringLiteral("One"));
    ASSERT_TRUE(spinUntil([&] { return receiver_->text() == "One"; })) << receiver_->text().toStdString();
    run.paster.paste(QStringLiteral(" two"));
    ASSERT_TRUE(spinUntil([&] { return run.outcomes.size() == 2; }));
    EXPECT_EQ(receiver_->text(), "One two");
    EXPECT_TRUE(run.outcomes[0].inserted);
    EXPECT_TRUE(run.outcomes[1].inserted);
    EXPECT_EQ(selection("clipboard"), "old words");
}

TEST_F(PasterTest, AnImageOnTheClipboardComesBackAsItWas) {
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 90));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "PNG"));
    ForeignClipboard previous(png, QStringLiteral("image/png"));
    ASSERT_TRUE(previous.ready);

    PasteRun run;
    run.paster.paste(QStringLiteral("Picture this"));
    ASSERT_TRUE(spinUntil([&] { return receiver_->text() == "Picture this"; })) << receiver_->text().toStdString();
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(selection("clipboard", "image/png"), png);
}

TEST_F(PasterTest, WithoutRestoringTheTextStaysOnTheClipboard) {
    ForeignClipboard previous("old words", QStringLiteral("UTF8_STRING"));
    ASSERT_TRUE(previous.ready);
    PasteRun run({InsertionMode::paste, false, {}});
    run.paster.paste(QStringLiteral("Kept"));
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(receiver_->text(), "Kept");
    EXPECT_EQ(selection("clipboard"), "Kept");
}

// The receiver asks for the text when the chord arrives: a chord sent before
// the clipboard changed would paste the old content. The server's own order
// of events shows which came first.
TEST_F(PasterTest, TheClipboardIsSetBeforeTheChordIsSent) {
    testsupport::InputObserver observer(testDesktop().display());
    observer.clear();
    PasteRun run;
    run.paster.paste(QStringLiteral("Ordered"));
    ASSERT_TRUE(run.finished());
    const std::vector<std::string> events = observer.events();
    const std::string v = "key down " + std::to_string(user_.keycodeOf(XK_v));
    const auto clipboard = std::find(events.begin(), events.end(), "CLIPBOARD owner");
    const auto primary = std::find(events.begin(), events.end(), "PRIMARY owner");
    const auto chord = std::find(events.begin(), events.end(), v);
    ASSERT_NE(chord, events.end()) << ::testing::PrintToString(events);
    EXPECT_LT(clipboard, chord) << ::testing::PrintToString(events);
    EXPECT_LT(primary, chord) << ::testing::PrintToString(events);
}

TEST_F(PasterTest, CountsUserPerceivedCharactersAndKeepsThemIntact) {
    // A thumbs-up with skin tone, a flag and a combining accent: one character each.
    const QString text = QStringLiteral("\U0001F44D\U0001F3FD e\u0301 \U0001F1E9\U0001F1EA");
    PasteRun run;
    run.paster.paste(text);
    ASSERT_TRUE(spinUntil([&] { return receiver_->text() == text; })) << receiver_->text().toStdString();
    EXPECT_EQ(testing::loggedLines().front(), "[INFO ] Paste: axTrusted=true chars=5");
}

// Terminals take Ctrl+V as a control character: each gets the chord its entry
// in the terminal list names. A stock xterm pastes the primary selection with
// Shift+Insert; one set up for it pastes the clipboard with Ctrl+Shift+V.
TEST_F(PasterTest, TerminalsGetTheChordOfTheirEntry) {
    struct Case {
        const char* title;
        std::vector<std::string> xtermArguments;
        QStringList terminalList;
        const char* chordLine;
    };
    const std::vector<Case> cases = {
        {"stock-xterm", {}, DictationSettings::defaultTerminalClasses(),
         "[INFO ] Paste: Shift+Insert into xterm (XTerm)"},
        {"clipboard-xterm",
         {"-xrm", "XTerm*VT100.translations: #override Ctrl Shift <Key>V: insert-selection(CLIPBOARD)"},
         {QStringLiteral("xterm")}, "[INFO ] Paste: Ctrl+Shift+V into xterm (XTerm)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        testsupport::TerminalWindow terminal(testDesktop(), c.title, c.xtermArguments);
        user_.focus(terminal.windowId());
        testing::clearLog();
        PasteRun run({InsertionMode::paste, true, c.terminalList});
        run.paster.paste(QStringLiteral("echo hi"));
        ASSERT_TRUE(spinUntil([&] { return terminal.received() == "echo hi"; })) << terminal.received();
        ASSERT_TRUE(run.finished());
        EXPECT_TRUE(run.outcomes.front().inserted);
        EXPECT_TRUE(testing::loggedLines().contains(c.chordLine)) << testing::loggedLines().join('\n').toStdString();
        spinFor(200ms);
        EXPECT_EQ(terminal.received(), "echo hi") << "no control character after the text";
    }
}

TEST_F(PasterTest, AWindowThatDoesNotTakeTheTextIsAFailureAndTheTextStaysOnTheClipboard) {
    // Without an entry for it, an xterm gets Ctrl+V: a ^V, and no paste.
    testsupport::TerminalWindow terminal(testDesktop(), "plain-xterm");
    user_.focus(terminal.windowId());
    ForeignClipboard previous("old words", QStringLiteral("UTF8_STRING"));
    ASSERT_TRUE(previous.ready);
    testing::clearLog();
    PasteRun run({InsertionMode::paste, true, {}});
    run.paster.paste(QStringLiteral("Lost?"));
    ASSERT_TRUE(run.finished());
    EXPECT_FALSE(run.outcomes.front().inserted);
    EXPECT_EQ(run.outcomes.front().problem,
              "The window didn't take the text. It is on the clipboard — paste it with Ctrl+V.");
    EXPECT_EQ(terminal.received(), "\x16");
    EXPECT_EQ(testing::loggedLines().back(),
              "[ERROR] Paste: the window did not take the text. Text left on clipboard — Ctrl+V manually.");
    EXPECT_EQ(selection("clipboard"), "Lost?");
}

TEST_F(PasterTest, ShiftInsertModeUsesShiftInsertEverywhere) {
    PasteRun run({InsertionMode::shiftInsert, true, DictationSettings::defaultTerminalClasses()});
    run.paster.paste(QStringLiteral("Inserted"));
    ASSERT_TRUE(spinUntil([&] { return receiver_->text() == "Inserted"; })) << receiver_->text().toStdString();
    ASSERT_TRUE(run.finished());
    EXPECT_THAT(testing::loggedLines(), Contains(StartsWith("[INFO ] Paste: Shift+Insert into ")));
}

// Typing goes through the active layout: on a German one "@" is AltGr+Q, "ß"
// and "ä" have keys of their own, "中" has none and is typed through a spare
// key code lent for the moment.
TEST_F(PasterTest, TypingUsesTheActiveLayoutAndLendsSpareKeysForTheRest) {
    const auto setLayout = [](const char* layout) {
        return runInDesktop(QStringLiteral("sh"), {"-c", QStringLiteral("setxkbmap -display \"$DISPLAY\" %1 && echo ok").arg(layout)}) == "ok\n";
    };
    ASSERT_TRUE(setLayout("de"));
    spinFor(300ms);  // the receiver reads the new keymap
    const QString text = QStringLiteral("Grüße an max@example.com, ä ß 中 Zürich!");
    constexpr unsigned long kMiddle = 0x1004e2d;  // the key symbol of 中
    PasteRun run({InsertionMode::type, true, {}});
    run.paster.paste(text);
    const bool typed = spinUntil([&] { return receiver_->text() == text; });
    ASSERT_TRUE(run.finished());
    const QString got = receiver_->text();
    spinFor(500ms);
    const bool returned = user_.keycodeOf(kMiddle) == 0;
    ASSERT_TRUE(setLayout("us"));
    EXPECT_TRUE(typed) << got.toStdString();
    EXPECT_TRUE(run.outcomes.front().inserted);
    EXPECT_TRUE(returned) << "the spare key code kept its borrowed symbol";
    EXPECT_EQ(receiver_->pasteCount(), 0);
    EXPECT_THAT(testing::loggedLines().back(),
                StartsWith(QStringLiteral("[INFO ] Paste: typed %1 characters into ").arg(text.size())));
}

}  // namespace
}  // namespace vesperly
