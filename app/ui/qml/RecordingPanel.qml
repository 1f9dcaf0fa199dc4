import QtQuick
import Vesperly

// The panel window's content: the capsule with room around it for its shadow.
Item {
    id: panel

    required property RecordingPanelModel panelModel
    readonly property real shadowMargin: 20

    implicitWidth: hud.implicitWidth + 2 * shadowMargin
    implicitHeight: hud.implicitHeight + 2 * shadowMargin
    width: implicitWidth
    height: implicitHeight

    RecordingHUD {
        id: hud
        anchors.centerIn: parent
        panelModel: panel.panelModel
    }
}
