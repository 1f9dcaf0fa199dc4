// vesperly_test_desktop_run: runs a program inside a private test desktop (see
// TestDesktop.h) and returns its exit status, for end-to-end scripts.
//
//   vesperly_test_desktop_run [--no-audio] [--no-xtest]
//                             [--microphone NAME:RATE:CHANNELS]... -- PROGRAM [ARG...]
//
// PROGRAM gets DISPLAY, PULSE_SERVER, HOME, the XDG folders,
// DBUS_SESSION_BUS_ADDRESS=disabled: and QT_QPA_PLATFORM=xcb of the desktop,
// plus VESPERLY_TEST_DESKTOP (its temporary folder) and VESPERLY_TEST_MIC_SINK
// (the sink feeding the default microphone: `paplay --device=$VESPERLY_TEST_MIC_SINK file.wav`).
// Everything started is stopped at the end, also on SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "TestDesktop.h"

namespace {

std::atomic<bool> interrupted{false};

int usage() {
    std::cerr << "usage: vesperly_test_desktop_run [--no-audio] [--no-xtest] "
                 "[--microphone NAME:RATE:CHANNELS]... -- PROGRAM [ARG...]\n";
    return 2;
}

bool parseMicrophone(const std::string& text, vesperly::testsupport::VirtualMicrophone& microphone) {
    const std::size_t first = text.find(':');
    const std::size_t second = text.find(':', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos || first == 0) return false;
    try {
        microphone.name = text.substr(0, first);
        microphone.rate = static_cast<unsigned>(std::stoul(text.substr(first + 1, second - first - 1)));
        microphone.channels = static_cast<unsigned>(std::stoul(text.substr(second + 1)));
    } catch (const std::exception&) {
        return false;
    }
    // The name goes into module arguments; keep it to a plain identifier.
    for (const char c : microphone.name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return microphone.rate >= 8000 && microphone.rate <= 192000 && microphone.channels >= 1 &&
           microphone.channels <= 8;
}

}  // namespace

int main(int argc, char** argv) {
    using vesperly::testsupport::ChildProcess;
    using vesperly::testsupport::TestDesktop;
    TestDesktop::Options options;
    std::vector<vesperly::testsupport::VirtualMicrophone> microphones;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--no-audio") {
            options.audio = false;
        } else if (arg == "--no-xtest") {
            options.xtest = false;
        } else if (arg == "--microphone" && i + 1 < argc) {
            vesperly::testsupport::VirtualMicrophone microphone;
            if (!parseMicrophone(argv[++i], microphone)) return usage();
            microphones.push_back(microphone);
        } else {
            return usage();
        }
    }
    if (i >= argc) return usage();
    if (!microphones.empty()) options.microphones = microphones;

    struct sigaction action {};
    action.sa_handler = [](int) { interrupted = true; };
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    try {
        TestDesktop desktop(options);
        ChildProcess::Options program;
        program.argv.assign(argv + i, argv + argc);
        program.environment = desktop.environment();
        program.environment.push_back("VESPERLY_TEST_DESKTOP=" + desktop.root().string());
        if (options.audio)
            program.environment.push_back("VESPERLY_TEST_MIC_SINK=" + options.microphones.front().sinkName());
        program.inheritOutput = true;
        ChildProcess child(program);
        while (!interrupted) {
            if (const std::optional<int> status = child.waitForExit(std::chrono::milliseconds(100))) return *status;
        }
        child.stop();
        return 130;
    } catch (const std::exception& error) {
        std::cerr << "vesperly_test_desktop_run: " << error.what() << '\n';
        return 1;
    }
}
