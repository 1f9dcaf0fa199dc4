/*
 * Starts the receiver program with the desktop's environment and keeps its latest window id, text
 * and paste count by parsing the lines it prints. Output reaches readReports() through the Qt
 * event loop, so the values change only while that loop runs, which spinUntil() and spinFor() see
 * to. The constructor itself spins until the window id has arrived.
 */
#include "PasteReceiver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcessEnvironment>
#include <QTimer>
#include <QUrl>
#include <stdexcept>

namespace vesperly::testsupport {

PasteReceiver::PasteReceiver(const TestDesktop& desktop) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Entries are inserted in order, so a later one replaces an earlier one of the same name: with
    // Wayland, QT_QPA_PLATFORM ends up as "wayland", not "xcb".
    for (const std::string& entry : desktop.environment()) {
        const QString text = QString::fromStdString(entry);
        const qsizetype equals = text.indexOf(u'=');
        environment.insert(text.left(equals), text.mid(equals + 1));
    }
    if (desktop.waylandDisplay().empty()) environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    if (desktop.display().empty()) environment.remove(QStringLiteral("DISPLAY"));
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readReports(); });
    process_.start(QStringLiteral(PASTE_RECEIVER_PATH), {});
    if (!process_.waitForStarted(10000)) throw std::runtime_error("the receiver window program did not start");
    // An early exit of the program also ends the wait, so a crash does not cost the full 20
    // seconds; the window id then tells the two cases apart.
    if (!spinUntil([this] { return windowId_ != 0 || process_.state() == QProcess::NotRunning; },
                   std::chrono::seconds(20)) ||
        windowId_ == 0)
        throw std::runtime_error("the receiver window did not come on screen");
}

PasteReceiver::~PasteReceiver() {
    // Without this, output that arrives during the wait below would still call readReports() on an
    // object being destroyed.
    QObject::disconnect(&process_, nullptr, nullptr, nullptr);
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

void PasteReceiver::readReports() {
    // A read may end in the middle of a line; the rest stays in pending_ until its newline comes.
    pending_ += process_.readAllStandardOutput();
    qsizetype end = 0;
    while ((end = pending_.indexOf('\n')) >= 0) {
        const QByteArray line = pending_.left(end);
        pending_.remove(0, end + 1);
        if (line.startsWith("ready ")) windowId_ = line.mid(6).toULong();
        else if (line.startsWith("text ")) text_ = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(5)));
        else if (line == "text") text_.clear();
        else if (line == "paste") ++pasteCount_;
    }
}

bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // One last look, as the condition may have come true during the final 10 ms spin.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        spinFor(std::chrono::milliseconds(10));
    }
    return true;
}

void spinFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace vesperly::testsupport
