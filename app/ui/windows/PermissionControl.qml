import QtQuick

// "Granted" once a permission is there; until then, a button that checks again
// and one that opens the place (settings or help) where it is sorted out.
Item {
    id: control

    required property bool granted
    property string actionText: "Check again"
    property string fallbackText: "Help"
    signal grant()
    signal openSettings()

    implicitWidth: granted ? grantedText.implicitWidth : buttons.implicitWidth
    implicitHeight: granted ? grantedText.implicitHeight : buttons.implicitHeight

    Text {
        id: grantedText
        objectName: "granted"
        anchors.verticalCenter: parent.verticalCenter
        anchors.right: parent.right
        visible: control.granted
        text: "Granted"
        font.pixelSize: VesperlyStyle.captionSize
        color: VesperlyStyle.success
    }

    Row {
        id: buttons
        anchors.verticalCenter: parent.verticalCenter
        anchors.right: parent.right
        visible: !control.granted
        spacing: 6

        SmallButton {
            objectName: "grantButton"
            anchors.verticalCenter: parent.verticalCenter
            text: control.actionText
            onClicked: control.grant()
        }
        SmallButton {
            objectName: "settingsButton"
            anchors.verticalCenter: parent.verticalCenter
            text: control.fallbackText
            onClicked: control.openSettings()
        }
    }
}
