#include "platform/Permissions.h"

#include <QMetaObject>
#include <filesystem>

#include "platform/X11Connection.h"

namespace vesperly {

namespace {

/// Flatpak puts this file into every sandbox it runs.
bool runsInFlatpak() {
    static const bool sandboxed = std::filesystem::exists("/.flatpak-info");
    return sandboxed;
}

}  // namespace

MicrophoneStatus microphoneStatusOf(const PulseSession::Snapshot& snapshot, bool sandboxed) {
    using Connection = PulseSession::Snapshot::Connection;
    switch (snapshot.error) {
        case PA_OK: break;
        case PA_ERR_TIMEOUT: return MicrophoneStatus::notAnswering();
        case PA_ERR_ACCESS:
        case PA_ERR_AUTHKEY: return MicrophoneStatus::denied();
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_INVALIDSERVER:
            // In a sandbox without the audio socket nothing can be reached: a
            // missing permission, not a missing server.
            return sandboxed ? MicrophoneStatus::denied() : MicrophoneStatus::noServer();
        default:
            if (snapshot.connection == Connection::failed) return MicrophoneStatus::noServer();
            break;
    }
    if (snapshot.connection != Connection::ready || !snapshot.sourceKnown) return MicrophoneStatus::unknown();
    if (!snapshot.defaultSource) return MicrophoneStatus::noMicrophone();
    const QString name = QString::fromStdString(snapshot.defaultSource->description);
    if (snapshot.defaultSource->isMonitor) return MicrophoneStatus::noMicrophone(name);
    return MicrophoneStatus::available(name);
}

Permissions::Permissions() : Permissions(std::make_shared<PulseSession>("Vesperly")) {}

Permissions::Permissions(std::shared_ptr<PulseSession> session)
    : Permissions(std::move(session), [] { return x11::hasXTest(); }) {}

Permissions::Permissions(std::shared_ptr<PulseSession> session, std::function<bool()> syntheticInputWorks,
                         std::function<void()> askForSyntheticInput)
    : session_(std::move(session)),
      syntheticInputWorks_(std::move(syntheticInputWorks)),
      askForSyntheticInput_(std::move(askForSyntheticInput)) {
    PulseSession::Lock lock(*session_);
    listener_ = session_->addListener([this] {
        QMetaObject::invokeMethod(
            &receiver_,
            [this] {
                if (onChange_) onChange_();
            },
            Qt::QueuedConnection);
    });
}

Permissions::~Permissions() {
    PulseSession::Lock lock(*session_);
    session_->removeListener(listener_);
    *alive_ = false;
}

MicrophoneStatus Permissions::microphoneStatus() { return microphoneStatusOf(session_->snapshot(), runsInFlatpak()); }

void Permissions::requestMic(std::function<void(const MicrophoneStatus& status)> completion) {
    // The check may end after this object is gone (the session can outlive
    // it); `alive` is read and cleared under the loop lock, so it tells.
    session_->check([alive = alive_, this, completion = std::move(completion)] {
        if (!*alive) return;
        QMetaObject::invokeMethod(
            &receiver_,
            [this, completion] {
                if (completion) completion(microphoneStatus());
            },
            Qt::QueuedConnection);
    });
}

void Permissions::setOnMicrophoneChange(std::function<void()> handler) { onChange_ = std::move(handler); }

bool Permissions::isAccessibilityTrusted() { return syntheticInputWorks_(); }

void Permissions::nudgeAccessibilityRegistration() {
    // There is no list to be entered in; asking is all the registration there is.
    if (syntheticInputWorks_()) return;
    if (askForSyntheticInput_) askForSyntheticInput_();
}

void Permissions::promptForAccessibility() {
    // X11 has no prompt to show: the caller's re-read is the whole check, and
    // the help page has a button of its own.
    if (askForSyntheticInput_ && !syntheticInputWorks_()) askForSyntheticInput_();
}

}  // namespace vesperly
