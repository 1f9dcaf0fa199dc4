#pragma once

#include <QProcess>
#include <QString>
#include <chrono>
#include <functional>

#include "TestDesktop.h"

namespace vesperly::testsupport {

/// Runs the receiver window program inside a test desktop and follows what it
/// reports: the text it holds and the paste keystrokes it got. Its reports
/// arrive through the Qt event loop, so wait with spinUntil().
///
/// Thread-safety: GUI thread only.
class PasteReceiver {
public:
    /// Starts the program and waits until its window is on screen; throws
    /// std::runtime_error when it does not get there.
    explicit PasteReceiver(const TestDesktop& desktop);
    /// Ends the program (only this one process).
    ~PasteReceiver();

    unsigned long windowId() const noexcept { return windowId_; }
    const QString& text() const noexcept { return text_; }
    int pasteCount() const noexcept { return pasteCount_; }

private:
    void readReports();

    QProcess process_;
    QByteArray pending_;
    unsigned long windowId_ = 0;
    QString text_;
    int pasteCount_ = 0;
};

/// Runs the Qt event loop until `condition` holds or `timeout` passes; returns
/// the condition's last value. A deadline for waiting only: tests assert on
/// what happened, never on how long it took.
bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Runs the Qt event loop for `duration`.
void spinFor(std::chrono::milliseconds duration);

}  // namespace vesperly::testsupport
