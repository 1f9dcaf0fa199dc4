#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

namespace vesperly::SettingsLinks {

/// A program to start, with its arguments.
struct Command {
    QString program;
    QStringList arguments;
    bool operator==(const Command&) const = default;
};

/// The shipped help page about synthetic input, relative to a data folder
/// (e.g. /usr/share).
inline const QString kSyntheticInputHelpPage = QStringLiteral("vesperly/help/synthetic-input.html");

/// What opens the desktop's sound settings on the input page: the settings of
/// GNOME, KDE Plasma, Cinnamon or MATE when that is the running desktop
/// (XDG_CURRENT_DESKTOP) and its program is installed, otherwise pavucontrol's
/// input tab when installed; nullopt when nothing fits.
std::optional<Command> soundSettingsCommand();

/// The same choice for a given desktop list (as XDG_CURRENT_DESKTOP spells it,
/// colon-separated) and installed-program test.
std::optional<Command> soundSettingsCommand(const QString& currentDesktop,
                                            const std::function<bool(const QString& program)>& isInstalled);

/// Starts soundSettingsCommand() detached; false when there is none or it
/// cannot start.
bool openSoundSettings();

/// A file URL of the help page about synthetic input: beside the installed
/// binary (../share/...), in the XDG data folders, or in the build tree; an
/// empty URL when none is found.
QUrl syntheticInputHelpUrl();

}  // namespace vesperly::SettingsLinks
