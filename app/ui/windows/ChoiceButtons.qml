import QtQuick
import QtQuick.Controls

// A choice among a few short options as a row of small buttons; the chosen one
// is highlighted. `chosen(index)` reports a click; `current` follows the owner.
Row {
    id: choice

    required property var options
    property int current: 0
    signal chosen(int index)

    spacing: 4

    Repeater {
        model: choice.options
        SmallButton {
            required property int index
            required property string modelData
            objectName: "choice" + index
            text: modelData
            highlighted: index === choice.current
            onClicked: choice.chosen(index)
        }
    }
}
