/*
 * Talks to the desktop portal over D-Bus and routes its answers and signals to callbacks. A
 * successful interfaceVersion() call has to come first: it stores the portal's unique name in
 * owner_, and dispatchSignal() drops every message from another sender. request() files its
 * callback in requests_ under an object path, and finishRequest() removes it and runs it when a
 * Response, a call error or the portal's exit arrives. Other signals fan out to the handlers in
 * subscriptions_.
 */
#include "platform/DesktopPortal.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <map>
#include <utility>

namespace vesperly {

namespace {

const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace

QString PortalResponse::description() const {
    switch (kind) {
        case Kind::success: return QStringLiteral("granted");
        case Kind::cancelled: return QStringLiteral("cancelled in the desktop's dialog");
        case Kind::ended: return QStringLiteral("refused by the desktop");
        // Leaves the switch for the shared return below, the one case that adds `error`.
        case Kind::failed: break;
    }
    return QStringLiteral("failed: ") + error;
}

QString portalObjectPath(const QVariant& value) {
    // The types are compared exactly, so nothing is converted on the way: a string "/a/b" is
    // taken, while "a/b" or a number gives an empty path.
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
    if (value.metaType() == QMetaType::fromType<QString>() && value.toString().startsWith(u'/')) return value.toString();
    return {};
}

struct DesktopPortal::Subscription {
    QString interface;
    QString name;
    std::function<void(const QDBusMessage&)> handler;
};

std::shared_ptr<DesktopPortal> DesktopPortal::on(const QDBusConnection& bus) {
    if (!bus.isConnected()) return nullptr;
    return std::make_shared<DesktopPortal>(bus);
}

std::shared_ptr<DesktopPortal> DesktopPortal::onSessionBus() { return on(QDBusConnection::sessionBus()); }

DesktopPortal::DesktopPortal(QDBusConnection bus) : bus_(std::move(bus)) {
    // Reports the service's arrival and its replacement as well as its exit; ownerChanged() picks
    // out the case that matters.
    auto* watcher = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &DesktopPortal::ownerChanged);
}

// Defined here because the header only declares Subscription, and destroying the unique_ptrs needs
// the complete type.
DesktopPortal::~DesktopPortal() = default;

std::optional<uint> DesktopPortal::interfaceVersion(const QString& interface) {
    QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, kPropertiesInterface, QStringLiteral("Get"));
    get << interface << QStringLiteral("version");
    // Blocks the calling thread until the reply or the timeout. A timeout arrives as an error
    // message, so the type check below covers it too.
    const QDBusMessage reply = bus_.call(get, QDBus::Block, static_cast<int>(kProbeTimeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
    const QVariant value = reply.arguments().front().value<QDBusVariant>().variant();
    if (value.typeId() != QMetaType::UInt) return std::nullopt;
    // The first good answer fixes the owner. Later probes must be answered by the same process,
    // and after ownerChanged() has put its marker here none can match.
    if (owner_.isEmpty()) owner_ = reply.service();
    else if (owner_ != reply.service()) return std::nullopt;
    return value.toUInt();
}

QString DesktopPortal::newToken() { return QStringLiteral("vesperly%1").arg(++tokens_); }

// Must give the very path the portal will build, or the early Response is missed. A bus name of
// ":1.42" and the token "vesperly3" end in "request/1_42/vesperly3", as a path element can hold
// neither colon nor dot.
QString DesktopPortal::requestPath(const QString& token) const {
    QString sender = bus_.baseService();
    if (sender.startsWith(u':')) sender.remove(0, 1);
    sender.replace(u'.', u'_');
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

bool DesktopPortal::isFromPortal(const QDBusMessage& message) const {
    return !owner_.isEmpty() && message.service() == owner_;
}

// Needs an owner_ from an earlier probe: without one the Response is ignored and only a failed
// call reaches `done`.
void DesktopPortal::request(const QString& interface, const QString& method, QVariantList arguments,
                            QVariantMap options, std::function<void(const PortalResponse&)> done) {
    const QString token = newToken();
    options.insert(QStringLiteral("handle_token"), token);
    arguments.append(options);

    // Each request waits on its own path; the Response may come before the
    // method's reply, so listening starts first.
    auto pending = std::make_shared<std::function<void(const PortalResponse&)>>(std::move(done));
    // Used a second time if the portal answers with another path; the shared pointer lets the same
    // callback move to that key.
    auto listen = [this, pending](const QString& path) {
        bus_.connect(kService, path, kRequestInterface, QStringLiteral("Response"), this,
                     SLOT(dispatchSignal(QDBusMessage)));
        requests_[path] = pending;
    };
    const QString predicted = requestPath(token);
    listen(predicted);

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, interface, method);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, predicted, pending, listen](QDBusPendingCallWatcher*) {
                watcher->deleteLater();
                const QDBusMessage reply = watcher->reply();
                if (reply.type() == QDBusMessage::ErrorMessage) {
                    // Does nothing if the callback has already run, because its entry in requests_
                    // is then gone.
                    finishRequest(predicted, {PortalResponse::Kind::failed, {}, reply.errorMessage().isEmpty()
                                                                                   ? reply.errorName()
                                                                                   : reply.errorMessage()});
                    return;
                }
                // A reply without arguments yields an empty path here, and the predicted one stays
                // in use.
                const QString handle = reply.arguments().value(0).value<QDBusObjectPath>().path();
                // Portals older than handle_token choose the path themselves.
                if (!handle.isEmpty() && handle != predicted && requests_.contains(predicted)) {
                    // Reached only while the request is still open. After a Response on the
                    // predicted path, listening again would leave an entry that gets no answer.
                    stopListening(predicted);
                    listen(handle);
                }
            });
}

void DesktopPortal::stopListening(const QString& path) {
    bus_.disconnect(kService, path, kRequestInterface, QStringLiteral("Response"), this,
                    SLOT(dispatchSignal(QDBusMessage)));
    requests_.erase(path);
}

void DesktopPortal::finishRequest(const QString& path, const PortalResponse& response) {
    const auto found = requests_.find(path);
    if (found == requests_.end()) return;
    // This copy keeps the callback alive while stopListening() erases the map entry. Erasing
    // before the call makes it run once at most and lets it start new requests.
    const auto done = found->second;
    stopListening(path);
    if (*done) (*done)(response);
}

bool DesktopPortal::send(const QString& interface, const QString& method, const QVariantList& arguments,
                         const QString& path) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, path, interface, method);
    call.setArguments(arguments);
    return bus_.send(call);
}

bool DesktopPortal::onSignal(const QString& interface, const QString& name,
                             std::function<void(const QDBusMessage&)> handler) {
    // The bus delivers each signal once to this object, however many handlers want it.
    bool subscribed = false;
    // A second handler for the same signal skips the connect and just joins the list, which
    // dispatchSignal() walks.
    for (const auto& subscription : subscriptions_)
        subscribed = subscribed || (subscription->interface == interface && subscription->name == name);
    if (!subscribed &&
        !bus_.connect(kService, QString(), interface, name, this, SLOT(dispatchSignal(QDBusMessage))))
        return false;
    // Added only after the bus accepted the subscription. Nothing removes a handler later, so what
    // it captures must last as long as this object.
    subscriptions_.push_back(std::make_unique<Subscription>(Subscription{interface, name, std::move(handler)}));
    return true;
}

void DesktopPortal::onGone(std::function<void()> handler) { goneHandlers_.push_back(std::move(handler)); }

void DesktopPortal::dispatchSignal(const QDBusMessage& message) {
    if (!isFromPortal(message)) return;
    if (message.interface() == kRequestInterface && message.member() == QStringLiteral("Response")) {
        const QVariantList arguments = message.arguments();
        PortalResponse response;
        // The size is tested first because the other conditions index the list. A malformed answer
        // keeps the default kind, failed, and still finishes the request, so its caller is not
        // left waiting.
        if (arguments.size() != 2 || arguments[0].typeId() != QMetaType::UInt ||
            !arguments[1].canConvert<QDBusArgument>() ||
            arguments[1].value<QDBusArgument>().currentSignature() != QStringLiteral("a{sv}")) {
            response.error = QStringLiteral("malformed answer (%1)").arg(message.signature());
        } else {
            const uint code = arguments[0].toUInt();
            // Code 0 is success and 1 is cancelled; 2, or an unknown 7, becomes ended.
            response.kind = code == 0   ? PortalResponse::Kind::success
                            : code == 1 ? PortalResponse::Kind::cancelled
                                        : PortalResponse::Kind::ended;
            response.results = qdbus_cast<QVariantMap>(arguments[1].value<QDBusArgument>());
        }
        finishRequest(message.path(), response);
        return;
    }
    // Handlers may subscribe while they run; iterate over what is there now.
    const std::size_t count = subscriptions_.size();
    for (std::size_t i = 0; i < count; ++i) {
        // The reference stays valid if a handler subscribes and the vector grows, since each
        // Subscription has its own heap allocation.
        const Subscription& subscription = *subscriptions_[i];
        if (subscription.interface == message.interface() && subscription.name == message.member())
            subscription.handler(message);
    }
}

void DesktopPortal::ownerChanged(const QString&, const QString& oldOwner, const QString&) {
    // Before the first probe there is no owner to lose, and a mere arrival has an empty old owner.
    if (owner_.isEmpty() || oldOwner != owner_) return;
    // Sessions and requests lived in the process that left; a portal that
    // comes back is a stranger to them.
    owner_ = QStringLiteral("(gone)");
    // The paths are copied because finishRequest() erases from requests_. A request that a
    // callback starts meanwhile is not in this list.
    std::vector<QString> paths;
    for (const auto& [path, done] : requests_) paths.push_back(path);
    for (const QString& path : paths)
        finishRequest(path, {PortalResponse::Kind::failed, {}, QStringLiteral("the desktop portal left the bus")});
    // A copy, so that a handler may call onGone() without disturbing the loop; these run after all
    // the requests listed above have failed.
    const auto handlers = goneHandlers_;
    for (const auto& handler : handlers) handler();
}

}  // namespace vesperly
