pragma Singleton
import QtQuick

// The windows' own colours and type sizes; everything else follows the system
// palette and the standard controls.
QtObject {
    // The accent: primary button fill, download progress, current step.
    readonly property color vesperlyOrange: Qt.rgba(0.98, 0.55, 0.28, 1.0)
    // The primary button's fill while the pointer is over it.
    readonly property color vesperlyOrangeBright: Qt.rgba(1.0, 0.62, 0.36, 1.0)

    readonly property SystemPalette system: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property color windowBackground: system.window
    readonly property color primaryText: system.windowText
    readonly property color secondaryText: Qt.rgba(system.windowText.r, system.windowText.g, system.windowText.b, 0.6)
    readonly property color indicatorIdle: Qt.rgba(system.windowText.r, system.windowText.g, system.windowText.b, 0.6 * 0.25)
    readonly property color separator: Qt.rgba(system.windowText.r, system.windowText.g, system.windowText.b, 0.12)
    readonly property color success: "#2e9d47"
    readonly property color failure: "#e0382c"

    // Named text styles, in pixels.
    readonly property int bodySize: 13
    readonly property int captionSize: 11
    readonly property int subheadlineSize: 12
    readonly property int title2Size: 19
    readonly property int smallControlSize: 11
    readonly property int largeControlSize: 14
}
