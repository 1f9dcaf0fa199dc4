import QtQuick

// The line between two settings rows, inset 16 px on both sides.
Item {
    width: parent ? parent.width : 0
    height: 1

    Rectangle {
        x: 16
        width: parent.width - 32
        height: 1
        color: VesperlyStyle.separator
    }
}
