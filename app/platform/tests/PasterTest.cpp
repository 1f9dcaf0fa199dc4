#include "platform/Paster.h"

#include <gmock/gmock.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "DeviceSuite.h"
#include "KeyboardUser.h"
#include "LogLines.h"
#include "PasteReceiver.h"

namespace vesperly {
namespace {

using ::testing::ElementsAre;
using testsupport::spinUntil;
using testsupport::testDesktop;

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

TEST_F(PasterTest, PastesTheTextOnceAndLeavesOnlyItOnTheClipboard) {
    // Something else was on the clipboard, in two formats.
    auto* previous = new QMimeData;
    previous->setText(QStringLiteral("old"));
    previous->setHtml(QStringLiteral("<b>old</b>"));
    QGuiApplication::clipboard()->setMimeData(previous);

    Paster().paste(QStringLiteral("Hello"));

    ASSERT_TRUE(spinUntil([&] { return receiver_->text() == "Hello"; })) << receiver_->text().toStdString();
    EXPECT_EQ(receiver_->pasteCount(), 1);
    EXPECT_THAT(testing::loggedLines(), ElementsAre("[INFO ] Paste: axTrusted=true chars=5"));
    const QMimeData* now = QGuiApplication::clipboard()->mimeData();
    EXPECT_EQ(now->text(), QStringLiteral("Hello"));
    EXPECT_FALSE(now->hasHtml());
}

TEST_F(PasterTest, CountsUserPerceivedCharactersAndKeepsThemIntact) {
    // A thumbs-up with skin tone, a flag and a combining accent: one character each.
    const QString text = QStringLiteral("\U0001F44D\U0001F3FD e\u0301 \U0001F1E9\U0001F1EA");
    Paster().paste(text);
    ASSERT_TRUE(spinUntil([&] { return receiver_->text() == text; })) << receiver_->text().toStdString();
    EXPECT_THAT(testing::loggedLines(), ElementsAre("[INFO ] Paste: axTrusted=true chars=5"));
}

}  // namespace
}  // namespace vesperly
