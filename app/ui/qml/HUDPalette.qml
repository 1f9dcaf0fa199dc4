pragma Singleton
import QtQuick

// The recording panel's own colours, sRGB.
QtObject {
    readonly property color recording: Qt.rgba(0.98, 0.55, 0.28, 1.0)
    readonly property color transcribing: Qt.rgba(0.96, 0.75, 0.33, 1.0)
}
