// Vesperly: push-to-talk dictation from the tray.
#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <memory>
#include <string_view>

#include "Application.h"
#include "ProjectVersion.h"
#include "SingleInstance.h"
#include "core/CommandShortcutFacility.h"
#include "core/EngineModelStore.h"
#include "core/Transcriber.h"
#include "platform/LinuxDevices.h"
#include "ui/TrayIcon.h"

namespace {

/// `vesperly --ptt <command>`: hands the command to the running instance and
/// reports on stderr; 0 when it was done, 1 when not, 2 for a wrong command line.
int sendPttCommand(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::optional<vesperly::PttCommand> command =
        argc == 3 ? vesperly::parsePttCommand(QString::fromLocal8Bit(argv[2])) : std::nullopt;
    if (!command) {
        std::fputs("usage: vesperly --ptt start|stop|toggle|cancel\n", stderr);
        return 2;
    }
    const QString refusal = vesperly::SingleInstance::sendCommand({}, *command);
    if (refusal.isEmpty()) return 0;
    std::fprintf(stderr, "vesperly: %s\n", refusal.toLocal8Bit().constData());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A control command never starts an instance and needs no display.
    if (argc >= 2 && std::string_view(argv[1]) == "--ptt") return sendPttCommand(argc, argv);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vesperly"));
    QApplication::setOrganizationName(QStringLiteral("Vesperly"));
    QApplication::setApplicationVersion(QStringLiteral(VESPERLY_VERSION));
    QApplication::setDesktopFileName(QStringLiteral(VESPERLY_APP_ID));
    QApplication::setWindowIcon(vesperly::TrayIcon::applicationIcon());
    // The application lives in the tray: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    vesperly::SingleInstance instance;
    if (!instance.claim()) return 0;

    vesperly::AppCollaborators collaborators;
    const vesperly::LinuxSession session = vesperly::addLinuxDevices(collaborators, QApplication::applicationFilePath());
    instance.setCommandHandler([commands = session.commands](vesperly::PttCommand command) {
        if (!commands) return QStringLiteral("this session's push-to-talk key is the one chosen in Settings");
        commands->command(command);
        return QString();
    });
    collaborators.transcriber = std::make_unique<vesperly::Transcriber>();
    collaborators.modelStore = std::make_unique<vesperly::EngineModelStore>();
    vesperly::Application application(std::move(collaborators));
    QObject::connect(&instance, &vesperly::SingleInstance::activationRequested, &application,
                     &vesperly::Application::activate);
    application.start();
    return QApplication::exec();
}
