/*
 * Runs xterm with a small shell command that copies the terminal's input into a file under the
 * desktop's root, and reads that file back on request. The constructor polls until both the window
 * and the file are there. The title also names the output file and the log, so it must be usable
 * as a file name and differ between terminals of one desktop.
 */
#include "TerminalWindow.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "KeyboardUser.h"

namespace vesperly::testsupport {

TerminalWindow::TerminalWindow(const TestDesktop& desktop, const std::string& title,
                               const std::vector<std::string>& arguments)
    : output_(desktop.root() / (title + ".received")) {
    ChildProcess::Options xterm;
    xterm.argv = {"xterm", "-T", title};
    // Extra arguments must come before -e, since xterm takes everything after it as the command to
    // run.
    xterm.argv.insert(xterm.argv.end(), arguments.begin(), arguments.end());
    // Raw mode: no line discipline between the terminal and the file.
    xterm.argv.insert(xterm.argv.end(), {"-e", "sh", "-c", "stty raw -echo; exec cat > \"$0\"", output_.string()});
    xterm.environment = desktop.environment();
    xterm.logFile = desktop.root() / "logs" / (title + ".log");
    process_ = ChildProcess(xterm);

    KeyboardUser look(desktop.display());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The window can be mapped before its shell has run. The file appears when the shell opens it
    // for cat, after stty, so its existence shows that raw mode has been set.
    while ((windowId_ = look.windowTitled(title)) == 0 || !std::filesystem::exists(output_)) {
        if (!process_.running()) throw std::runtime_error("xterm exited; see " + xterm.logFile.string());
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("xterm did not come on screen");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string TerminalWindow::received() const {
    std::ifstream in(output_, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace vesperly::testsupport
