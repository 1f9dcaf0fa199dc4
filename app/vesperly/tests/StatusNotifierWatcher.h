#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QStringList>

namespace vesperly::testing {

/// A stand-in for the desktop's tray host on a private session bus: answers
/// that a host is registered and records every item that registers.
class StatusNotifierWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    /// Claims the watcher's name on `bus`; ok() says whether that worked.
    explicit StatusNotifierWatcher(QDBusConnection bus);
    ~StatusNotifierWatcher() override;

    bool ok() const noexcept { return ok_; }
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    /// "<bus name><object path>" of every registered item, in order.
    QStringList items() const { return items_; }

public slots:
    void RegisterStatusNotifierItem(const QString& service);
    void RegisterStatusNotifierHost(const QString& service);

signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    QDBusConnection bus_;
    bool ok_ = false;
    QStringList items_;
};

}  // namespace vesperly::testing
