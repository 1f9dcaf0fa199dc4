#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>

namespace vesperly {

/// Window rules in a sway session, set over the compositor's IPC socket
/// ($SWAYSOCK). Sway gives every new window the keyboard focus and a tile;
/// a window that must not (an overlay shown while the user types elsewhere)
/// is exempted by rules, as a user would write them in the configuration.
///
/// Thread-safety: any thread; each call opens its own connection and blocks
/// until the compositor answered or the timeout passed.
namespace SwayWindowRules {

/// What the compositor answered.
struct Reply {
    bool ok = false;
    /// Why not: the compositor's error, or what failed on the way.
    QString error;
};

/// Runs `commands` (sway commands, separated by ";") through the socket at
/// `socketPath`.
Reply run(const QString& socketPath, const QByteArray& commands,
          std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

/// In a sway session ($SWAYSOCK set), asks that this process's windows titled
/// exactly `title` never get the focus when they appear, float, show on every
/// workspace and have no border. The rules live as long as the compositor.
/// Returns whether they are in place; outside sway, false without trying.
/// A refusal is logged.
bool keepOverlayOutOfFocus(const QString& title);

}  // namespace SwayWindowRules

}  // namespace vesperly
