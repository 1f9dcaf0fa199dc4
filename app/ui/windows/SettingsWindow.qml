import QtQuick

// Placeholder until the settings rows are built.
Window {
    required property QtObject appState
    required property QtObject services

    title: "Settings"
    width: 460
    height: 320

    Text {
        anchors.centerIn: parent
        text: "Settings"
    }
}
