#include "platform/Permissions.h"

#include <QDesktopServices>
#include <QMetaObject>
#include <atomic>
#include <mutex>
#include <optional>

#include "platform/PulseSession.h"
#include "platform/SettingsLinks.h"
#include "platform/X11Connection.h"
#include "shared/Error.h"

namespace vesperly {

namespace {

MicrophoneAuthorization probeMicrophone() {
    const auto deadline = PulseSession::Clock::now() + Permissions::kProbeTimeout;
    try {
        PulseSession session("Vesperly", deadline);
        const std::optional<PulseSession::SourceInfo> source = session.defaultSource(deadline);
        return source && !source->isMonitor ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
    } catch (const tessarine::Error&) {
        return MicrophoneAuthorization::denied;
    }
}

}  // namespace

struct Permissions::ProbeState {
    std::mutex mutex;
    std::optional<MicrophoneAuthorization> latest;
    std::atomic<bool> running{false};

    void store(MicrophoneAuthorization answer) {
        const std::lock_guard lock(mutex);
        latest = answer;
    }
};

Permissions::Permissions() : probe_(std::make_shared<ProbeState>()) {}

Permissions::~Permissions() = default;

MicrophoneAuthorization Permissions::microphoneAuthorization() {
    std::optional<MicrophoneAuthorization> latest;
    {
        const std::lock_guard lock(probe_->mutex);
        latest = probe_->latest;
    }
    if (!latest) {
        const MicrophoneAuthorization answer = probeMicrophone();
        probe_->store(answer);
        return answer;
    }
    if (!probe_->running.exchange(true)) {
        if (prober_.joinable()) prober_.join();  // the last check has finished
        prober_ = std::jthread([state = probe_] {
            state->store(probeMicrophone());
            state->running = false;
        });
    }
    return *latest;
}

void Permissions::requestMic(std::function<void(bool granted)> completion) {
    const MicrophoneAuthorization answer = probeMicrophone();
    probe_->store(answer);
    const bool granted = answer == MicrophoneAuthorization::authorized;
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
