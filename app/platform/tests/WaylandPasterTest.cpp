// The Wayland paster's decisions over stand-in clipboard and keyboard devices:
// what is offered, what is pressed, and the one outcome of each paste.
#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <optional>
#include <vector>

#include "platform/ClipboardLoan.h"
#include "platform/WaylandPaster.h"

namespace vesperly {
namespace {

// Plays the clipboard and, through `fetch`, the window that reads from it: offer() keeps the
// paster's callback and a test calls it to say that the text was read. `held` is the present
// content, and `holdsText` tells whether that is still the paster's offer.
struct FakeClipboard final : ClipboardWriter {
    void offer(const QString& text, std::function<void()> fetched) override {
        offered.push_back(text);
        fetch = std::move(fetched);
        held = std::make_unique<QMimeData>();
        held->setText(text);
        holdsText = true;
    }
    bool reportsFetches() const override { return showsFetches; }
    bool canRestore() const override { return restorable; }
    std::unique_ptr<QMimeData> contents() override {
        ++reads;
        // Hands out a copy, so the paster can keep the user's content while `held` is replaced by
        // an offer.
        return ClipboardLoan::copyOf(held.get());
    }
    bool holdsOffer() const override { return holdsText; }
    void putBack(std::unique_ptr<QMimeData> content) override {
        ++putBacks;
        held = std::move(content);
        holdsText = false;
    }
    /// Another client sets the clipboard.
    void copy(const QString& format, const QByteArray& bytes) {
        // The paster is not told about this; holdsOffer() turning false is how it can find out
        // that its text has been replaced.
        held = std::make_unique<QMimeData>();
        held->setData(format, bytes);
        holdsText = false;
    }

    bool showsFetches = true;
    bool restorable = false;
    std::vector<QString> offered;
    std::function<void()> fetch;
    std::unique_ptr<QMimeData> held;
    bool holdsText = false;
    int reads = 0;
    int putBacks = 0;
};

struct FakeKeyboard final : ChordSender {
    bool works() override { return working; }
    bool send(PasteChord chord) override {
        sent.push_back(chord);
        // Called before send() returns, so the read reaches the paster while it is still inside
        // paste().
        if (readerOnSend && *readerOnSend) (*readerOnSend)();
        return accepts;
    }

    bool working = true;
    bool accepts = true;
    std::vector<PasteChord> sent;
    /// The window reads the clipboard while the keys go out.
    const std::function<void()>* readerOnSend = nullptr;
};

class WaylandPasterTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto clipboard = std::make_unique<FakeClipboard>();
        // The paster takes ownership of the clipboard. The plain pointer stays valid for as long
        // as paster_ lives.
        clipboard_ = clipboard.get();
        keyboard_ = std::make_shared<FakeKeyboard>();
        paster_ = std::make_unique<WaylandPaster>(std::move(clipboard), keyboard_);
        paster_->setOutcomeHandler([this](const InsertionOutcome& outcome) { outcomes_.push_back(outcome); });
    }

    // The 200 ms come on top of the paster's own delay, so that its timer has fired before a test
    // looks at the result.
    void waitOutLongestTake() { spin(WaylandPaster::kTakeTimeout + std::chrono::milliseconds(200)); }
    void waitOutSettling() { spin(WaylandPaster::kAfterTaken + std::chrono::milliseconds(200)); }
    static void spin(std::chrono::milliseconds duration) {
        // A nested event loop instead of a sleep, because the paster's timers need one to fire.
        QEventLoop loop;
        QTimer::singleShot(duration, &loop, &QEventLoop::quit);
        loop.exec();
    }
    /// The user's clipboard before the pastes: a note in two formats.
    void holdUserNote() {
        clipboard_->restorable = true;
        // The leading byte 1 is no printable text, so the check also shows that the bytes come
        // back unchanged. The plain text is added to the same content as a second format.
        clipboard_->copy(QStringLiteral("application/x-note"), "\x01note");
        clipboard_->held->setText(QStringLiteral("note"));
    }
    void expectUserNoteHeld() {
        ASSERT_NE(clipboard_->held, nullptr);
        EXPECT_EQ(clipboard_->held->formats(),
                  (QStringList{QStringLiteral("application/x-note"), QStringLiteral("text/plain")}));
        EXPECT_EQ(clipboard_->held->data(QStringLiteral("application/x-note")), QByteArray("\x01note"));
        EXPECT_EQ(clipboard_->held->text(), QStringLiteral("note"));
    }

    FakeClipboard* clipboard_ = nullptr;
    std::shared_ptr<FakeKeyboard> keyboard_;
    std::unique_ptr<WaylandPaster> paster_;
    std::vector<InsertionOutcome> outcomes_;
};

TEST_F(WaylandPasterTest, TheTextIsTakenWhenTheWindowReadsItAfterTheChord) {
    paster_->paste(QStringLiteral("hello"));
    EXPECT_EQ(clipboard_->offered, std::vector<QString>{QStringLiteral("hello")});
    EXPECT_EQ(keyboard_->sent, std::vector<PasteChord>{PasteChord::ctrlV});
    // Sending the chord is not yet an outcome when the clipboard can report reads; the first fetch
    // decides.
    ASSERT_TRUE(outcomes_.empty());
    clipboard_->fetch();
    clipboard_->fetch();  // a second format read by the same paste
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_TRUE(outcomes_[0].inserted);
}

TEST_F(WaylandPasterTest, AReadDuringTheKeyPressesCountsOnce) {
    // The keyboard keeps a pointer to this function, so it has to outlive the paste.
    const std::function<void()> read = [this] { clipboard_->fetch(); };
    keyboard_->readerOnSend = &read;
    paster_->setOptions(InsertionOptions{InsertionMode::shiftInsert, true, {}});
    paster_->paste(QStringLiteral("hi"));
    EXPECT_EQ(keyboard_->sent, std::vector<PasteChord>{PasteChord::shiftInsert});
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_TRUE(outcomes_[0].inserted);
    // A timeout still running after the early read would add a second outcome in this time.
    waitOutLongestTake();
    EXPECT_EQ(outcomes_.size(), 1u);
}

TEST_F(WaylandPasterTest, FailuresLeaveTheTextOnTheClipboardWithOneOutcome) {
    // Nothing reads the text.
    paster_->paste(QStringLiteral("one"));
    waitOutLongestTake();
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_FALSE(outcomes_[0].inserted);
    EXPECT_THAT(outcomes_[0].problem.toStdString(), ::testing::HasSubstr("on the clipboard"));

    // The compositor refuses the keys.
    keyboard_->accepts = false;
    paster_->paste(QStringLiteral("two"));
    // Refused keys are reported before paste() returns, so there is nothing to wait for.
    ASSERT_EQ(outcomes_.size(), 2u);
    EXPECT_EQ(outcomes_[1].problem, WaylandPaster::kNoInputProblem);

    // No synthetic keyboard at all: nothing is pressed.
    keyboard_->working = false;
    // Holds the chords of the two pastes before, which would hide that nothing is pressed now.
    keyboard_->sent.clear();
    paster_->paste(QStringLiteral("three"));
    ASSERT_EQ(outcomes_.size(), 3u);
    EXPECT_EQ(outcomes_[2].problem, WaylandPaster::kNoInputProblem);
    EXPECT_TRUE(keyboard_->sent.empty());
    EXPECT_EQ(clipboard_->offered.back(), QStringLiteral("three"));
    waitOutLongestTake();
    EXPECT_EQ(outcomes_.size(), 3u);
}

TEST_F(WaylandPasterTest, AClipboardThatCannotShowReadsCountsTheSentChord) {
    // No read will be reported, so the paster cannot wait for one: the chord that was sent has to
    // count as the insertion, at once.
    clipboard_->showsFetches = false;
    paster_->paste(QStringLiteral("hello"));
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_TRUE(outcomes_[0].inserted);
    EXPECT_FALSE(paster_->focusedWindow().has_value());
}

TEST_F(WaylandPasterTest, TheClipboardComesBackWithEveryFormatOnceTheTextWasRead) {
    holdUserNote();
    paster_->paste(QStringLiteral("hello"));
    // The offer has replaced the note, so what goes back later has to come from a copy made before
    // it.
    EXPECT_EQ(clipboard_->held->text(), QStringLiteral("hello"));
    clipboard_->fetch();
    // Another format of the text may still be read: nothing goes back yet.
    EXPECT_EQ(clipboard_->putBacks, 0);
    waitOutSettling();
    EXPECT_EQ(clipboard_->putBacks, 1);
    expectUserNoteHeld();
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_TRUE(outcomes_[0].inserted);
}

TEST_F(WaylandPasterTest, PastesInQuickSuccessionGiveTheUsersClipboardBack) {
    holdUserNote();
    paster_->paste(QStringLiteral("one"));
    clipboard_->fetch();
    // The second paste comes while the first one's content is still to go back.
    paster_->paste(QStringLiteral("two"));
    clipboard_->fetch();
    waitOutSettling();
    // One return for two pastes. Had the second paste saved the clipboard as it found it, "one"
    // would have come back instead of the note.
    EXPECT_EQ(clipboard_->putBacks, 1);
    expectUserNoteHeld();

    // A paste still waiting to be read when the next one comes: the same.
    holdUserNote();
    paster_->paste(QStringLiteral("three"));
    paster_->paste(QStringLiteral("four"));
    clipboard_->fetch();
    waitOutSettling();
    expectUserNoteHeld();
    // Four pastes, four outcomes: "three" gets one too, although its text was not read before
    // "four" replaced it.
    EXPECT_EQ(outcomes_.size(), 4u);
}

TEST_F(WaylandPasterTest, TheTextStaysWhereNothingIsToGoBack) {
    struct Case {
        const char* what;
        std::function<void(FakeClipboard&)> during;
        bool restoreOption;
        bool read;
        QString heldText;
    };
    // In the first case the text has to stay so that the user can still paste it by hand. In the
    // second the clipboard belongs to the user again, and putting the note back would destroy the
    // newer copy.
    const Case cases[] = {
        {"nothing reads the text", [](FakeClipboard&) {}, true, false, QStringLiteral("hello")},
        {"the user copies meanwhile",
         [](FakeClipboard& clipboard) {
             clipboard.fetch();
             clipboard.copy(QStringLiteral("text/plain"), "mine");
         },
         true, true, QStringLiteral("mine")},
        {"restoring is off", [](FakeClipboard& clipboard) { clipboard.fetch(); }, false, true, QStringLiteral("hello")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        holdUserNote();
        // The cases share one fixture, so the counters start again for each; outcomes_ is not
        // looked at here.
        clipboard_->putBacks = 0;
        clipboard_->reads = 0;
        paster_->setOptions(InsertionOptions{InsertionMode::paste, c.restoreOption, {}});
        paster_->paste(QStringLiteral("hello"));
        c.during(*clipboard_);
        if (c.read) waitOutSettling();
        else waitOutLongestTake();
        EXPECT_EQ(clipboard_->putBacks, 0);
        EXPECT_EQ(clipboard_->held->text(), c.heldText);
        // With restoring on, the content is read once, to save it. With it off, the user's
        // clipboard must not be read at all.
        EXPECT_EQ(clipboard_->reads, c.restoreOption ? 1 : 0);
    }
}

}  // namespace
}  // namespace vesperly
