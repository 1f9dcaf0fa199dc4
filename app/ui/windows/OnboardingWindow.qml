import QtQuick

// Placeholder until the onboarding steps are built.
Window {
    required property QtObject appState
    required property QtObject services

    title: "Welcome to Vesperly"
    width: 520
    height: 420
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height

    Text {
        anchors.centerIn: parent
        text: "Welcome to Vesperly"
    }
}
