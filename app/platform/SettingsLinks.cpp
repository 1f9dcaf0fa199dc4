/*
 * Chooses a sound settings program and locates a help page, in both cases by trying candidates in
 * a fixed order and taking the first that is present. The two-argument overload makes the choice
 * purely from its arguments; the one without arguments feeds it the environment and a search of
 * the executable path, and openSoundSettings() launches the result.
 */
#include "platform/SettingsLinks.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace vesperly::SettingsLinks {

std::optional<Command> soundSettingsCommand(const QString& currentDesktop,
                                            const std::function<bool(const QString& program)>& isInstalled) {
    struct DesktopSettings {
        QString desktop;
        Command command;
    };
    static const DesktopSettings kDesktops[] = {
        {QStringLiteral("GNOME"), {QStringLiteral("gnome-control-center"), {QStringLiteral("sound")}}},
        {QStringLiteral("KDE"), {QStringLiteral("systemsettings"), {QStringLiteral("kcm_pulseaudio")}}},
        {QStringLiteral("X-Cinnamon"), {QStringLiteral("cinnamon-settings"), {QStringLiteral("sound")}}},
        {QStringLiteral("MATE"), {QStringLiteral("mate-volume-control"), {QStringLiteral("--page=input")}}},
    };
    // The order of the desktop list decides, not that of the table: "ubuntu:GNOME" finds no row
    // for "ubuntu", then matches GNOME. A match whose program is not installed does not end the
    // search.
    for (const QString& desktop : currentDesktop.split(u':', Qt::SkipEmptyParts)) {
        for (const DesktopSettings& candidate : kDesktops) {
            if (desktop.compare(candidate.desktop, Qt::CaseInsensitive) == 0 && isInstalled(candidate.command.program))
                return candidate.command;
        }
    }
    // pavucontrol numbers its tabs from 1; the fourth lists the input devices.
    if (isInstalled(QStringLiteral("pavucontrol"))) return Command{QStringLiteral("pavucontrol"), {QStringLiteral("--tab=4")}};
    return std::nullopt;
}

std::optional<Command> soundSettingsCommand() {
    return soundSettingsCommand(qEnvironmentVariable("XDG_CURRENT_DESKTOP"), [](const QString& program) {
        return !QStandardPaths::findExecutable(program).isEmpty();
    });
}

bool openSoundSettings() {
    const std::optional<Command> command = soundSettingsCommand();
    return command && QProcess::startDetached(command->program, command->arguments);
}

QUrl syntheticInputHelpUrl() {
    QStringList candidates;
    // applicationDirPath() needs an application object, so without one this candidate is left out.
    if (QCoreApplication::instance()) {
        candidates << QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/") +
                                                                         kSyntheticInputHelpPage);
    }
    const QString installed = QStandardPaths::locate(QStandardPaths::GenericDataLocation, kSyntheticInputHelpPage);
    if (!installed.isEmpty()) candidates << installed;
#ifdef VESPERLY_BUILD_DATA_DIR
    candidates << QStringLiteral(VESPERLY_BUILD_DATA_DIR "/") + kSyntheticInputHelpPage;
#endif
    for (const QString& candidate : candidates) {
        const QFileInfo file(candidate);
        // The canonical path resolves links and "..", so /usr/bin/../share/ becomes /usr/share/ in
        // the URL.
        if (file.isFile()) return QUrl::fromLocalFile(file.canonicalFilePath());
    }
    return {};
}

}  // namespace vesperly::SettingsLinks
