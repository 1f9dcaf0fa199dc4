import QtQuick
import Qt5Compat.GraphicalEffects
import Vesperly

// The capsule: waveform and running time on a translucent fill with a
// gradient rim, casting one shadow for the whole group.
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

    Item {
        id: group
        anchors.fill: parent
        visible: false  // drawn by the shadow effect below, together with its shadow

        Rectangle {
            // Stands in for a blurred material (nothing can blur what lies
            // behind another window here): the desktop's window colour, slightly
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

    DropShadow {
        anchors.fill: group
        source: group
        color: Qt.rgba(0, 0, 0, 0.18)
        radius: 10
        samples: 21
        horizontalOffset: 0
        verticalOffset: 4
        transparentBorder: true
    }
}
