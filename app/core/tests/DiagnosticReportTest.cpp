/*
 * Checks the contact page address and that opening it passes exactly that address to the desktop's
 * opener. The second test puts its own xdg-open script ahead of the system's on PATH, calls
 * openContactPage() and waits for the file in which the script records its arguments.
 */
#include "core/DiagnosticReport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "ProjectVersion.h"

namespace vesperly::testing {
namespace {

TEST(DiagnosticReportTest, ContactPageIsTheVendorSiteContactPath) {
    const QUrl url = DiagnosticReport::supportURL();
    EXPECT_TRUE(url.isValid());
    EXPECT_EQ(url.path(), "/contact/");
    EXPECT_TRUE(url.toString().startsWith(QStringLiteral(VESPERLY_VENDOR_URL)));
}

TEST(DiagnosticReportTest, OpeningTheContactPageHandsTheUrlToXdgOpen) {
    // A stand-in xdg-open first on PATH records the arguments it was given.
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString record = bin.filePath("arguments");
    QFile script(bin.filePath("xdg-open"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // Writes the argument count, then each argument, each followed by a bar, so one URL gives
    // "1|URL|". The rename at the end means that once the record exists, it is complete.
    script.write(QStringLiteral("#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '%1.tmp' && mv '%1.tmp' '%1'\n")
                     .arg(record)
                     .toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8() + ':' + path);

    DiagnosticReport::openContactPage();

    const bool ran = QTest::qWaitFor([&] { return QFile::exists(record); }, 5000);
    // PATH is restored before the assertion, since a failing ASSERT leaves the test at once.
    qputenv("PATH", path);
    ASSERT_TRUE(ran);
    QFile recorded(record);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(recorded.readAll()), "1|" + DiagnosticReport::supportURL().toString() + "|");
}

}  // namespace
}  // namespace vesperly::testing
