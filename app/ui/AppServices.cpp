#include "ui/AppServices.h"

#include <QProcess>

#include "core/AppState.h"
#include "core/DiagnosticReport.h"
#include "core/Log.h"

namespace vesperly {

AppServices::AppServices(AppState& state, QObject* parent) : QObject(parent), state_(state) {}

void AppServices::openSoundSettings() {
    Log::error(QStringLiteral("Opening the sound settings is not available in this build"));
}

void AppServices::openAccessibilityHelp() {
    Log::error(QStringLiteral("The synthetic-input help page is not available in this build"));
}

void AppServices::openLogFile() {
    // xdg-open with the path as its only argument: no shell, nothing to quote.
    QProcess::startDetached(QStringLiteral("xdg-open"), {Log::fileURL().toLocalFile()});
}

void AppServices::openContactPage() { DiagnosticReport::openContactPage(); }

void AppServices::setLaunchAtLogin(bool enabled) { state_.applyLaunchAtLogin(enabled); }

}  // namespace vesperly
