#pragma once

#include <QSocketNotifier>
#include <QString>
#include <functional>
#include <memory>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_data_control_manager_v1;

namespace vesperly {

/// The application's own connection to the Wayland compositor, beside the one
/// Qt may hold: it reaches the compositor whatever platform plugin Qt runs on
/// (XWayland included), and binds the globals the devices use: the first seat,
/// the virtual-keyboard manager and the data-control manager, each when the
/// compositor offers it. Events are read when the socket has data, on the GUI
/// thread's event loop.
///
/// When the compositor goes away or ends the connection over a protocol error
/// (a refused virtual keyboard, say), the connection is dead from then on: the
/// log says why once, every device on it stops working, and the loss handlers
/// run.
///
/// Thread-safety: GUI thread only; libwayland's objects of this connection are
/// used from there alone.
class WaylandConnection {
public:
    /// Connects to $WAYLAND_DISPLAY (or wayland-0) and reads the globals; null
    /// when no compositor answers (logged).
    static std::shared_ptr<WaylandConnection> open();
    ~WaylandConnection();

    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    wl_display* display() const noexcept { return display_; }
    /// Null when the compositor has no seat.
    wl_seat* seat() const noexcept { return seat_; }
    zwp_virtual_keyboard_manager_v1* virtualKeyboardManager() const noexcept { return virtualKeyboards_; }
    zwlr_data_control_manager_v1* dataControlManager() const noexcept { return dataControl_; }

    /// False once the compositor is gone or has ended the connection.
    bool alive();

    /// Sends the requests made so far; false when the connection is dead.
    bool flush();
    /// Sends the requests made so far and waits until the compositor has
    /// handled them (events that arrive meanwhile are dispatched); false when
    /// the connection is dead.
    bool roundtrip();

    /// Runs `handler` once when the connection dies.
    void addLossHandler(std::function<void()> handler);

    static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
    static void onGlobalRemove(void* data, wl_registry* registry, uint32_t name);

private:
    explicit WaylandConnection(wl_display* display);
    void dispatchIncoming();
    void markDead(const QString& why);

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwp_virtual_keyboard_manager_v1* virtualKeyboards_ = nullptr;
    zwlr_data_control_manager_v1* dataControl_ = nullptr;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::vector<std::function<void()>> lossHandlers_;
    bool dead_ = false;
};

}  // namespace vesperly
