#pragma once

#include <QIcon>
#include <QString>

#include "ui/StatusLine.h"

namespace vesperly {

/// The icon theme's name for the tray icon of `state` ("vesperly-tray-idle",
/// "vesperly-tray-recording", "vesperly-tray-transcribing", "vesperly-tray-error"):
/// an icon theme that has these wins over the drawn ones.
QString trayIconName(TrayIconState state);

/// The tray icon of `state`: the current icon theme's, when it has one by
/// trayIconName(), otherwise the application's own drawing: the orange waveform
/// when idle, white bars on a red disc while recording, three white dots on an
/// orange disc while transcribing, and grey bars with a red "!" badge on error.
/// Both sizes a tray asks for (22 and 44 pixels) are drawn crisp.
QIcon trayIcon(TrayIconState state);

/// The drawing alone, at `size` pixels square.
QPixmap drawnTrayIcon(TrayIconState state, int size);

}  // namespace vesperly
