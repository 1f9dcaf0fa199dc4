import QtQuick
import Vesperly

// Level bars while recording, the shimmer while transcribing, nothing otherwise.
Item {
    id: view

    required property RecordingPanelModel panelModel
    readonly property real barWidth: 2
    readonly property real barSpacing: 3

    implicitWidth: 124
    implicitHeight: 22

    Item {
        id: waveform

        readonly property bool shown: view.panelModel.content === RecordingPanelModel.Waveform

        anchors.fill: parent
        // Enters and leaves scaling from 96 % about the centre while fading.
        opacity: shown ? 1 : 0
        scale: shown ? 1 : 0.96

        Behavior on opacity {
            NumberAnimation { duration: PanelMotion.phaseDuration; easing: PanelMotion.springEasing }
        }
        Behavior on scale {
            NumberAnimation { duration: PanelMotion.phaseDuration; easing: PanelMotion.springEasing }
        }

        Row {
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            spacing: view.barSpacing

            Repeater {
                model: view.panelModel.barOpacities.length

                Rectangle {
                    required property int index

                    anchors.verticalCenter: parent.verticalCenter
                    width: view.barWidth
                    radius: width / 2
                    height: view.panelModel.drawnBarHeight(view.panelModel.bars[index], view.height)
                    color: HUDPalette.recording
                    opacity: view.panelModel.barOpacities[index]

                    // Each new level eases in; the reset to a flat line on
                    // leaving the recording is not animated.
                    Behavior on height {
                        enabled: waveform.shown
                        NumberAnimation {
                            duration: 100
                            easing.type: Easing.BezierSpline
                            easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
                        }
                    }
                }
            }
        }
    }

    Shimmer {
        anchors.fill: parent
        running: view.panelModel.content === RecordingPanelModel.Shimmer
        opacity: running ? 1 : 0

        Behavior on opacity {
            NumberAnimation { duration: PanelMotion.phaseDuration; easing: PanelMotion.springEasing }
        }
    }
}
