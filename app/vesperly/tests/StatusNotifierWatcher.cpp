/*
 * Puts a minimal tray watcher on a bus so that tray items have something to register with. Each
 * registration is brought into one form, bus name plus object path, then appended to the list and
 * announced by a signal. The destructor withdraws the name and the object.
 */
#include "StatusNotifierWatcher.h"

#include <QDBusMessage>

namespace vesperly::testing {

namespace {
const QString kService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kPath = QStringLiteral("/StatusNotifierWatcher");
}  // namespace

StatusNotifierWatcher::StatusNotifierWatcher(QDBusConnection bus) : bus_(std::move(bus)) {
    // The object is exported before the name is claimed, so a client that sees the name appear
    // finds the object in place.
    ok_ = bus_.isConnected() &&
          bus_.registerObject(kPath, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                               QDBusConnection::ExportAllSignals) &&
          bus_.registerService(kService);
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
    bus_.unregisterService(kService);
    bus_.unregisterObject(kPath);
}

// A caller ":1.7" sending "/Tray" is stored as ":1.7/Tray"; "org.example.App" becomes
// "org.example.App/StatusNotifierItem". Repeats are appended too, so the list's size counts
// registrations.
void StatusNotifierWatcher::RegisterStatusNotifierItem(const QString& service) {
    // An item names either its bus name (path /StatusNotifierItem) or a path on
    // the caller's connection.
    const QString item = service.startsWith(u'/') ? message().service() + service
                                                  : service + QStringLiteral("/StatusNotifierItem");
    items_ << item;
    emit StatusNotifierItemRegistered(item);
}

void StatusNotifierWatcher::RegisterStatusNotifierHost(const QString&) { emit StatusNotifierHostRegistered(); }

}  // namespace vesperly::testing
