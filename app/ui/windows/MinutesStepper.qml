import QtQuick
import QtQuick.Controls

// A number of minutes between `from` and `to`, changed one at a time with − and +.
Row {
    id: stepper

    property int value: 1
    property int from: 1
    property int to: 60
    signal modified(int value)

    spacing: 4

    SmallButton {
        objectName: "fewerButton"
        text: "−"
        enabled: stepper.value > stepper.from
        onClicked: stepper.modified(stepper.value - 1)
    }
    Text {
        objectName: "minutesLabel"
        anchors.verticalCenter: parent.verticalCenter
        text: stepper.value + " min"
        font.pixelSize: VesperlyStyle.smallControlSize
        color: VesperlyStyle.primaryText
    }
    SmallButton {
        objectName: "moreButton"
        text: "+"
        enabled: stepper.value < stepper.to
        onClicked: stepper.modified(stepper.value + 1)
    }
}
