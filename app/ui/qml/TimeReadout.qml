import QtQuick
import Vesperly

// The running time while recording and "thinking" while transcribing, right
// aligned. Changed digits roll upwards; a change of phase cross-fades the text.
Item {
    id: readout

    required property RecordingPanelModel panelModel

    implicitWidth: text.implicitWidth
    implicitHeight: text.implicitHeight

    SystemPalette {
        id: system
        colorGroup: SystemPalette.Active
    }

    RollingText {
        id: text
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        text: readout.panelModel.readoutText
        phase: readout.panelModel.content
        font.family: "monospace"
        font.pixelSize: 13
        font.weight: Font.Medium
        font.letterSpacing: 0.4
        color: {
            switch (readout.panelModel.readoutTone) {
            case RecordingPanelModel.Primary:
                return Qt.rgba(system.windowText.r, system.windowText.g, system.windowText.b, 0.88)
            case RecordingPanelModel.Transcribing:
                return HUDPalette.transcribing
            default:
                return Qt.rgba(system.windowText.r, system.windowText.g, system.windowText.b, 0.5)
            }
        }

        Behavior on color {
            ColorAnimation { duration: PanelMotion.phaseDuration; easing: PanelMotion.springEasing }
        }
    }
}
