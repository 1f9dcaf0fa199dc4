#pragma once

#include <QByteArray>
#include <QString>

#include "core/LoginItemInterface.h"

namespace vesperly {

/// Starting the application at login through an XDG autostart entry,
/// $XDG_CONFIG_HOME/autostart/vesperly.desktop (~/.config when the variable is
/// unset or not absolute). Enabled means the entry exists and is not marked
/// Hidden=true.
///
/// setEnabled(true) does nothing when already enabled; otherwise it writes the
/// entry (replacing a hidden one) and logs "LaunchAtLogin: registered".
/// setEnabled(false) removes the entry and logs "LaunchAtLogin: unregistered".
/// A failure is logged as "LaunchAtLogin: " + the system's text (for example
/// removing a missing entry: "No such file or directory") and not reported.
///
/// Thread-safety: GUI thread only (the log itself is thread-safe).
class LaunchAtLogin final : public LoginItemInterface {
public:
    /// `executable`: the program the entry starts (normally the running binary).
    explicit LaunchAtLogin(QString executable);

    bool isEnabled() override;
    void setEnabled(bool enabled) override;

    /// Where the entry lives, read from the environment at each call.
    static QString entryPath();
    /// The entry's text for `executable`.
    static QByteArray entryContents(const QString& executable);
    /// `program` as an Exec value: quoted as one argument, with the characters
    /// the Desktop Entry rules reserve escaped, so no file name can add
    /// arguments or field codes.
    static QString execValue(const QString& program);

private:
    QString executable_;
};

}  // namespace vesperly
