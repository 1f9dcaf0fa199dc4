import QtQuick

// "Granted" once a permission is there; until then, a button to ask for it and
// one to open the place where it is switched on by hand.
Item {
    id: control

    required property bool granted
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
            text: "Grant"
            onClicked: control.grant()
        }
        SmallButton {
            objectName: "settingsButton"
            anchors.verticalCenter: parent.verticalCenter
            text: "Settings"
            onClicked: control.openSettings()
        }
    }
}
