/*
 * Holds a separate Wayland connection, binds the globals offered on it and feeds its events from
 * Qt's event loop. open() connects, and two round trips let onGlobal() fill in the seat and
 * manager pointers before the caller gets the object. Later events come through the socket
 * notifier to dispatchIncoming(). A loss noticed by any of these paths ends in markDead(), which
 * sets dead_ for good, stops the notifier and runs the loss handlers.
 */
#include "platform/WaylandConnection.h"

#include <wayland-client.h>

#include <cerrno>
#include <cstring>

#include "core/Log.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace vesperly {

namespace {

// libwayland keeps the pointer to this table instead of a copy, so it has to outlive every
// registry that uses it.
const wl_registry_listener kRegistryListener = {&WaylandConnection::onGlobal, &WaylandConnection::onGlobalRemove};

}  // namespace

std::shared_ptr<WaylandConnection> WaylandConnection::open() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        Log::error(QStringLiteral("Wayland: cannot connect to the compositor (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return nullptr;
    }
    std::shared_ptr<WaylandConnection> connection(new WaylandConnection(display));
    // One round for the globals, one for what binding them sent back.
    connection->roundtrip();
    // A failure in either round still returns an object, with alive() false.
    connection->roundtrip();
    return connection;
}

WaylandConnection::WaylandConnection(wl_display* display) : display_(display) {
    registry_ = wl_display_get_registry(display_);
    // The callbacks get `this` back as `data`, so the object must stay at its address while the
    // registry exists.
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    notifier_ = std::make_unique<QSocketNotifier>(wl_display_get_fd(display_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { dispatchIncoming(); });
}

WaylandConnection::~WaylandConnection() {
    // The notifier goes first so that it no longer watches the socket when it closes. The bound
    // objects follow, before the disconnect frees the display they belong to.
    notifier_.reset();
    if (dataControl_) zwlr_data_control_manager_v1_destroy(dataControl_);
    if (virtualKeyboards_) zwp_virtual_keyboard_manager_v1_destroy(virtualKeyboards_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
}

void WaylandConnection::onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
                                 uint32_t version) {
    auto* self = static_cast<WaylandConnection*>(data);
    const std::string_view which(interface);
    // The first announcement of each interface wins; a second seat is ignored. Binding at version
    // 1 limits the objects to the requests and events of that version.
    if (which == wl_seat_interface.name && !self->seat_) {
        self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (which == zwp_virtual_keyboard_manager_v1_interface.name && !self->virtualKeyboards_) {
        self->virtualKeyboards_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (which == zwlr_data_control_manager_v1_interface.name && !self->dataControl_) {
        self->dataControl_ = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
    (void)version;
}

void WaylandConnection::onGlobalRemove(void*, wl_registry*, uint32_t) {
    // A seat that goes away leaves our objects inert; the compositor reports
    // errors on their use, which end the connection as any other loss.
}

bool WaylandConnection::alive() {
    // Also catches errors recorded during calls made elsewhere on display(). The check can
    // therefore run the loss handlers itself.
    if (!dead_ && wl_display_get_error(display_) != 0) markDead(QStringLiteral("the compositor ended the connection"));
    return !dead_;
}

bool WaylandConnection::flush() {
    if (!alive()) return false;
    // EAGAIN means that the socket is full: the rest stays in libwayland's buffer and the
    // connection still counts as alive.
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        markDead(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

bool WaylandConnection::roundtrip() {
    if (!alive()) return false;
    if (wl_display_roundtrip(display_) < 0) {
        markDead(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

void WaylandConnection::dispatchIncoming() {
    if (dead_) return;
    if (wl_display_dispatch(display_) < 0) {
        markDead(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    flush();
}

void WaylandConnection::markDead(const QString& why) {
    if (dead_) return;
    // Set before the handlers run, so a handler that calls alive() or flush() gets false without
    // coming back here, and one that adds another handler has it run at once.
    dead_ = true;
    // A closed socket stays readable and would keep waking the event loop.
    if (notifier_) notifier_->setEnabled(false);
    const int protocolError = wl_display_get_error(display_);
    Log::error(QStringLiteral("Wayland: the connection to the compositor is lost (%1%2)")
                   .arg(why, protocolError == EPROTO ? QStringLiteral(", protocol error") : QString()));
    const auto handlers = std::move(lossHandlers_);
    for (const auto& handler : handlers) handler();
}

void WaylandConnection::addLossHandler(std::function<void()> handler) {
    if (dead_) handler();
    else lossHandlers_.push_back(std::move(handler));
}

}  // namespace vesperly
