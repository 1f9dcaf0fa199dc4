/*
 * Passes actions asked for by the windows on to the desktop, the platform helpers or the
 * application state. The methods return nothing, so a failure to open the sound settings or the
 * help page shows up only in the log.
 */
#include "ui/AppServices.h"

#include <QDesktopServices>
#include <QProcess>

#include "core/AppState.h"
#include "core/DiagnosticReport.h"
#include "core/Log.h"
#include "platform/SettingsLinks.h"

namespace vesperly {

AppServices::AppServices(AppState& state, QObject* parent) : QObject(parent), state_(state) {}

void AppServices::openSoundSettings() {
    if (!SettingsLinks::openSoundSettings())
        Log::error(QStringLiteral("No sound settings program found for this desktop"));
}

void AppServices::openAccessibilityHelp() {
    const QUrl page = SettingsLinks::syntheticInputHelpUrl();
    // The empty address is tested first, so openUrl() runs only with a page to open.
    if (page.isEmpty() || !QDesktopServices::openUrl(page))
        Log::error(QStringLiteral("The help page about synthetic input could not be opened"));
}

void AppServices::openLogFile() {
    // xdg-open with the path as its only argument: no shell, nothing to quote.
    QProcess::startDetached(QStringLiteral("xdg-open"), {Log::fileURL().toLocalFile()});
}

void AppServices::openContactPage() { DiagnosticReport::openContactPage(); }

void AppServices::setLaunchAtLogin(bool enabled) { state_.applyLaunchAtLogin(enabled); }

}  // namespace vesperly
