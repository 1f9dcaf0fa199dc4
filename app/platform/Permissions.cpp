#include "platform/Permissions.h"

#include <QDesktopServices>
#include <QMetaObject>

#include "platform/PulseSession.h"
#include "platform/SettingsLinks.h"
#include "platform/X11Connection.h"
#include "shared/Error.h"

namespace vesperly {

MicrophoneAuthorization Permissions::microphoneAuthorization() {
    const auto deadline = PulseSession::Clock::now() + kProbeTimeout;
    try {
        PulseSession session("Vesperly", deadline);
        const std::optional<PulseSession::SourceInfo> source = session.defaultSource(deadline);
        return source && !source->isMonitor ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
    } catch (const tessarine::Error&) {
        return MicrophoneAuthorization::denied;
    }
}

void Permissions::requestMic(std::function<void(bool granted)> completion) {
    const bool granted = microphoneAuthorization() == MicrophoneAuthorization::authorized;
    QMetaObject::invokeMethod(
        &completionReceiver_,
        [completion = std::move(completion), granted] {
            if (completion) completion(granted);
        },
        Qt::QueuedConnection);
}

bool Permissions::isAccessibilityTrusted() { return x11::hasXTest(); }

void Permissions::nudgeAccessibilityRegistration() {
    // There is no list to be entered in on X11; asking for the extension is all
    // the registration there is.
    x11::hasXTest();
}

void Permissions::promptForAccessibility() {
    if (x11::hasXTest()) return;
    const QUrl help = SettingsLinks::syntheticInputHelpUrl();
    if (help.isValid()) QDesktopServices::openUrl(help);
}

}  // namespace vesperly
