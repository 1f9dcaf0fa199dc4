#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vesperly {

/// The answer to one request of the desktop portal (its Request::Response
/// signal, or the call's own failure).
struct PortalResponse {
    enum class Kind {
        success,    ///< response 0
        cancelled,  ///< response 1: the user dismissed the desktop's dialog
        ended,      ///< response 2 (or any other code): the portal refused
        failed,     ///< the call itself failed, or the answer was malformed
    };
    Kind kind = Kind::failed;
    QVariantMap results;
    /// The D-Bus error or what was wrong with the answer (Kind::failed).
    QString error;

    bool ok() const noexcept { return kind == Kind::success; }
    /// "cancelled in the desktop's dialog", "refused by the desktop",
    /// "failed: <error>"; for log lines.
    QString description() const;
};

/// An object path as portals send it: an object path, or a string holding one
/// (GlobalShortcuts' CreateSession answers with a string); empty otherwise.
QString portalObjectPath(const QVariant& value);

/// The desktop portal (org.freedesktop.portal.Desktop) on a session bus: its
/// interface versions, requests that answer through a Request object, and its
/// signals. Only messages whose sender is the portal's unique bus name (the one
/// that answered the version probe) are taken: another client of the bus
/// cannot speak for the desktop. Secrets in results (restore tokens) are never
/// logged here.
///
/// Thread-safety: GUI thread only (the connection's signals arrive there).
class DesktopPortal final : public QObject {
    Q_OBJECT
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
    /// How long the version probe at start may take (the portal may be
    /// started on demand by the bus).
    static constexpr std::chrono::milliseconds kProbeTimeout{5000};

    /// The portal on `bus`; null when the bus is not connected.
    static std::shared_ptr<DesktopPortal> on(const QDBusConnection& bus);
    /// The portal on this process's session bus; null without one.
    static std::shared_ptr<DesktopPortal> onSessionBus();

    explicit DesktopPortal(QDBusConnection bus);
    ~DesktopPortal() override;

    /// The `version` property of `interface`, asked synchronously (at most
    /// kProbeTimeout); nullopt when the portal or the interface is absent.
    /// The answer fixes the portal's unique name for later checks.
    std::optional<uint> interfaceVersion(const QString& interface);

    /// The portal's unique bus name once a probe was answered, else empty.
    const QString& owner() const noexcept { return owner_; }

    /// Calls `method` of `interface` with `arguments` followed by `options`
    /// (a `handle_token` added), and hands `done` the Response of the Request
    /// it returns (or the call's failure), once, on the GUI thread. The
    /// Response is listened for on the predicted request path before the call,
    /// so it cannot be missed. `done` is dropped with this object.
    void request(const QString& interface, const QString& method, QVariantList arguments, QVariantMap options,
                 std::function<void(const PortalResponse&)> done);

    /// Sends a call whose answer nobody waits for (keyboard events, Close);
    /// false when it could not be queued.
    bool send(const QString& interface, const QString& method, const QVariantList& arguments,
              const QString& path = kPath);

    /// Runs `handler` for each signal `name` of `interface` on any path, from
    /// the portal only; false when the bus refused the subscription.
    bool onSignal(const QString& interface, const QString& name, std::function<void(const QDBusMessage&)> handler);

    /// Calls `handler` when the portal leaves the bus.
    void onGone(std::function<void()> handler);

    /// A fresh token for handle_token / session_handle_token.
    QString newToken();

    /// Whether `message` was sent by the portal.
    bool isFromPortal(const QDBusMessage& message) const;

private slots:
    void dispatchSignal(const QDBusMessage& message);
    void ownerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    struct Subscription;
    using Done = std::shared_ptr<std::function<void(const PortalResponse&)>>;
    QString requestPath(const QString& token) const;
    void stopListening(const QString& path);
    void finishRequest(const QString& path, const PortalResponse& response);

    QDBusConnection bus_;
    QString owner_;
    unsigned tokens_ = 0;
    /// Requests waiting for their Response, by request path.
    std::map<QString, Done> requests_;
    std::vector<std::unique_ptr<Subscription>> subscriptions_;
    std::vector<std::function<void()>> goneHandlers_;
};

}  // namespace vesperly
