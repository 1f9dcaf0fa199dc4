#pragma once

namespace vesperly {

/// The application's entry among the programs started at login.
///
/// Thread-safety: called on the GUI thread only.
class LoginItemInterface {
public:
    virtual ~LoginItemInterface() = default;

    /// True exactly when the application is started at login.
    virtual bool isEnabled() = 0;

    /// Registers or unregisters the login entry. Failures are logged by the
    /// implementation and not reported; callers re-read isEnabled().
    virtual void setEnabled(bool enabled) = 0;
};

}  // namespace vesperly
