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
    height: content.implicitHeight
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
                width: rows.width
                title: "Push-to-talk"
                subtitle: "Hold the key below Esc anywhere to record. Release to paste."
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
