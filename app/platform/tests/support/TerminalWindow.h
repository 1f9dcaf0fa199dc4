#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestDesktop.h"

namespace vesperly::testsupport {

/// An xterm on the test display whose shell is `cat` in raw mode: every byte
/// the terminal sends its program (typed keys, pasted text, a ^V) lands in a
/// file, unchanged.
///
/// Thread-safety: one thread at a time.
class TerminalWindow {
public:
    /// Starts xterm titled `title` with extra arguments (e.g. -xrm resources)
    /// and waits until its window is mapped; throws std::runtime_error when it
    /// does not come up.
    TerminalWindow(const TestDesktop& desktop, const std::string& title, const std::vector<std::string>& arguments = {});

    unsigned long windowId() const noexcept { return windowId_; }
    /// The bytes the program received so far.
    std::string received() const;

private:
    std::filesystem::path output_;
    ChildProcess process_;
    unsigned long windowId_ = 0;
};

}  // namespace vesperly::testsupport
