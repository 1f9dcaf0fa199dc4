import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Vesperly.Windows

// One fixed-width list of settings. Every row shows the controller's live state
// (or the update check's) and calls the controller's commands; the window keeps
// nothing of its own but the Dev mode setting it writes.
Window {
    id: root

    required property QtObject appState
    required property QtObject services

    title: "Settings"
    width: 460
    // The natural height, unless the screen is smaller: then the rows scroll.
    height: Math.min(content.implicitHeight, Math.max(320, Screen.desktopAvailableHeight - 60))
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    color: VesperlyStyle.windowBackground

    SettingsViewModel {
        id: settings
        objectName: "settingsModel"
        appState: root.appState
    }

    // Each showing of the window checks for updates again; hiding it stops the check.
    onVisibleChanged: settings.setViewVisible(visible)
    Component.onCompleted: settings.setViewVisible(visible)

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: content.implicitHeight > root.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        Column {
            id: content
            width: root.width

            Column {
                x: 22
                width: parent.width - 44
                topPadding: 22
                bottomPadding: 18
                spacing: 4

                Text {
                    text: "Settings"
                    font.pixelSize: VesperlyStyle.title2Size
                    font.weight: Font.DemiBold
                    color: VesperlyStyle.primaryText
                }
                Text {
                    text: "Tune how Vesperly behaves."
                    font.pixelSize: VesperlyStyle.subheadlineSize
                    color: VesperlyStyle.secondaryText
                }
            }

            Column {
                id: rows
                x: 6
                width: parent.width - 12
                bottomPadding: 14

                SettingRow {
                    objectName: "pushToTalkRow"
                    width: rows.width
                    title: "Push-to-talk"
                    subtitle: settings.pushToTalkSubtitle
                    SmallButton {
                        objectName: "changeKeyButton"
                        visible: !root.appState.pickingKey
                        text: "Change…"
                        onClicked: root.appState.pickKey()
                    }
                    SmallButton {
                        objectName: "cancelKeyButton"
                        visible: root.appState.pickingKey
                        text: "Cancel"
                        onClicked: root.appState.cancelKeyPick()
                    }
                    SmallButton {
                        objectName: "resetKeyButton"
                        visible: !root.appState.pickingKey && !root.appState.keyIsDefault
                        text: "Reset"
                        onClicked: root.appState.resetKey()
                    }
                }
                Separator {}
                SettingRow {
                    width: rows.width
                    title: "Recording"
                    subtitle: "Hold the key while you speak, or press it once to start and again to stop."
                    ChoiceButtons {
                        objectName: "recordingModeChoice"
                        options: ["Hold", "Toggle"]
                        current: settings.recordingMode
                        onChosen: index => settings.recordingMode = index
                    }
                }
                Separator {}
                SettingRow {
                    width: rows.width
                    title: "Longest recording"
                    subtitle: "A recording this long stops by itself and is transcribed."
                    MinutesStepper {
                        objectName: "maxRecordingStepper"
                        value: settings.maxRecordingMinutes
                        onModified: value => settings.maxRecordingMinutes = value
                    }
                }
                Separator {}
                SettingRow {
                    width: rows.width
                    title: "Dev mode"
                    subtitle: "Tap the key to type it; hold to dictate."
                    Switch {
                        objectName: "devModeSwitch"
                        Accessible.name: "Dev mode"
                        checked: root.appState.devModeEnabled
                        onToggled: {
                            settings.setDevModeEnabled(checked)
                            checked = Qt.binding(() => root.appState.devModeEnabled)
                        }
                    }
                }
                Separator {}
                SettingRow {
                    width: rows.width
                    title: "Insert text by"
                    subtitle: "Pasting suits most windows (terminals get Ctrl+Shift+V); typing suits windows that refuse pastes."
                    ChoiceButtons {
                        objectName: "insertionModeChoice"
                        options: ["Paste", "Type", "Shift+Insert"]
                        current: settings.insertionMode
                        onChosen: index => settings.insertionMode = index
                    }
                }
                Separator {}
                SettingRow {
                    width: rows.width
                    title: "Keep the clipboard"
                    subtitle: "Put back what you had copied once the text is pasted."
                    Switch {
                        objectName: "restoreClipboardSwitch"
                        Accessible.name: "Keep the clipboard"
                        checked: root.appState.restoreClipboard
                        onToggled: {
                            root.appState.restoreClipboard = checked
                            checked = Qt.binding(() => root.appState.restoreClipboard)
                        }
                    }
                }
                Separator {}
                SettingRow {
                    width: rows.width
                    title: "Space between dictations"
                    subtitle: "Start with a space when you go on dictating into the same window."
                    Switch {
                        objectName: "spacingSwitch"
                        Accessible.name: "Space between dictations"
                        checked: root.appState.spaceBetweenDictations
                        onToggled: {
                            root.appState.spaceBetweenDictations = checked
                            checked = Qt.binding(() => root.appState.spaceBetweenDictations)
                        }
                    }
                }
                Separator {}
                SettingRow {
                    objectName: "microphoneRow"
                    width: rows.width
                    title: "Microphone"
                    subtitle: settings.microphoneSubtitle
                    PermissionControl {
                        objectName: "microphoneControl"
                        granted: root.appState.micGranted
                        fallbackText: "Sound settings"
                        onGrant: root.appState.requestMicrophone()
                        onOpenSettings: root.services.openSoundSettings()
                    }
                }
                Separator {}
                SettingRow {
                    width: rows.width
                    title: "Synthetic keyboard input"
                    subtitle: "Required for pasting transcripts at your cursor."
                    PermissionControl {
                        objectName: "accessibilityControl"
                        granted: root.appState.accessibilityGranted
                        fallbackText: "Help"
                        onGrant: root.appState.requestAccessibility()
                        onOpenSettings: root.services.openAccessibilityHelp()
                    }
                }
                Separator {}
                SettingRow {
                    objectName: "desktopSessionRow"
                    width: rows.width
                    title: "Desktop session"
                    subtitle: root.appState.sessionBackends.join("\n")
                }
                Separator {}
                SettingRow {
                    width: rows.width
                    title: "Launch at login"
                    subtitle: "Start Vesperly automatically when you log in."
                    Switch {
                        objectName: "launchAtLoginSwitch"
                        Accessible.name: "Launch at login"
                        checked: root.appState.launchAtLogin
                        // The switch then shows what the system did, not what was asked.
                        onToggled: {
                            settings.setLaunchAtLogin(checked)
                            checked = Qt.binding(() => root.appState.launchAtLogin)
                        }
                    }
                }
                Separator {}
                SettingRow {
                    width: rows.width
                    title: "Contact me"
                    subtitle: "Questions, bug reports, anything else."
                    SmallButton {
                        text: "Contact"
                        onClicked: root.services.openContactPage()
                    }
                }
                Separator {}
                SettingRow {
                    width: rows.width
                    title: "Diagnostic log"
                    subtitle: "Open the local log file. Useful when reporting a bug."
                    SmallButton {
                        text: "Open"
                        onClicked: root.services.openLogFile()
                    }
                }
                Separator {}
                SettingRow {
                    width: rows.width
                    title: "Check for updates"
                    subtitle: "Ask the Vesperly web site for a newer version each time Settings open."
                    Switch {
                        objectName: "checkForUpdatesSwitch"
                        Accessible.name: "Check for updates"
                        checked: settings.checkForUpdates
                        onToggled: {
                            settings.checkForUpdates = checked
                            checked = Qt.binding(() => settings.checkForUpdates)
                        }
                    }
                }
                Separator {}
                SettingRow {
                    objectName: "versionRow"
                    width: rows.width
                    title: "Version"
                    subtitle: settings.versionSubtitle
                    SmallButton {
                        objectName: "checkButton"
                        visible: settings.versionControl === SettingsViewModel.CheckButton
                        text: "Check"
                        onClicked: settings.checkNow()
                    }
                    BusyIndicator {
                        objectName: "checkingIndicator"
                        visible: settings.versionControl === SettingsViewModel.ProgressIndicator
                        running: visible
                        padding: 0
                        Layout.preferredWidth: 18
                        Layout.preferredHeight: 18
                    }
                    SmallButton {
                        objectName: "downloadButton"
                        visible: settings.versionControl === SettingsViewModel.DownloadButton
                        text: "Download"
                        onClicked: Qt.openUrlExternally(settings.downloadURL)
                    }
                }
            }
        }
    }
}
