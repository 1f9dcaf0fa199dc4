#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace vesperly::testsupport {

/// A null sink whose monitor is remapped into an ordinary-looking capture
/// source: audio played into `sinkName()` is what a client recording `name`
/// hears.
struct VirtualMicrophone {
    std::string name = "vmic";
    unsigned rate = 16000;
    unsigned channels = 1;

    std::string sinkName() const { return name + "_sink"; }
};

/// A private desktop for tests: an Xvfb server on a free display (no TCP) and a
/// PulseAudio daemon with virtual microphones, inside a temporary HOME and
/// XDG_RUNTIME_DIR, with the session bus disabled. Each microphone gets a
/// keep-alive stream (so audio flows in small steady fragments) and is warmed up
/// once (the first capture of a fresh null sink otherwise starts late).
///
/// Only the processes the desktop started are ever signalled, by their ids; the
/// destructor stops them and removes the temporary tree.
///
/// Thread-safety: one thread at a time.
class TestDesktop {
public:
    struct Options {
        bool x11 = true;
        /// A headless Wayland compositor (sway with the pixman renderer, no
        /// XWayland) whose socket the desktop's programs use; it takes one
        /// idle virtual keyboard of its own so the seat has a keyboard.
        bool wayland = false;
        /// When false, the X server runs without the XTEST extension.
        bool xtest = true;
        bool audio = true;
        /// The first one is the default source.
        std::vector<VirtualMicrophone> microphones{VirtualMicrophone{}};
        /// How long to wait for each server to answer.
        std::chrono::milliseconds readyTimeout{15000};
    };

    /// Starts what `options` asks for; throws std::runtime_error naming the step
    /// that failed (and the server log to read) when something does not come up.
    explicit TestDesktop(Options options);
    ~TestDesktop();

    TestDesktop(const TestDesktop&) = delete;
    TestDesktop& operator=(const TestDesktop&) = delete;

    const Options& options() const noexcept { return options_; }
    /// The temporary tree: home/, config/, state/, data/, cache/, run/, logs/.
    const std::filesystem::path& root() const noexcept { return root_; }
    /// ":N", empty without X.
    const std::string& display() const noexcept { return display_; }
    /// The compositor's socket name in the run/ folder, empty without Wayland.
    const std::string& waylandDisplay() const noexcept { return waylandDisplay_; }
    /// The compositor's IPC socket (for swaymsg -s), empty without Wayland.
    std::filesystem::path swaySocket() const;
    /// "unix:/path/to/socket", empty without audio.
    const std::string& pulseServer() const noexcept { return pulseServer_; }

    /// NAME=value entries for programs run inside this desktop (DISPLAY,
    /// PULSE_SERVER, HOME, the XDG folders, DBUS_SESSION_BUS_ADDRESS=disabled:,
    /// QT_QPA_PLATFORM=xcb; with Wayland: WAYLAND_DISPLAY,
    /// XDG_SESSION_TYPE=wayland, QT_QPA_PLATFORM=wayland and SWAYSOCK).
    std::vector<std::string> environment() const;
    /// Puts environment() into this process's environment.
    void exportEnvironment() const;

    /// Writes `text` spoken by espeak-ng into a WAV file under root() and returns
    /// it; `voice` is an espeak-ng voice name such as "en-us+m3" (empty: its default).
    std::filesystem::path makeSpeech(const std::string& text, const std::string& fileName,
                                     const std::string& voice = {}) const;

    /// Plays a sound file into the microphone's sink; returns the player, which
    /// ends by itself when the file is done.
    ChildProcess play(const VirtualMicrophone& microphone, const std::filesystem::path& file) const;

    /// Runs pactl with `arguments` against this desktop's server; throws when it fails.
    void pactl(const std::vector<std::string>& arguments) const;

    /// Stops the audio server (the keep-alive streams first); startAudio() brings
    /// it back with the same socket and microphones.
    void stopAudio();
    void startAudio();

    /// Freezes the audio server (SIGSTOP) so that it accepts connections but
    /// answers nothing, as a hung server does; resumeAudio() thaws it.
    void pauseAudio();
    void resumeAudio();

private:
    void startX();
    void startSway();
    void waitForPulse();
    void warmUp(const VirtualMicrophone& microphone) const;

    Options options_;
    std::filesystem::path root_;
    std::string display_;
    std::string pulseServer_;
    std::string waylandDisplay_;
    /// The compositor's own folder (it may run as another user).
    std::filesystem::path swayRoot_;
    ChildProcess sway_;
    ChildProcess idleKeyboard_;
    ChildProcess xServer_;
    ChildProcess pulse_;
    std::vector<ChildProcess> keepAlive_;
};

}  // namespace vesperly::testsupport
