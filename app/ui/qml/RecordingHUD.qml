import QtQuick
import Qt5Compat.GraphicalEffects
import Vesperly

// The capsule: waveform and running time on a translucent fill with a
// gradient rim, over a soft shadow.
Item {
    id: hud

    required property RecordingPanelModel panelModel

    implicitWidth: row.implicitWidth + 2 * 18
    implicitHeight: row.implicitHeight + 2 * 11
    width: implicitWidth
    height: implicitHeight

    SystemPalette {
        id: system
        colorGroup: SystemPalette.Active
    }

    // The shadow of the whole group: its outline is the capsule, so the shadow
    // is drawn from that shape directly (black at 18 %, blurred over 10 px,
    // 4 px down).
    RectangularGlow {
        x: 0
        y: 4
        width: hud.width
        height: hud.height
        glowRadius: 10
        spread: 0
        cornerRadius: hud.height / 2 + glowRadius
        color: Qt.rgba(0, 0, 0, 0.18)
    }

    Rectangle {
        // Stands in for a blurred material (nothing can blur what lies behind
        // another window here): the desktop's window colour, slightly
        // see-through, follows light and dark themes and keeps the readout
        // legible over any background.
        anchors.fill: parent
        radius: height / 2
        color: Qt.rgba(system.window.r, system.window.g, system.window.b, 0.9)
    }

    CapsuleRim {
        anchors.fill: parent
        lineWidth: 0.6
    }

    Row {
        id: row
        x: 18
        y: 11
        spacing: 14

        WaveformView {
            anchors.verticalCenter: parent.verticalCenter
            width: 124
            height: 22
            panelModel: hud.panelModel
        }

        TimeReadout {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(52, implicitWidth)
            panelModel: hud.panelModel
        }
    }
}
