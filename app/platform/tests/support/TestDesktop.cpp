/*
 * Builds a throwaway session under a temporary root: Xvfb, sway and PulseAudio as the options ask,
 * each started as a child process and waited for until it answers. Every start records its address
 * (display_, waylandDisplay_, pulseServer_), and environment() turns the addresses known so far
 * into variables for the programs that follow. Order therefore matters: the display servers come
 * first, then audio, whose helpers need the finished PulseAudio address. Stopping goes the other
 * way round, and the folders are removed last.
 */
#include "TestDesktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vesperly::testsupport {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Closes its descriptor at the end of the scope; -1 means there is nothing to close. It must not
// be copied, as both copies would close the same number.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// mkdtemp() replaces the X's in the string itself and creates the folder for its owner alone, so
// the pattern is the finished path on return.
fs::path makeTemporaryRoot() {
    std::string pattern = (fs::temp_directory_path() / "vesperly-desktop-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return pattern;
}

std::string seeLog(const fs::path& log) { return " (see " + log.string() + ")"; }

}  // namespace

TestDesktop::TestDesktop(Options options) : options_(std::move(options)), root_(makeTemporaryRoot()) {
    for (const char* folder : {"home", "config", "state", "data", "cache", "logs"}) fs::create_directories(root_ / folder);
    fs::create_directory(root_ / "run");
    // This folder serves as XDG_RUNTIME_DIR, which the XDG rules want accessible to its owner
    // alone.
    fs::permissions(root_ / "run", fs::perms::owner_all);
    try {
        if (options_.x11) startX();
        if (options_.wayland) startSway();
        if (options_.audio) {
            if (options_.microphones.empty()) throw std::runtime_error("TestDesktop: audio needs a microphone");
            // Set before startAudio(), which takes the socket path from it and passes it to its
            // helpers through environment().
            pulseServer_ = "unix:" + (root_ / "run" / "pulse-native").string();
            startAudio();
        }
    } catch (...) {
        // A constructor that throws does not get its destructor run, so whatever has started is
        // stopped here, in the destructor's order.
        keepAlive_.clear();
        pulse_.stop();
        idleKeyboard_.stop();
        sway_.stop();
        xServer_.stop();
        // The logs stay for the reader of the error.
        throw;
    }
}

// Clients end before the servers they are connected to, and the folders go once the processes that
// write into them have been stopped.
TestDesktop::~TestDesktop() {
    keepAlive_.clear();
    pulse_.stop();
    idleKeyboard_.stop();
    sway_.stop();
    xServer_.stop();
    // The overloads with an error code report failure without throwing, which a destructor must
    // not do; a folder that cannot be removed is left behind.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    if (!swayRoot_.empty()) fs::remove_all(swayRoot_, ignored);
}

// Starts Xvfb with the write end of a pipe and reads the display number it chose from the other
// end, so desktops running side by side need not agree on numbers.
void TestDesktop::startX() {
    int ends[2];
    // Both ends are close-on-exec, so other programs started by this process do not inherit them
    // and hold the pipe open.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    Descriptor readEnd{ends[0]};
    // Kept above 3 so that handing it over as descriptor 3 always clears close-on-exec.
    Descriptor writeEnd{::fcntl(ends[1], F_DUPFD_CLOEXEC, 10)};
    ::close(ends[1]);

    const fs::path log = root_ / "logs" / "xvfb.log";
    ChildProcess::Options xvfb;
    // -displayfd lets the server pick a free display and report it once it accepts clients.
    xvfb.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
    if (!options_.xtest) xvfb.argv.insert(xvfb.argv.end(), {"-extension", "XTEST"});
    xvfb.environment = {"HOME=" + (root_ / "home").string()};
    xvfb.logFile = log;
    xvfb.passDescriptor = writeEnd.fd;
    xServer_ = ChildProcess(xvfb);
    ::close(writeEnd.fd);
    // With this process's copy closed, read() reports end of file once Xvfb is gone. The -1 keeps
    // the destructor from closing the number again, which might belong to another file by then.
    writeEnd.fd = -1;

    std::string number;
    const auto deadline = Clock::now() + options_.readyTimeout;
    // The newline marks the number as complete: "9" could still become "99". From "99" and a
    // newline, display_ becomes ":99".
    while (number.empty() || number.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw std::runtime_error("Xvfb did not report its display in time" + seeLog(log));
        pollfd pfd{readEnd.fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // Nothing came within the time left; the check at the top of the loop then throws.
        if (ready <= 0) continue;
        char c = 0;
        const ssize_t got = ::read(readEnd.fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes means that no writer is left, so the server ended without completing its
        // line.
        if (got <= 0) throw std::runtime_error("Xvfb exited before it was ready" + seeLog(log));
        number += c;
    }
    number.pop_back();
    display_ = ":" + number;
}

// Starts a headless sway, waits for its Wayland socket and its IPC socket, links the former into
// the desktop's runtime folder and leaves an idle keyboard attached.
void TestDesktop::startSway() {
    // sway will not run as root; then it runs as nobody, in a folder of its own
    // that nobody may enter, and its socket is linked into run/.
    const bool root = ::geteuid() == 0;
    constexpr unsigned kNobody = 65534;
    swayRoot_ = makeTemporaryRoot();
    // mkdtemp() shut everyone else out. The execute bits let another user pass through to run/
    // without being able to list this folder.
    fs::permissions(swayRoot_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path run = swayRoot_ / "run";
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all);
    const fs::path config = run / "config";
    std::FILE* file = std::fopen(config.c_str(), "w");
    if (!file) throw std::runtime_error("cannot write the sway configuration");
    std::fputs("xwayland disable\noutput HEADLESS-1 resolution 1280x800\n", file);
    std::fclose(file);
    // run/ is open to its owner alone, so nobody must own it to read the configuration and create
    // the sockets there.
    if (root && (::chown(run.c_str(), kNobody, kNobody) != 0 || ::chown(config.c_str(), kNobody, kNobody) != 0))
        throw std::runtime_error(std::string("chown of the sway folder: ") + std::strerror(errno));

    const fs::path log = root_ / "logs" / "sway.log";
    ChildProcess::Options sway;
    // setpriv replaces itself with sway, so sway_ follows the compositor's own process.
    if (root) sway.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    sway.argv.insert(sway.argv.end(), {"sway", "-c", config.string()});
    // The headless backend and the pixman renderer need neither a screen nor a GPU. The empty
    // display variables keep sway from seeing the surrounding session.
    sway.environment = {"XDG_RUNTIME_DIR=" + run.string(), "HOME=" + run.string(), "WLR_BACKENDS=headless",
                        "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "DISPLAY=", "WAYLAND_DISPLAY=",
                        "XDG_SESSION_TYPE=wayland"};
    sway.logFile = log;
    sway_ = ChildProcess(sway);

    // Both waits below share this deadline, so together they take no longer than about one
    // readyTimeout.
    const auto deadline = Clock::now() + options_.readyTimeout;
    while (waylandDisplay_.empty()) {
        if (!sway_.running()) throw std::runtime_error("sway exited before it was ready" + seeLog(log));
        if (Clock::now() >= deadline) throw std::runtime_error("sway did not open its socket in time" + seeLog(log));
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(run, ignored)) {
            // For example, "wayland-1" is taken while its companion "wayland-1.lock" is passed
            // over.
            const std::string name = entry.path().filename().string();
            if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket()) waylandDisplay_ = name;
        }
        if (waylandDisplay_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Its IPC socket, which the session's programs get as SWAYSOCK.
    while (swaySocket().empty()) {
        if (!sway_.running()) throw std::runtime_error("sway exited before it was ready" + seeLog(log));
        if (Clock::now() >= deadline) throw std::runtime_error("sway did not open its IPC socket in time" + seeLog(log));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Clients look up WAYLAND_DISPLAY inside XDG_RUNTIME_DIR, which for them is root_/run, so the
    // link has to carry the socket's own name.
    fs::create_symlink(run / waylandDisplay_, root_ / "run" / waylandDisplay_);

    // A seat without a keyboard loses the first key of the next one and has
    // no layout: an idle keyboard holds the place.
    ChildProcess::Options idle;
    // The value is in milliseconds, so wtype keeps its virtual keyboard for roughly 36 minutes
    // unless it is stopped before.
    idle.argv = {"wtype", "-s", "2147483"};
    // Must come after the waits above, since environment() names the Wayland display and SWAYSOCK
    // only once they exist.
    idle.environment = environment();
    idle.logFile = root_ / "logs" / "idle-keyboard.log";
    idleKeyboard_ = ChildProcess(idle);
}

// Looks the socket up afresh on each call and returns an empty path without sway or before the
// socket exists; startSway() uses that as its readiness test.
fs::path TestDesktop::swaySocket() const {
    if (swayRoot_.empty()) return {};
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(swayRoot_ / "run", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("sway-ipc.") && entry.is_socket()) return entry.path();
    }
    return {};
}

// Reflects what has started so far: called during startAudio() it already holds the display, while
// a server that was not asked for adds no entry.
std::vector<std::string> TestDesktop::environment() const {
    std::vector<std::string> entries = {
        "HOME=" + (root_ / "home").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_STATE_HOME=" + (root_ / "state").string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "DBUS_SESSION_BUS_ADDRESS=disabled:",
        "QT_QPA_PLATFORM=xcb",
    };
    if (!display_.empty()) entries.push_back("DISPLAY=" + display_);
    if (!waylandDisplay_.empty()) {
        entries.push_back("WAYLAND_DISPLAY=" + waylandDisplay_);
        entries.push_back("XDG_SESSION_TYPE=wayland");
        // A second entry of this name: exportEnvironment() applies the entries in order and
        // overwrites, so this one wins over "xcb" above.
        entries.push_back("QT_QPA_PLATFORM=wayland");
        // As sway gives the programs of its session.
        if (const fs::path socket = swaySocket(); !socket.empty()) entries.push_back("SWAYSOCK=" + socket.string());
    }
    if (!pulseServer_.empty()) entries.push_back("PULSE_SERVER=" + pulseServer_);
    return entries;
}

// Changes the whole process, so call it before QApplication picks its display and before other
// threads might read the environment.
void TestDesktop::exportEnvironment() const {
    for (const std::string& entry : environment()) {
        const std::size_t equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    // A display server of the surrounding session must not be picked up instead.
    if (waylandDisplay_.empty()) ::unsetenv("WAYLAND_DISPLAY");
    if (display_.empty()) ::unsetenv("DISPLAY");
    if (waylandDisplay_.empty()) ::unsetenv("XDG_SESSION_TYPE");
    if (waylandDisplay_.empty()) ::unsetenv("SWAYSOCK");
}

void TestDesktop::pactl(const std::vector<std::string>& arguments) const {
    ChildProcess::Options options;
    options.argv = {"pactl", "--server=" + pulseServer_};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = environment();
    options.logFile = root_ / "logs" / "pactl.log";
    if (ChildProcess::run(options) != 0) {
        std::string command;
        // Each argument brings its own leading space, so the message reads like "pactl
        // set-default-source vmic failed".
        for (const std::string& arg : arguments) command += " " + arg;
        throw std::runtime_error("pactl" + command + " failed" + seeLog(options.logFile));
    }
}

// Starts PulseAudio with one virtual microphone per entry, waits for it to answer, picks the
// default source, then keeps each sink busy and makes one trial recording from each source.
void TestDesktop::startAudio() {
    const fs::path log = root_ / "logs" / "pulse.log";
    // Drops the five characters of "unix:", as the module wants the bare path.
    const std::string socket = pulseServer_.substr(5);
    ChildProcess::Options pulse;
    // -n: none of the default modules (no suspend-on-idle, no real devices).
    pulse.argv = {"pulseaudio",
                  "--daemonize=no",
                  "-n",
                  "--exit-idle-time=-1",
                  "--use-pid-file=no",
                  "--disallow-exit",
                  "--log-target=file:" + log.string(),
                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket};
    // A microphone is a null sink plus a source fed from that sink's monitor: sound played into
    // the sink is what a program records from the source.
    for (const VirtualMicrophone& mic : options_.microphones) {
        pulse.argv.push_back("--load=module-null-sink sink_name=" + mic.sinkName() + " rate=" +
                             std::to_string(mic.rate) + " channels=" + std::to_string(mic.channels) +
                             " format=s16le");
        pulse.argv.push_back("--load=module-remap-source master=" + mic.sinkName() + ".monitor source_name=" +
                             mic.name + " source_properties=device.description=VirtualMic");
    }
    pulse.environment = environment();
    pulse.logFile = root_ / "logs" / "pulse-stdout.log";
    pulse_ = ChildProcess(pulse);
    waitForPulse();

    // The first microphone in the list becomes the default, which programs get when they name no
    // device.
    pactl({"set-default-source", options_.microphones.front().name});
    for (const VirtualMicrophone& mic : options_.microphones) {
        // Without a steady stream an idle null sink hands out audio in bursts.
        ChildProcess::Options keepAlive;
        keepAlive.argv = {"pacat", "-p", "--server=" + pulseServer_, "--device=" + mic.sinkName(),
                          "--latency-msec=20", "--rate=" + std::to_string(mic.rate),
                          "--channels=" + std::to_string(mic.channels), "--format=s16le"};
        // Zero bytes are silence in s16le, so the stream runs on without being heard in
        // recordings.
        keepAlive.inputFile = "/dev/zero";
        keepAlive.environment = environment();
        keepAlive_.emplace_back(keepAlive);
    }
    // A separate loop, so that all the steady streams have been started before the first
    // recording.
    for (const VirtualMicrophone& mic : options_.microphones) warmUp(mic);
}

void TestDesktop::stopAudio() {
    keepAlive_.clear();
    pulse_.stop();
}

// Freezes the server without closing its connections: clients meet a server that has stopped
// answering, not one that is gone as after stopAudio().
void TestDesktop::pauseAudio() {
    if (pulse_.running()) ::kill(pulse_.pid(), SIGSTOP);
}

void TestDesktop::resumeAudio() {
    // SIGCONT does no harm to a process that is not stopped, so this may be called without a pause
    // before it.
    if (pulse_.pid() > 0) ::kill(pulse_.pid(), SIGCONT);
}

void TestDesktop::waitForPulse() {
    const auto deadline = Clock::now() + options_.readyTimeout;
    ChildProcess::Options info;
    info.argv = {"pactl", "--server=" + pulseServer_, "info"};
    info.environment = environment();
    while (true) {
        // Checked before each attempt, so a server that dies at startup is reported at once and
        // not after the whole timeout.
        if (!pulse_.running())
            throw std::runtime_error("pulseaudio exited before it was ready" +
                                     seeLog(root_ / "logs" / "pulse.log"));
        // "pactl info" succeeds once the server accepts a connection and replies, which proves
        // more than the socket file being there.
        if (ChildProcess::run(info) == 0) return;
        if (Clock::now() >= deadline)
            throw std::runtime_error("pulseaudio did not answer in time" + seeLog(root_ / "logs" / "pulse.log"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void TestDesktop::warmUp(const VirtualMicrophone& mic) const {
    // The first capture from a fresh sink starts late; record a little once so
    // the tests' captures start at once.
    const fs::path file = root_ / ("warm-up-" + mic.name + ".raw");
    // A tenth of a second of two-byte samples: 48000 Hz with one channel gives 48000 * 1 * 2 / 10
    // = 9600 bytes. The WAV header counts towards it as well.
    const auto wanted = static_cast<std::uintmax_t>(mic.rate) * mic.channels * 2 / 10;
    ChildProcess::Options parec;
    parec.argv = {"parec", "--server=" + pulseServer_, "--device=" + mic.name, "--latency-msec=20",
                  "--format=s16le", "--rate=" + std::to_string(mic.rate),
                  "--channels=" + std::to_string(mic.channels), "--file-format=wav", file.string()};
    parec.environment = environment();
    parec.logFile = root_ / "logs" / "parec.log";
    ChildProcess recorder(parec);
    const auto deadline = Clock::now() + options_.readyTimeout;
    std::error_code ignored;
    // The size on disk is the sign that audio flows; parec itself would record without end.
    while (!fs::exists(file) || fs::file_size(file, ignored) < wanted) {
        if (!recorder.running()) throw std::runtime_error("warming up " + mic.name + " failed" + seeLog(parec.logFile));
        if (Clock::now() >= deadline) throw std::runtime_error("no audio from " + mic.name + seeLog(parec.logFile));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The recorder ends before its file is removed, so it is not still writing to it.
    recorder.stop();
    fs::remove(file, ignored);
}

// Writes the spoken text to a WAV file in the desktop's root, so the file goes away with the
// desktop. An empty voice leaves the choice to espeak-ng.
fs::path TestDesktop::makeSpeech(const std::string& text, const std::string& fileName,
                                 const std::string& voice) const {
    const fs::path file = root_ / fileName;
    ChildProcess::Options espeak;
    espeak.argv = {"espeak-ng", "-w", file.string()};
    if (!voice.empty()) espeak.argv.insert(espeak.argv.end(), {"-v", voice});
    // Ends the options, so a text that begins with a dash is spoken and not parsed.
    espeak.argv.push_back("--");
    espeak.argv.push_back(text);
    espeak.logFile = root_ / "logs" / "espeak.log";
    if (ChildProcess::run(espeak) != 0 || !fs::exists(file))
        throw std::runtime_error("espeak-ng could not write " + file.string() + seeLog(espeak.logFile));
    return file;
}

// Returns as soon as the player has been started. The caller holds the process and decides whether
// to wait for the end of the file or cut it short.
ChildProcess TestDesktop::play(const VirtualMicrophone& microphone, const fs::path& file) const {
    ChildProcess::Options paplay;
    paplay.argv = {"paplay", "--server=" + pulseServer_, "--device=" + microphone.sinkName(), file.string()};
    paplay.environment = environment();
    paplay.logFile = root_ / "logs" / "paplay.log";
    return ChildProcess(paplay);
}

}  // namespace vesperly::testsupport
