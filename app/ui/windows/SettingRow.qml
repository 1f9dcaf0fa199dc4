import QtQuick
import QtQuick.Layouts

// One row of the settings list: a title with a wrapping caption on the left and,
// optionally, the row's control (the item's children) on the right.
Item {
    id: row

    required property string title
    required property string subtitle
    default property alias controls: layout.data

    implicitHeight: layout.implicitHeight + 24

    RowLayout {
        id: layout
        x: 16
        y: 12
        width: row.width - 32
        spacing: 14

        ColumnLayout {
            Layout.fillWidth: true
            Layout.preferredWidth: 1   // takes what the control leaves
            spacing: 2

            Text {
                Layout.fillWidth: true
                text: row.title
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: VesperlyStyle.bodySize
                color: VesperlyStyle.primaryText
            }
            Text {
                objectName: "subtitle"
                Layout.fillWidth: true
                text: row.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: VesperlyStyle.captionSize
                color: VesperlyStyle.secondaryText
            }
        }
    }
}
