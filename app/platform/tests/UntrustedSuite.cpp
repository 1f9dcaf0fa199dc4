// Paste and trust on an X server without the XTEST extension.
#include <gmock/gmock.h>

#include <QProcess>

#include "DesktopTestMain.h"
#include "LogLines.h"
#include "PasteReceiver.h"
#include "platform/Paster.h"
#include "platform/Permissions.h"

namespace vesperly::testsupport {

TestDesktop::Options suiteDesktopOptions() {
    TestDesktop::Options options;
    // The tests below depend on this: without XTEST there is no synthetic input to trust. Audio is
    // left out because nothing here records.
    options.xtest = false;
    options.audio = false;
    return options;
}

}  // namespace vesperly::testsupport

namespace vesperly {
namespace {

using testsupport::spinUntil;

TEST(UntrustedTest, SyntheticInputIsNotTrustedWithoutXTest) { EXPECT_FALSE(Permissions().isAccessibilityTrusted()); }

TEST(UntrustedTest, PasteLeavesTheTextOnTheClipboardAndLogsTheErrorAfterwards) {
    // ElementsAre below accepts exactly the two lines in this order, so lines from earlier code
    // have to go first.
    testing::clearLog();
    Paster().paste(QStringLiteral("Hello"));
    EXPECT_THAT(testing::loggedLines(),
                ::testing::ElementsAre("[INFO ] Paste: axTrusted=false chars=5",
                                       "[ERROR] Paste: Accessibility permission not granted. Text left on clipboard "
                                       "— Ctrl+V manually."));

    // Another client can fetch it; the event loop keeps serving it meanwhile.
    QProcess xclip;
    QStringList environment;
    for (const std::string& entry : testsupport::testDesktop().environment()) environment << QString::fromStdString(entry);
    // The test desktop's variables are added to the inherited ones, so that xclip talks to its X
    // server and not to the one the tests were started from.
    xclip.setEnvironment(QProcess::systemEnvironment() + environment);
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    // On X11 the owner of the clipboard hands out the text itself. Blocking here until xclip ends
    // would leave its request unanswered, so the wait has to keep the event loop running.
    ASSERT_TRUE(spinUntil([&] { return xclip.state() == QProcess::NotRunning; }));
    EXPECT_EQ(xclip.readAllStandardOutput(), QByteArray("Hello"));
}

}  // namespace
}  // namespace vesperly
