import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Vesperly.Windows

// Walks a new user through the model download and the two permissions, then a
// short how-to. There is no Next or Back: the step always follows the
// controller's state, so the window moves on (or back) by itself.
Window {
    id: root

    required property QtObject appState
    required property QtObject services

    title: "Welcome to Vesperly"
    width: 520
    height: 420
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    color: VesperlyStyle.windowBackground

    OnboardingViewModel {
        id: onboarding
        objectName: "onboardingModel"
        appState: root.appState
    }

    onVisibleChanged: if (visible) onboarding.syncStep()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Every step's header is laid out, one over the other, and only the
        // current one is shown: a step change cross-fades the texts, and the
        // header keeps the height of the tallest, so the body never jumps.
        Item {
            id: header
            Layout.fillWidth: true
            Layout.preferredHeight: childrenRect.y + childrenRect.height + 8

            Repeater {
                model: onboarding.stepCount

                ColumnLayout {
                    required property int index
                    x: 40
                    y: 36
                    width: header.width - 80
                    spacing: 6
                    opacity: index === onboarding.stepIndex ? 1 : 0
                    Behavior on opacity { NumberAnimation { duration: 320; easing.type: Easing.InOutQuad } }

                    Text {
                        objectName: "stepTitle" + index
                        Layout.fillWidth: true
                        text: onboarding.titleOf(index)
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        font.pixelSize: 26
                        font.weight: Font.DemiBold
                        color: VesperlyStyle.primaryText
                    }
                    Text {
                        Layout.fillWidth: true
                        text: onboarding.subtitleOf(index)
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        font.pixelSize: 14
                        color: VesperlyStyle.secondaryText
                    }
                }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 40
            Layout.rightMargin: 40

            StepPage {
                objectName: "downloadPage"
                anchors.fill: parent
                step: 0
                currentStep: onboarding.stepIndex

                ProgressBar {
                    id: progress
                    Layout.fillWidth: true
                    from: 0
                    to: 1
                    value: onboarding.progressValue
                    background: Rectangle {
                        implicitHeight: 6
                        radius: 3
                        color: VesperlyStyle.indicatorIdle
                    }
                    contentItem: Item {
                        implicitHeight: 6
                        Rectangle {
                            width: progress.visualPosition * parent.width
                            height: parent.height
                            radius: 3
                            color: VesperlyStyle.vesperlyOrange
                        }
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        objectName: "progressLabel"
                        Layout.fillWidth: true
                        text: onboarding.progressLabel
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 13
                        color: VesperlyStyle.secondaryText
                    }
                    Text {
                        objectName: "progressPercentage"
                        text: onboarding.progressPercentage
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        font.family: "monospace"
                        color: VesperlyStyle.secondaryText
                    }
                }

                Text {
                    objectName: "failureMessage"
                    visible: onboarding.failed
                    Layout.fillWidth: true
                    text: onboarding.failureMessage
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: VesperlyStyle.failure
                }

                Text {
                    objectName: "installedModelText"
                    visible: onboarding.installedModelOffered
                    Layout.fillWidth: true
                    text: "Without the model hub, Vesperly can use the demo model it was installed with. It works offline but recognises far less than the full model."
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 12
                    color: VesperlyStyle.secondaryText
                }

                RowLayout {
                    visible: onboarding.failed
                    spacing: 10
                    Button {
                        objectName: "tryAgainButton"
                        text: "Try again"
                        font.pixelSize: VesperlyStyle.largeControlSize
                        leftPadding: 16
                        rightPadding: 16
                        topPadding: 8
                        bottomPadding: 8
                        onClicked: onboarding.tryAgain()
                    }
                    Button {
                        objectName: "useInstalledModelButton"
                        visible: onboarding.installedModelOffered
                        text: "Use the installed model"
                        font.pixelSize: VesperlyStyle.largeControlSize
                        leftPadding: 16
                        rightPadding: 16
                        topPadding: 8
                        bottomPadding: 8
                        onClicked: onboarding.useInstalledModel()
                    }
                }
            }

            StepPage {
                objectName: "microphonePage"
                anchors.fill: parent
                step: 1
                currentStep: onboarding.stepIndex

                Text {
                    objectName: "microphoneText"
                    Layout.fillWidth: true
                    text: onboarding.microphoneText
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 14
                    color: VesperlyStyle.primaryText
                }
                RowLayout {
                    spacing: 10
                    PrimaryButton {
                        objectName: "checkMicrophoneButton"
                        // A click while checking is ignored by the model.
                        text: onboarding.checkingMicrophone ? "Checking…" : "Check again"
                        minimumLabelWidth: 200
                        onClicked: onboarding.checkMicrophone()
                    }
                    Button {
                        objectName: "openSoundSettingsButton"
                        text: "Open sound settings"
                        onClicked: root.services.openSoundSettings()
                    }
                }
                Text {
                    objectName: "microphoneCheckResult"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: onboarding.microphoneCheckResult
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 12
                    color: VesperlyStyle.secondaryText
                }
            }

            StepPage {
                objectName: "accessibilityPage"
                anchors.fill: parent
                step: 2
                currentStep: onboarding.stepIndex

                Text {
                    Layout.fillWidth: true
                    text: root.appState.sessionBackends[0] === "Session: Wayland"
                          ? "Vesperly pastes by pressing Ctrl+V in the window you dictate into. This Wayland desktop does not let it press keys yet. Where the desktop asks about remote control of the keyboard (GNOME, KDE Plasma), allow it in that dialog; the button below asks again. Elsewhere each transcript stays on the clipboard and you paste it with Ctrl+V. The help page says where pasting works by itself."
                          : "Vesperly pastes by pressing Ctrl+V in the window you dictate into. On X11 that takes the X server's XTEST extension, which this display does not offer. The help page says how to switch it on, and how pasting works on Wayland."
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 14
                    color: VesperlyStyle.primaryText
                }
                RowLayout {
                    spacing: 10
                    PrimaryButton {
                        objectName: "openAccessibilityButton"
                        text: root.appState.sessionBackends[0] === "Session: Wayland" ? "Ask again and open help" : "Open help"
                        minimumLabelWidth: 220
                        onClicked: {
                            root.appState.nudgeAccessibilityRegistration()
                            root.services.openAccessibilityHelp()
                        }
                    }
                    Text {
                        visible: root.appState.accessibilityGranted
                        text: "Granted"
                        font.pixelSize: 13
                        color: VesperlyStyle.secondaryText
                    }
                }
                Text {
                    Layout.fillWidth: true
                    text: "This step moves on by itself as soon as synthetic keyboard input works."
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 12
                    color: VesperlyStyle.secondaryText
                }
            }

            StepPage {
                objectName: "donePage"
                anchors.fill: parent
                step: 3
                currentStep: onboarding.stepIndex

                Text {
                    Layout.fillWidth: true
                    text: "Vesperly lives in the system tray; open settings from there."
                    wrapMode: Text.WordWrap
                    font.pixelSize: 14
                    color: VesperlyStyle.primaryText
                }
                Text {
                    objectName: "doneInputText"
                    Layout.fillWidth: true
                    visible: root.appState.micGranted
                    text: onboarding.microphoneText
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 12
                    color: VesperlyStyle.secondaryText
                }
                PrimaryButton {
                    objectName: "getStartedButton"
                    text: "Get started"
                    minimumLabelWidth: 160
                    onClicked: root.close()
                }
            }
        }

        Row {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 24
            spacing: 6

            Repeater {
                model: onboarding.stepCount

                Rectangle {
                    required property int index
                    readonly property bool current: index === onboarding.stepIndex
                    anchors.verticalCenter: parent.verticalCenter
                    width: current ? 18 : 6
                    height: 6
                    radius: 3
                    color: current ? VesperlyStyle.vesperlyOrange : VesperlyStyle.indicatorIdle
                    Behavior on width { NumberAnimation { duration: 250; easing.type: Easing.InOutQuad } }
                    Behavior on color { ColorAnimation { duration: 250; easing.type: Easing.InOutQuad } }
                }
            }
        }
    }
}
