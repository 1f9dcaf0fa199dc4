import QtQuick
import QtQuick.Controls

// The main action of an onboarding step: white label on an orange rounded
// rectangle that brightens under the pointer and returns to orange while pressed.
Button {
    id: control

    // The label's minimum width; the padding comes on top.
    property real minimumLabelWidth: 0
    readonly property color fill: background.color

    hoverEnabled: true
    leftPadding: 18
    rightPadding: 18
    topPadding: 10
    bottomPadding: 10
    font.pixelSize: 14
    font.weight: Font.Medium

    contentItem: Item {
        implicitWidth: Math.max(control.minimumLabelWidth, label.implicitWidth)
        implicitHeight: label.implicitHeight

        Text {
            id: label
            anchors.fill: parent
            text: control.text
            font: control.font
            color: "white"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }

    background: Rectangle {
        radius: 8
        color: VesperlyStyle.vesperlyOrange
    }

    states: [
        State {
            name: "pressed"
            when: control.pressed
            PropertyChanges { target: control.background; color: VesperlyStyle.vesperlyOrange }
        },
        State {
            name: "hovered"
            when: control.hovered
            PropertyChanges { target: control.background; color: VesperlyStyle.vesperlyOrangeBright }
        }
    ]

    transitions: [
        // Changes that come with pressing or releasing are quick...
        Transition {
            from: "pressed"
            ColorAnimation { duration: 80; easing.type: Easing.InOutQuad }
        },
        Transition {
            to: "pressed"
            ColorAnimation { duration: 80; easing.type: Easing.InOutQuad }
        },
        // ...those of the pointer entering or leaving a little slower.
        Transition {
            ColorAnimation { duration: 150; easing.type: Easing.InOutQuad }
        }
    ]
}
