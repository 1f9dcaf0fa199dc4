import QtQuick
import Vesperly

// A faint track with a highlight sweeping across it, once every 1.15 s.
Item {
    id: shimmer

    property bool running: false
    // The highlight's left edge in units of the track's width.
    property real sweep: -1.0

    // The sweep starts and ends outside the track; it is kept within this area
    // so it never crosses the readout or leaves the capsule.
    clip: true

    SystemPalette {
        id: system
        colorGroup: SystemPalette.Active
    }

    Rectangle {
        id: track
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        height: 2.5
        radius: height / 2
        color: Qt.rgba(system.windowText.r, system.windowText.g, system.windowText.b, 0.08)
    }

    Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        x: shimmer.width * shimmer.sweep
        width: shimmer.width * 0.45
        height: 2.5
        radius: height / 2
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: Qt.rgba(HUDPalette.transcribing.r, HUDPalette.transcribing.g, HUDPalette.transcribing.b, 0) }
            GradientStop { position: 0.5; color: Qt.rgba(HUDPalette.transcribing.r, HUDPalette.transcribing.g, HUDPalette.transcribing.b, 0.95) }
            GradientStop { position: 1.0; color: Qt.rgba(HUDPalette.transcribing.r, HUDPalette.transcribing.g, HUDPalette.transcribing.b, 0) }
        }
    }

    // Every start begins a fresh sweep from the left.
    NumberAnimation on sweep {
        running: shimmer.running
        from: -1.0
        to: 1.4
        duration: 1150
        loops: Animation.Infinite
        easing.type: Easing.Linear
    }
}
