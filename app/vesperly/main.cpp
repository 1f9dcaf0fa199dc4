// Vesperly: push-to-talk dictation from the tray.
#include <QApplication>

#include <memory>

#include "Application.h"
#include "ProjectVersion.h"
#include "SingleInstance.h"
#include "core/EngineModelStore.h"
#include "core/Transcriber.h"
#include "platform/LinuxDevices.h"
#include "ui/TrayIcon.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vesperly"));
    QApplication::setOrganizationName(QStringLiteral("Vesperly"));
    QApplication::setApplicationVersion(QStringLiteral(VESPERLY_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("vesperly"));
    QApplication::setWindowIcon(vesperly::TrayIcon::applicationIcon());
    // The application lives in the tray: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    vesperly::SingleInstance instance;
    if (!instance.claim()) return 0;

    vesperly::AppCollaborators collaborators;
    vesperly::addLinuxDevices(collaborators, QApplication::applicationFilePath());
    collaborators.transcriber = std::make_unique<vesperly::Transcriber>();
    collaborators.modelStore = std::make_unique<vesperly::EngineModelStore>();
    vesperly::Application application(std::move(collaborators));
    QObject::connect(&instance, &vesperly::SingleInstance::activationRequested, &application,
                     &vesperly::Application::activate);
    application.start();
    return QApplication::exec();
}
