import QtQuick
import QtQuick.Layouts

// One onboarding step's body. Only the current step's page is shown; when the
// step changes, the old page fades out towards the trailing edge while the new
// one fades in from it. Content is stacked from the leading edge, 18 px apart,
// and centred vertically.
Item {
    id: page

    required property int step
    required property int currentStep
    default property alias content: column.data

    readonly property bool current: step === currentStep
    readonly property real travel: width + 40   // far enough to leave the window

    visible: opacity > 0
    enabled: current
    opacity: current ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 320; easing.type: Easing.InOutQuad } }

    transform: Translate {
        x: page.current ? 0 : (page.LayoutMirroring.enabled ? -page.travel : page.travel)
        Behavior on x { NumberAnimation { duration: 320; easing.type: Easing.InOutQuad } }
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 18
    }
}
