// The Wayland paster's decisions over stand-in clipboard and keyboard devices:
// what is offered, what is pressed, and the one outcome of each paste.
#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <optional>
#include <vector>

#include "platform/WaylandPaster.h"

namespace vesperly {
namespace {

struct FakeClipboard final : ClipboardWriter {
    void offer(const QString& text, std::function<void()> fetched) override {
        offered.push_back(text);
        fetch = std::move(fetched);
    }
    bool reportsFetches() const override { return showsFetches; }

    bool showsFetches = true;
    std::vector<QString> offered;
    std::function<void()> fetch;
};

struct FakeKeyboard final : ChordSender {
    bool works() override { return working; }
    bool send(PasteChord chord) override {
        sent.push_back(chord);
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
        clipboard_ = clipboard.get();
        keyboard_ = std::make_shared<FakeKeyboard>();
        paster_ = std::make_unique<WaylandPaster>(std::move(clipboard), keyboard_);
        paster_->setOutcomeHandler([this](const InsertionOutcome& outcome) { outcomes_.push_back(outcome); });
    }

    void waitOutLongestTake() {
        QEventLoop loop;
        QTimer::singleShot(WaylandPaster::kTakeTimeout + std::chrono::milliseconds(200), &loop, &QEventLoop::quit);
        loop.exec();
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
    ASSERT_TRUE(outcomes_.empty());
    clipboard_->fetch();
    clipboard_->fetch();  // a second format read by the same paste
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_TRUE(outcomes_[0].inserted);
}

TEST_F(WaylandPasterTest, AReadDuringTheKeyPressesCountsOnce) {
    const std::function<void()> read = [this] { clipboard_->fetch(); };
    keyboard_->readerOnSend = &read;
    paster_->setOptions(InsertionOptions{InsertionMode::shiftInsert, true, {}});
    paster_->paste(QStringLiteral("hi"));
    EXPECT_EQ(keyboard_->sent, std::vector<PasteChord>{PasteChord::shiftInsert});
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_TRUE(outcomes_[0].inserted);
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
    ASSERT_EQ(outcomes_.size(), 2u);
    EXPECT_EQ(outcomes_[1].problem, WaylandPaster::kNoInputProblem);

    // No synthetic keyboard at all: nothing is pressed.
    keyboard_->working = false;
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
    clipboard_->showsFetches = false;
    paster_->paste(QStringLiteral("hello"));
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_TRUE(outcomes_[0].inserted);
    EXPECT_FALSE(paster_->focusedWindow().has_value());
}

}  // namespace
}  // namespace vesperly
