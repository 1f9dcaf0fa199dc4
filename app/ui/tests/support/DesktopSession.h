#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <vector>

namespace vesperly::testing {

/// A private desktop for tests: an Xvfb server on a free display, optionally a
/// window manager (openbox) and a private D-Bus session bus, all inside a
/// temporary HOME/XDG tree. Every process is started here and stopped, by its
/// own handle, when the session is destroyed; nothing else is touched.
///
/// Thread-safety: one thread.
class DesktopSession {
public:
    struct Options {
        bool windowManager = false;
        bool sessionBus = false;
    };

    /// Starts the processes asked for; ok() says whether all came up, error()
    /// why not.
    explicit DesktopSession(Options options);
    ~DesktopSession();

    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    bool ok() const noexcept { return error_.isEmpty(); }
    const QString& error() const noexcept { return error_; }

    /// ":N".
    const QString& display() const noexcept { return display_; }
    /// The session bus address, empty without a bus.
    const QString& busAddress() const noexcept { return busAddress_; }
    /// The root of the temporary HOME/XDG tree.
    QString root() const { return dir_.path(); }

    /// The environment for programs run in the session: DISPLAY, the bus (or
    /// "disabled:"), HOME and XDG folders inside the session's tree,
    /// QT_QPA_PLATFORM=xcb.
    QProcessEnvironment environment() const;

    /// Puts the same variables into this process's own environment, for a test
    /// that opens windows itself (before it creates its QGuiApplication).
    void exportToThisProcess() const;

    /// A fresh folder inside the session's tree.
    QString makeFolder(const QString& name) const;

private:
    QProcess& launch(const QString& program, const QStringList& arguments);
    bool startX();
    bool startWindowManager();
    bool startBus();

    QTemporaryDir dir_;
    QString display_;
    QString busAddress_;
    QString error_;
    std::vector<std::unique_ptr<QProcess>> processes_;  // in start order
};

/// Runs a short program to completion in `environment` and returns its standard
/// output; empty when it failed or took longer than 20 s.
QString runTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment);

}  // namespace vesperly::testing
