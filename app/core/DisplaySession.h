#pragma once

#include <QString>
#include <QStringList>

namespace vesperly {

/// The kind of graphical session the application runs in, which decides how it
/// reaches system-wide keys, other windows' keyboards and the clipboard.
enum class DisplaySession {
    x11,
    wayland,
    /// Neither display server can be reached (a text console, a service).
    none,
};

/// "X11", "Wayland", "no display".
QString toString(DisplaySession session);

/// The environment variables the session is told by.
struct SessionVariables {
    /// XDG_SESSION_TYPE as the login manager set it ("x11", "wayland", "tty", …).
    QString sessionType;
    /// WAYLAND_DISPLAY: the compositor's socket name (or path).
    QString waylandDisplay;
    /// DISPLAY: the X server, in a Wayland session usually XWayland.
    QString display;

    /// Reads the three from this process's environment.
    static SessionVariables fromEnvironment();
};

/// The session `variables` describe. The type the login manager declared wins
/// when its display server can be reached (a Wayland session also sets DISPLAY
/// for XWayland, whose key grabs only see X11 windows); otherwise whichever
/// server is named, Wayland first.
DisplaySession detectDisplaySession(const SessionVariables& variables);

/// The way each need is met in this session, chosen once at start.
struct SessionBackends {
    DisplaySession session = DisplaySession::none;
    /// How the push-to-talk key arrives: "X11 key grab", "desktop portal",
    /// "control command".
    QString shortcut;
    /// How the paste key press (or typed text) reaches the focused window:
    /// "XTest", "virtual keyboard", "none".
    QString textInput;
    /// How the text is put on the clipboard: "X11 selections", "data control",
    /// "Qt clipboard".
    QString clipboard;

    /// "Session: Wayland", "Shortcut: control command", "Text input: virtual
    /// keyboard", "Clipboard: data control".
    QStringList lines() const;
    bool operator==(const SessionBackends&) const = default;
};

}  // namespace vesperly
