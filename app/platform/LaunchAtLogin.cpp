/*
 * Turns starting at login on and off by writing or deleting a desktop entry in the user's
 * autostart directory. The file is the only state: isEnabled() reads it afresh, and setEnabled()
 * reports failures to the log alone, so a caller learns the outcome by asking isEnabled() again.
 */
#include "platform/LaunchAtLogin.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/Log.h"

namespace vesperly {

namespace {

/// The value of `key` in the [Desktop Entry] group of `contents`, if present.
std::optional<QByteArray> desktopEntryValue(const QByteArray& contents, const QByteArray& key) {
    // Only keys of the main group count; a "Hidden=true" below another group header is passed
    // over.
    bool inMainGroup = false;
    for (const QByteArray& rawLine : contents.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup || line.startsWith('#')) continue;
        const qsizetype equals = line.indexOf('=');
        // The whole key must match, so "Hidden[de]" is not "Hidden". The first match wins, and a
        // line that starts with '=' has no key.
        if (equals > 0 && line.left(equals).trimmed() == key) return line.mid(equals + 1).trimmed();
    }
    return std::nullopt;
}

}  // namespace

LaunchAtLogin::LaunchAtLogin(QString executable) : executable_(std::move(executable)) {}

QString LaunchAtLogin::entryPath() {
    // An unset variable gives an empty string, which is not absolute either and so falls back to
    // ~/.config.
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The base-directory rules ignore relative values.
    if (!QDir::isAbsolutePath(configHome)) configHome = QDir::homePath() + QStringLiteral("/.config");
    return configHome + QStringLiteral("/autostart/vesperly.desktop");
}

QString LaunchAtLogin::execValue(const QString& program) {
    // First the quoting of one Exec argument: inside double quotes, the double
    // quote, backtick, dollar and backslash take a backslash; % is doubled so it
    // is no field code.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        if (c == u'%') quoted += u'%';
        quoted += c;
    }
    quoted += u'"';
    // Then the escaping of any string value, which readers undo first.
    QString value;
    for (const QChar c : quoted) {
        if (c == u'\\') value += QStringLiteral("\\\\");
        else if (c == u'\n') value += QStringLiteral("\\n");
        else if (c == u'\t') value += QStringLiteral("\\t");
        else if (c == u'\r') value += QStringLiteral("\\r");
        else value += c;
    }
    return value;
}

QByteArray LaunchAtLogin::entryContents(const QString& executable) {
    QByteArray text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Vesperly\n";
    text += "Comment=Push-to-talk dictation\n";
    text += "Exec=" + execValue(executable).toUtf8() + "\n";
    text += "Icon=vesperly\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

bool LaunchAtLogin::isEnabled() {
    QFile entry(entryPath());
    if (!entry.open(QIODevice::ReadOnly)) return false;
    // An entry without the key counts as enabled, since an absent value differs from "true".
    return desktopEntryValue(entry.readAll(), "Hidden") != QByteArray("true");
}

void LaunchAtLogin::setEnabled(bool enabled) {
    const QString path = entryPath();
    if (enabled) {
        // An entry that is already enabled is left as it stands, with the user's edits; a hidden
        // one is replaced whole.
        if (isEnabled()) return;
        std::error_code error;
        // A directory that already exists is no error here.
        std::filesystem::create_directories(QFileInfo(path).absolutePath().toStdString(), error);
        if (error) {
            Log::error(QStringLiteral("LaunchAtLogin: ") + QString::fromStdString(error.message()));
            return;
        }
        // The text goes to a temporary file that replaces the entry only on commit(), so a failed
        // write leaves the old entry intact.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(entryContents(executable_)) < 0 || !file.commit()) {
            Log::error(QStringLiteral("LaunchAtLogin: ") + file.errorString());
            return;
        }
        Log::info(QStringLiteral("LaunchAtLogin: registered"));
        return;
    }
    if (::unlink(QFile::encodeName(path).constData()) != 0) {
        Log::error(QStringLiteral("LaunchAtLogin: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    Log::info(QStringLiteral("LaunchAtLogin: unregistered"));
}

}  // namespace vesperly
