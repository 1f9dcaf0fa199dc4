#pragma once

#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace vesperly::testsupport {

/// Watches the test display the way the server orders things: who takes the
/// CLIPBOARD and PRIMARY selections (XFIXES) and which keys go down (XInput 2
/// raw events, which every client sees whoever has the focus or a grab). The
/// entries come in the server's order: "CLIPBOARD owner", "PRIMARY owner",
/// "key down <X key code>".
///
/// Thread-safety: one thread at a time.
class InputObserver {
public:
    /// Throws std::runtime_error when the display or an extension is missing.
    explicit InputObserver(const std::string& display);
    ~InputObserver();

    InputObserver(const InputObserver&) = delete;
    InputObserver& operator=(const InputObserver&) = delete;

    /// Everything seen so far (reads what the server has sent).
    const std::vector<std::string>& events();
    void clear();

private:
    Display* display_ = nullptr;
    int fixesEventBase_ = 0;
    int inputOpcode_ = 0;
    unsigned long clipboard_ = 0;
    std::vector<std::string> events_;
};

}  // namespace vesperly::testsupport
