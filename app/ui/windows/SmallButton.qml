import QtQuick
import QtQuick.Controls

// A standard button in the small control size.
Button {
    // As wide as its label needs, not the style's minimum for ordinary buttons.
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    font.pixelSize: VesperlyStyle.smallControlSize
    leftPadding: 10
    rightPadding: 10
    topPadding: 3
    bottomPadding: 3
}
