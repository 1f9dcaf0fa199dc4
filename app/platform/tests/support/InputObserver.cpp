/*
 * Opens its own X connection, subscribes on the root window to selection-owner changes and raw key
 * presses, and turns what arrives into short text entries. The constructor does all the
 * subscribing; events() later drains the connection's queue into the list, and clear() drains it
 * before emptying the list. Between those calls nothing is read, so events wait on the connection
 * in the order the server sent them.
 */
#include "InputObserver.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <stdexcept>

namespace vesperly::testsupport {

InputObserver::InputObserver(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) throw std::runtime_error("cannot open display " + display);
    int fixesError = 0, event = 0, error = 0;
    if (!XFixesQueryExtension(display_, &fixesEventBase_, &fixesError))
        throw std::runtime_error("the display has no XFIXES");
    if (!XQueryExtension(display_, "XInputExtension", &inputOpcode_, &event, &error))
        throw std::runtime_error("the display has no XInput");
    int major = 2, minor = 0;
    if (XIQueryVersion(display_, &major, &minor) != Success) throw std::runtime_error("the display has no XInput 2");

    const Window root = DefaultRootWindow(display_);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    XFixesSelectSelectionInput(display_, root, clipboard_, XFixesSetSelectionOwnerNotifyMask);
    XFixesSelectSelectionInput(display_, root, XA_PRIMARY, XFixesSetSelectionOwnerNotifyMask);
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XIEventMask events{XIAllMasterDevices, sizeof(mask), mask};
    XISelectEvents(display_, root, &events, 1);
    // A round trip: the server has handled the subscriptions before the constructor returns, so
    // whatever another client does afterwards is reported.
    XSync(display_, False);
}

InputObserver::~InputObserver() { XCloseDisplay(display_); }

const std::vector<std::string>& InputObserver::events() {
    // What the server sent before answering the sync is in the queue by now, so XPending() sees
    // it.
    XSync(display_, False);
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        // The server assigns extension event numbers at run time, so the type is the queried base
        // plus an offset.
        if (event.type == fixesEventBase_ + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            events_.push_back(notify.selection == clipboard_ ? "CLIPBOARD owner" : "PRIMARY owner");
            continue;
        }
        if (event.type == GenericEvent && event.xcookie.extension == inputOpcode_ &&
            XGetEventData(display_, &event.xcookie)) {
            if (event.xcookie.evtype == XI_RawKeyPress) {
                const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                events_.push_back("key down " + std::to_string(raw->detail));
            }
            XFreeEventData(display_, &event.xcookie);
        }
    }
    return events_;
}

void InputObserver::clear() {
    // Reading first throws away what was already sent; otherwise it would turn up in the next
    // events() call.
    events();
    events_.clear();
}

}  // namespace vesperly::testsupport
