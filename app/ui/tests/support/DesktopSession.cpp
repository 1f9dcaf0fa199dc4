/*
 * Builds a throwaway desktop from child processes and points programs at it through environment
 * variables. Construction makes the folders, then starts X, the bus and the window manager in that
 * order, because each later step may need the display or bus address found earlier. Each start
 * waits for a line on standard output that shows the process is usable. The first failure is
 * stored as the error text and ends construction, and the destructor stops whatever had been
 * started.
 */
#include "DesktopSession.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QStandardPaths>
#include <QThread>

namespace vesperly::testing {

namespace {

constexpr int kStartTimeoutMs = 20000;

/// Reads a process's output until `complete` accepts it or the deadline passes.
template <typename Complete>
QString readUntil(QProcess& process, Complete complete) {
    // Output can arrive in pieces, so it is collected and complete() is given all of it each time.
    QByteArray output;
    // Set before the wait for the start, so starting and producing output share one time limit.
    const QDeadlineTimer deadline(kStartTimeoutMs);
    process.waitForStarted(kStartTimeoutMs);
    while (!complete(output) && !deadline.hasExpired() && process.state() == QProcess::Running) {
        // Waits in short slices so that an exit or the deadline is noticed soon even if nothing is
        // printed.
        process.waitForReadyRead(100);
        output += process.readAllStandardOutput();
    }
    // The loop also ends on a timeout or an exit, so the output is tested once more. Empty means
    // failure to the callers, and trimming removes the newline they wait for.
    return complete(output) ? QString::fromUtf8(output).trimmed() : QString();
}

}  // namespace

DesktopSession::DesktopSession(Options options) {
    if (!dir_.isValid()) {
        error_ = QStringLiteral("cannot make a temporary folder");
        return;
    }
    for (const char* folder : {"home", "config", "state", "data", "cache", "run"}) {
        QDir().mkpath(dir_.filePath(QString::fromLatin1(folder)));
    }
    // The XDG runtime folder must be accessible to its owner alone, and the bus socket is placed
    // in it.
    QFile::setPermissions(dir_.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Returning early still leaves a fully constructed object, so the destructor runs and stops
    // the processes already launched.
    if (!startX()) return;
    // The bus comes before the window manager, whose environment is built from the bus address.
    if (options.sessionBus && !startBus()) return;
    if (options.windowManager && !startWindowManager()) return;
}

DesktopSession::~DesktopSession() {
    // Last started, first stopped: the window manager and the bus before X.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
        QProcess& process = **it;
        // A process still starting has no id to signal yet.
        if (process.state() == QProcess::Starting) process.waitForStarted(kStartTimeoutMs);
        // Covers a process that failed to start as well as one that has already exited.
        if (process.state() == QProcess::NotRunning) continue;
        process.terminate();
        // Five seconds to exit politely, then a forced kill, with a second wait to collect the
        // process.
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
}

// Starts from this process's own variables, so PATH and the like carry over, and then replaces
// those that would lead to the user's real desktop or files.
QProcessEnvironment DesktopSession::environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display_);
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       busAddress_.isEmpty() ? QStringLiteral("disabled:") : busAddress_);
    environment.insert(QStringLiteral("HOME"), dir_.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), dir_.filePath(QStringLiteral("state")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), dir_.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.filePath(QStringLiteral("run")));
    // Makes Qt programs use the X server started here even when the surrounding session is a
    // Wayland one.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // No desktop is named, so no desktop's theme plugin changes what Qt does.
    environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
    return environment;
}

void DesktopSession::exportToThisProcess() const {
    const QProcessEnvironment environment = this->environment();
    // Only sets variables. One missing from the built environment would keep its old value here,
    // which is why the two removed ones are unset separately below.
    for (const QString& name : environment.keys()) qputenv(name.toLocal8Bit().constData(), environment.value(name).toLocal8Bit());
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("QT_QPA_PLATFORMTHEME");
}

QString DesktopSession::makeFolder(const QString& name) const {
    const QString path = dir_.filePath(name);
    // Creates missing parent folders too and succeeds if the folder is already there; the
    // permissions below apply to the last folder only.
    QDir().mkpath(path);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

// Prepares a process without starting it, so the caller can still set its environment. The session
// owns it from here on.
QProcess& DesktopSession::launch(const QString& program, const QStringList& arguments) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // Warnings are discarded, so only standard output is searched for the ready line.
    process->setStandardErrorFile(QProcess::nullDevice());
    processes_.push_back(std::move(process));
    // The vector holds pointers, so this reference stays valid when later launches make it grow.
    return *processes_.back();
}

bool DesktopSession::startX() {
    // -displayfd: the server picks a free display and prints its number once it
    // accepts connections. -noreset: by default the server resets when its last
    // client leaves and refuses connections meanwhile, so a test's next program
    // (the one launched after another exits) could fail to open the display.
    QProcess& x = launch(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                  QStringLiteral("-screen"), QStringLiteral("0"),
                                                  QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                                                  QStringLiteral("tcp"), QStringLiteral("-noreset")});
    x.start();
    // Waits for the newline because a partial read could end inside the number: "9" might be the
    // first half of "99".
    const QString number = readUntil(x, [](const QByteArray& out) { return out.contains('\n'); });
    if (number.isEmpty()) {
        error_ = QStringLiteral("Xvfb did not start: ") + x.errorString();
        return false;
    }
    // Display number 99 becomes ":99".
    display_ = u':' + number;
    return true;
}

bool DesktopSession::startWindowManager() {
    QProcess& wm = launch(QStringLiteral("openbox"), {QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
                                                      QStringLiteral("echo openbox-ready")});
    // Must come after X has started, because this is where the new display's name is handed over.
    wm.setProcessEnvironment(environment());
    wm.start();
    // The start-up command runs once the manager has taken the screen.
    if (readUntil(wm, [](const QByteArray& out) { return out.contains("openbox-ready"); }).isEmpty()) {
        error_ = QStringLiteral("openbox did not start: ") + wm.errorString();
        return false;
    }
    return true;
}

bool DesktopSession::startBus() {
    // Without --nofork the daemon would detach, and the handle kept here could no longer stop it.
    QProcess& bus = launch(QStringLiteral("dbus-daemon"),
                           {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                            QStringLiteral("--print-address=1"),
                            QStringLiteral("--address=unix:path=") + dir_.filePath(QStringLiteral("run/bus"))});
    bus.start();
    // Takes the address as the daemon prints it, which can carry more than the path requested,
    // such as its GUID.
    busAddress_ = readUntil(bus, [](const QByteArray& out) { return out.contains('\n'); });
    if (busAddress_.isEmpty()) {
        error_ = QStringLiteral("dbus-daemon did not start: ") + bus.errorString();
        return false;
    }
    return true;
}

QString runTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // Also returns false when the program could not be started, in which case the kill below does
    // nothing.
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    // A crash or a nonzero exit code discards the output. A successful run that prints nothing
    // gives an empty string as well, so callers cannot tell the two apart.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

}  // namespace vesperly::testing
