/*
 * Works out the graphical session from environment variables and puts the chosen backends into
 * words. detectDisplaySession() looks only at the values it is given, so it can be run on any
 * combination without touching the real environment.
 */
#include "core/DisplaySession.h"

#include <QtGlobal>

namespace vesperly {

QString toString(DisplaySession session) {
    switch (session) {
        case DisplaySession::x11: return QStringLiteral("X11");
        case DisplaySession::wayland: return QStringLiteral("Wayland");
        case DisplaySession::none: break;
    }
    return QStringLiteral("no display");
}

SessionVariables SessionVariables::fromEnvironment() {
    return {qEnvironmentVariable("XDG_SESSION_TYPE"), qEnvironmentVariable("WAYLAND_DISPLAY"),
            qEnvironmentVariable("DISPLAY")};
}

DisplaySession detectDisplaySession(const SessionVariables& variables) {
    const QString declared = variables.sessionType.trimmed().toLower();
    const bool wayland = !variables.waylandDisplay.isEmpty();
    const bool x11 = !variables.display.isEmpty();
    // A declared type counts only if its server is named: "x11" with just WAYLAND_DISPLAY set
    // falls through to Wayland, and "tty" with just DISPLAY set gives X11.
    if (declared == QStringLiteral("wayland") && wayland) return DisplaySession::wayland;
    if (declared == QStringLiteral("x11") && x11) return DisplaySession::x11;
    if (wayland) return DisplaySession::wayland;
    if (x11) return DisplaySession::x11;
    return DisplaySession::none;
}

QStringList SessionBackends::lines() const {
    return {QStringLiteral("Session: ") + toString(session), QStringLiteral("Shortcut: ") + shortcut,
            QStringLiteral("Text input: ") + textInput, QStringLiteral("Clipboard: ") + clipboard};
}

}  // namespace vesperly
