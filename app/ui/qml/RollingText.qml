import QtQuick
import Vesperly

// Right-aligned text whose changed characters roll upwards (the old one leaves
// at the top as the new one comes in from below), with the running-time
// spring. A change of `phase` instead cross-fades the whole text with the
// phase spring.
Item {
    id: rolling

    property string text
    property var phase
    property font font
    property color color

    // True for the rest of the event-loop turn in which `phase` changed: the
    // glyphs then take the new text without rolling.
    property bool crossFading: false

    implicitWidth: sizer.implicitWidth
    implicitHeight: sizer.implicitHeight

    Text {
        id: sizer
        visible: false
        text: rolling.text
        font: rolling.font
    }

    onPhaseChanged: {
        fadingOut.text = rolling.text  // not yet the new text: the model writes it after the phase
        crossFading = true
        crossFade.restart()
        Qt.callLater(() => { rolling.crossFading = false })
    }

    Text {
        id: fadingOut
        anchors.right: parent.right
        font: rolling.font
        color: rolling.color
        opacity: 0
    }

    Row {
        id: glyphs

        anchors.right: parent.right
        layoutDirection: Qt.RightToLeft

        Repeater {
            model: rolling.text.length

            // Glyphs are indexed from the right, so the digits keep their places
            // when the text grows at the left ("9.9s" -> "10.0s").
            Item {
                id: glyph

                required property int index
                readonly property string character: rolling.text.charAt(rolling.text.length - 1 - index)
                property string shown: character

                width: current.implicitWidth
                height: current.implicitHeight
                // An odometer: characters roll within the line.
                clip: true

                onCharacterChanged: {
                    const previous = shown
                    shown = character
                    if (rolling.crossFading || previous === shown) {
                        roll.complete()
                        return
                    }
                    leaving.text = previous
                    roll.restart()
                }

                Text {
                    id: leaving
                    font: rolling.font
                    color: rolling.color
                    opacity: 0
                }
                Text {
                    id: current
                    text: glyph.shown
                    font: rolling.font
                    color: rolling.color
                }

                ParallelAnimation {
                    id: roll
                    readonly property real distance: glyph.height * 0.7
                    NumberAnimation { target: leaving; property: "y"; from: 0; to: -roll.distance; duration: PanelMotion.elapsedDuration; easing: PanelMotion.springEasing }
                    NumberAnimation { target: leaving; property: "opacity"; from: 1; to: 0; duration: PanelMotion.elapsedDuration; easing: PanelMotion.springEasing }
                    NumberAnimation { target: current; property: "y"; from: roll.distance; to: 0; duration: PanelMotion.elapsedDuration; easing: PanelMotion.springEasing }
                    NumberAnimation { target: current; property: "opacity"; from: 0; to: 1; duration: PanelMotion.elapsedDuration; easing: PanelMotion.springEasing }
                }
            }
        }
    }

    ParallelAnimation {
        id: crossFade
        NumberAnimation { target: fadingOut; property: "opacity"; from: 1; to: 0; duration: PanelMotion.phaseDuration; easing: PanelMotion.springEasing }
        NumberAnimation { target: glyphs; property: "opacity"; from: 0; to: 1; duration: PanelMotion.phaseDuration; easing: PanelMotion.springEasing }
    }
}
