// A stand-in for the desktop portal, for tests: owns org.freedesktop.portal.Desktop
// on the session bus it is given (DBUS_SESSION_BUS_ADDRESS) and answers the
// documented GlobalShortcuts and RemoteDesktop calls through Request objects,
// as a desktop would, with the user's answers set by the test.
//
// It plays the desktop and the user: bound shortcuts and restore tokens live
// as long as the process, so a second client start finds them. The test drives
// it through org.vesperly.StandInPortal on the same path:
//   SetResponse(s method, u code)  every later call of `method` ("BindShortcuts",
//                                  "Start", …) answers `code`; 99: a malformed answer
//   Hide(s interface)              the interface reads as absent
//   Press(s id) / Release(s id)    Activated / Deactivated to every session that
//                                  bound `id`
//   PressMalformed()               an Activated signal with the wrong arguments
//   CloseSessions()                Session::Closed for every session
//   Calls() -> as                  what was called, with what mattered
//   Keycodes() -> as               "code state" of each NotifyKeyboardKeycode
//   ShortcutSessions() -> as       the sessions holding shortcuts
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>
#include <QSet>
#include <QTimer>
#include <cstdio>

#include "platform/PortalShortcuts.h"

namespace {

using vesperly::PortalShortcut;

// Object path of the portal and root of the request and session paths built below it, which is why
// main registers it with SubPath.
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRemote = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
const QString kControl = QStringLiteral("org.vesperly.StandInPortal");
// A code that never goes out itself: request() turns it into a Response with the wrong arguments.
constexpr uint kMalformed = 99;

// What one RemoteDesktop session has gathered so far: CreateSession adds it blank, SelectDevices
// fills the first three fields, and Start sets the last.
struct RemoteSession {
    // Bit mask as the client asked for it; bit 1 must be set before key codes are accepted.
    uint types = 0;
    uint persist = 0;
    bool restored = false;
    bool started = false;
};

// Takes each message below kPath by hand instead of through exported slots. handleMessage picks a
// handler by interface; request-style methods go on to request(), which replies at once, applies
// the outcome to the maps and sets below and queues the Response signal. Control calls change that
// same state, so they must arrive before the portal call they are meant to affect.
class StandInPortal final : public QDBusVirtualObject {
public:
    explicit StandInPortal(QDBusConnection bus) : bus_(std::move(bus)) {}

    // Offers no introspection data, so callers have to know the methods and their argument types
    // beforehand.
    QString introspect(const QString&) const override { return {}; }

    // Returning true tells Qt the message is dealt with, so each branch has to send its own reply
    // or error.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        const QString interface = message.interface();
        const QString member = message.member();
        const QVariantList args = message.arguments();
        // Answers for the two portal interfaces only. The property name is not looked at: a Get on
        // either one yields 2, wrapped in a QDBusVariant because Get returns a variant.
        if (interface == QStringLiteral("org.freedesktop.DBus.Properties") && member == QStringLiteral("Get")) {
            const QString asked = args.value(0).toString();
            if ((asked != kShortcuts && asked != kRemote) || hidden_.contains(asked))
                return replyError(message, QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"));
            return reply(message, {QVariant::fromValue(QDBusVariant(2u))});
        }
        // Comes before the hidden check, so that no Hide call can cut the test off from its
        // controls.
        if (interface == kControl) return control(message);
        if (hidden_.contains(interface))
            return replyError(message, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
        if (interface == kShortcuts) return shortcuts(message);
        if (interface == kRemote) return remote(message);
        // The session is named by the object path the call was sent to, not by an argument. Bound
        // shortcuts and unused tokens are kept, so a later session still finds them.
        if (interface == kSession && member == QStringLiteral("Close")) {
            calls_ << QStringLiteral("Session.Close");
            remoteSessions_.remove(message.path());
            shortcutSessions_.remove(message.path());
            return reply(message, {});
        }
        return replyError(message, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
    }

private:
    // Returns true in every case, so that handlers can end with "return reply(...)" and pass the
    // result up through handleMessage.
    bool reply(const QDBusMessage& message, const QVariantList& arguments) {
        bus_.send(message.createReply(arguments));
        return true;
    }

    bool replyError(const QDBusMessage& message, const QString& name) {
        bus_.send(message.createErrorReply(name, QStringLiteral("not offered by this stand-in")));
        return true;
    }

    // Turns a unique bus name into a path element: ":1.42" loses its colon and becomes "1_42",
    // since neither colons nor dots are allowed in object paths.
    static QString mangled(const QString& sender) {
        QString name = sender.mid(1);
        return name.replace(u'.', u'_');
    }

    // Nested maps arrive still marshalled as a QDBusArgument, so a plain toMap() would not unpack
    // them.
    static QVariantMap optionsOf(const QVariant& value) {
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    }

    /// Answers a request-style call: the Request path now, its Response after.
    bool request(const QDBusMessage& message, const QString& method, const QVariantMap& options,
                 const std::function<QVariantMap(uint code)>& results) {
        // The path follows from the sender and its token, so a client can subscribe before it
        // calls: ":1.42" with token "t1" gives kPath + "/request/1_42/t1".
        const QString path = QStringLiteral("%1/request/%2/%3")
                                 .arg(kPath, mangled(message.service()), options.value("handle_token").toString());
        reply(message, {QVariant::fromValue(QDBusObjectPath(path))});
        // A method the test has set nothing for succeeds, with code 0.
        const uint code = responses_.value(method, 0);
        QDBusMessage response = QDBusMessage::createTargetedSignal(message.service(), path,
                                                                   QStringLiteral("org.freedesktop.portal.Request"),
                                                                   QStringLiteral("Response"));
        // results() is not run for a malformed answer, so that call creates no session, binding or
        // token. Otherwise it runs right here, with the code, and may change state.
        if (code == kMalformed) response << QStringLiteral("not a response");
        else response << code << results(code);
        // Waits for the next turn of the event loop, so the reply naming the Request path goes out
        // first. The message is captured by value because the local is gone by then.
        QTimer::singleShot(0, [this, response] { bus_.send(response); });
        return true;
    }

    // Same scheme as the request path, but from session_handle_token; one connection using a token
    // twice gets the same session path.
    QString sessionPath(const QDBusMessage& message, const QVariantMap& options) const {
        return QStringLiteral("%1/session/%2/%3")
            .arg(kPath, mangled(message.service()), options.value("session_handle_token").toString());
    }

    // Lists every binding the process holds, whichever session made it, in order of id because
    // bound_ is a QMap.
    QList<PortalShortcut> boundList() const {
        QList<PortalShortcut> list;
        for (auto it = bound_.cbegin(); it != bound_.cend(); ++it)
            list << PortalShortcut{it.key(), {{QStringLiteral("description"), QStringLiteral("Push to talk")},
                                              {QStringLiteral("trigger_description"), it.value()}}};
        return list;
    }

    bool shortcuts(const QDBusMessage& message) {
        const QString member = message.member();
        const QVariantList args = message.arguments();
        // Logged before the member is examined, so refused and unknown calls show up in Calls() as
        // well.
        calls_ << QStringLiteral("GlobalShortcuts.") + member;
        if (member == QStringLiteral("CreateSession")) {
            const QVariantMap options = optionsOf(args.value(0));
            const QString session = sessionPath(message, options);
            // The handle is returned with any code, but the session only counts as open, and
            // receives key signals, when the code is 0.
            return request(message, member, options, [this, session](uint code) {
                if (code == 0) shortcutSessions_.insert(session);
                return QVariantMap{{QStringLiteral("session_handle"), session}};
            });
        }
        // The code does not alter the list; only a malformed answer withholds it.
        if (member == QStringLiteral("ListShortcuts")) {
            return request(message, member, optionsOf(args.value(1)), [this](uint) {
                return QVariantMap{{QStringLiteral("shortcuts"), QVariant::fromValue(boundList())}};
            });
        }
        if (member == QStringLiteral("BindShortcuts")) {
            // The arguments are session, shortcuts, parent window and options, hence the indexes 1
            // and 3. The cast relies on the types main registers.
            const auto wanted = qdbus_cast<QList<PortalShortcut>>(args.value(1).value<QDBusArgument>());
            // Extends the entry added above, giving for example "GlobalShortcuts.BindShortcuts
            // talk=F9" for id "talk" with preferred trigger "F9".
            for (const PortalShortcut& shortcut : wanted)
                calls_.last() += QStringLiteral(" %1=%2").arg(
                    shortcut.id, shortcut.properties.value(QStringLiteral("preferred_trigger")).toString());
            return request(message, member, optionsOf(args.value(3)), [this, wanted](uint code) {
                // The user confirms the suggested key in the desktop's dialog,
                // which describes it as the key's name.
                if (code == 0)
                    for (const PortalShortcut& shortcut : wanted)
                        bound_[shortcut.id] = shortcut.properties.value(QStringLiteral("preferred_trigger")).toString();
                // Holds all bindings, not just the wanted ones. After a refusal it shows the
                // earlier ones unchanged; after success a repeated id has its new trigger.
                return QVariantMap{{QStringLiteral("shortcuts"), QVariant::fromValue(boundList())}};
            });
        }
        return replyError(message, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
    }

    bool remote(const QDBusMessage& message) {
        const QString member = message.member();
        const QVariantList args = message.arguments();
        // Handled ahead of the logging below, so key events are recorded in Keycodes() and do not
        // crowd Calls().
        if (member == QStringLiteral("NotifyKeyboardKeycode")) {
            const QString session = args.value(0).value<QDBusObjectPath>().path();
            // value() yields a blank RemoteSession for an unknown or closed path, which fails the
            // started test without adding an entry. With types 3 the mask gives 1 and passes; with
            // types 2 it gives 0 and is denied.
            if (!remoteSessions_.value(session).started || !(remoteSessions_.value(session).types & 1u))
                return replyError(message, QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
            // Argument 1 is the options map, so code and state are at 2 and 3; code 30 with state
            // 1 is stored as "30 1".
            keycodes_ << QStringLiteral("%1 %2").arg(args.value(2).toInt()).arg(args.value(3).toUInt());
            return reply(message, {});
        }
        calls_ << QStringLiteral("RemoteDesktop.") + member;
        if (member == QStringLiteral("CreateSession")) {
            const QVariantMap options = optionsOf(args.value(0));
            const QString session = sessionPath(message, options);
            return request(message, member, options, [this, session](uint code) {
                if (code == 0) remoteSessions_.insert(session, {});
                return QVariantMap{{QStringLiteral("session_handle"), QVariant::fromValue(QDBusObjectPath(session))}};
            });
        }
        if (member == QStringLiteral("SelectDevices")) {
            const QString session = args.value(0).value<QDBusObjectPath>().path();
            const QVariantMap options = optionsOf(args.value(1));
            // A reference into the map, so the assignments below are what Start later reads.
            RemoteSession& state = remoteSessions_[session];
            state.types = options.value(QStringLiteral("types")).toUInt();
            state.persist = options.value(QStringLiteral("persist_mode")).toUInt();
            const QString token = options.value(QStringLiteral("restore_token")).toString();
            // A token serves once.
            state.restored = !token.isEmpty() && tokens_.remove(token);
            // A first start might log "types=1 persist=2 restore=none". "invalid" means a token
            // was sent that was never issued here or has been used already.
            calls_.last() += QStringLiteral(" types=%1 persist=%2 restore=%3")
                                 .arg(state.types)
                                 .arg(state.persist)
                                 .arg(token.isEmpty() ? QStringLiteral("none")
                                                      : state.restored ? QStringLiteral("valid")
                                                                       : QStringLiteral("invalid"));
            // The choices above are stored whatever code is answered; the code only changes what
            // the client is told.
            return request(message, member, options, [](uint) { return QVariantMap(); });
        }
        if (member == QStringLiteral("Start")) {
            const QString session = args.value(0).value<QDBusObjectPath>().path();
            const bool restored = remoteSessions_.value(session).restored;
            calls_.last() += restored ? QStringLiteral(" restored") : QStringLiteral(" dialog");
            // A restored session asks nothing, so the user's answer is not needed.
            const QString method = restored ? QStringLiteral("Restore") : member;
            // Answers are looked up under "Restore" for a restored session, so a refusal set for
            // "Start" reaches only sessions that would show the dialog.
            return request(message, method, optionsOf(args.value(2)), [this, session](uint code) {
                RemoteSession& state = remoteSessions_[session];
                if (code != 0) return QVariantMap();
                state.started = true;
                // Grants the keyboard bit alone: a request for types 3 is answered with devices 1.
                QVariantMap results{{QStringLiteral("devices"), state.types & 1u}};
                // Each successful start with persist 2 issues a fresh token, even a restored one
                // whose old token was just used up, so a client must save the new value every
                // time.
                if (state.persist == 2) {
                    const QString token = QStringLiteral("token-%1").arg(++tokenCount_);
                    tokens_.insert(token);
                    results.insert(QStringLiteral("restore_token"), token);
                }
                return results;
            });
        }
        return replyError(message, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
    }

    // Sends one signal per open shortcut session, each naming its session in the first argument.
    // The timestamp is a fixed 1000, so it cannot be used to order or time events.
    void emitKey(const QString& name, const QString& id) {
        for (const QString& session : shortcutSessions_) {
            QDBusMessage signal = QDBusMessage::createSignal(kPath, kShortcuts, name);
            signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(1000) << QVariantMap();
            bus_.send(signal);
        }
    }

    // Commands that return no data drop through to the empty reply at the end, so when the test's
    // call returns, the change is made or the signals are already sent.
    bool control(const QDBusMessage& message) {
        const QString member = message.member();
        const QVariantList args = message.arguments();
        // Replaces any earlier answer and stays in force until changed; setting 0 brings back
        // success.
        if (member == QStringLiteral("SetResponse")) responses_[args.value(0).toString()] = args.value(1).toUInt();
        else if (member == QStringLiteral("Hide")) hidden_.insert(args.value(0).toString());
        else if (member == QStringLiteral("Press")) emitKey(QStringLiteral("Activated"), args.value(0).toString());
        else if (member == QStringLiteral("Release")) emitKey(QStringLiteral("Deactivated"), args.value(0).toString());
        else if (member == QStringLiteral("PressMalformed")) {
            // One string stands where a real Activated carries session path, id, timestamp and
            // options.
            QDBusMessage signal = QDBusMessage::createSignal(kPath, kShortcuts, QStringLiteral("Activated"));
            signal << QStringLiteral("push-to-talk");
            bus_.send(signal);
        } else if (member == QStringLiteral("CloseSessions")) {
            // Joins both kinds of session into one set. Each signal is sent from the session's own
            // path, which is how a client tells which one closed.
            for (const QString& session : shortcutSessions_ + QSet<QString>(remoteSessions_.keyBegin(), remoteSessions_.keyEnd()))
                bus_.send(QDBusMessage::createSignal(session, kSession, QStringLiteral("Closed")) << QVariantMap());
        } else if (member == QStringLiteral("Calls")) return reply(message, {calls_});
        else if (member == QStringLiteral("Keycodes")) return reply(message, {keycodes_});
        else if (member == QStringLiteral("ShortcutSessions")) return reply(message, {QStringList(shortcutSessions_.values())});
        else return replyError(message, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
        return reply(message, {});
    }

    QDBusConnection bus_;
    // Response code by method name, plus the "Restore" key used for restored starts.
    QMap<QString, uint> responses_;
    // Interface names are only ever added, so a hidden interface stays hidden for the life of the
    // process.
    QSet<QString> hidden_;
    // Handlers append details to the last entry, so an entry must be added before its arguments
    // are examined.
    QStringList calls_;
    QStringList keycodes_;
    // Trigger by shortcut id. It is not tied to a session and survives Session.Close.
    QMap<QString, QString> bound_;
    QSet<QString> shortcutSessions_;
    QMap<QString, RemoteSession> remoteSessions_;
    // Tokens issued and not yet used; SelectDevices removes one when it accepts it.
    QSet<QString> tokens_;
    int tokenCount_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Must come before any message is handled, since the shortcut lists are marshalled through
    // these types.
    vesperly::registerPortalShortcutTypes();
    QDBusConnection bus = QDBusConnection::sessionBus();
    StandInPortal portal(bus);
    // The object is registered before the name is taken, so a client that sees the name appear
    // finds something answering behind it. Taking the name fails if another process already owns
    // it.
    if (!bus.registerVirtualObject(kPath, &portal, QDBusConnection::SubPath) ||
        !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::fputs("stand-in portal: could not take the portal's name\n", stderr);
        return 1;
    }
    // The test reads this line to know the portal answers.
    std::puts("ready");
    // Output to a pipe is buffered in blocks, so without the flush "ready" would sit here while
    // the test waits.
    std::fflush(stdout);
    return QCoreApplication::exec();
}
