/*
 * Sends commands to sway over its Unix socket and turns the JSON answer into a Reply. run() makes
 * one connection per call, writes a framed message, then reads a header and the payload whose
 * length the header gives; transfer() does the waiting for all three steps against one shared
 * deadline. keepOverlayOutOfFocus() builds the rules, with exactly() making the title a literal
 * pattern, and passes them to run(). Failures on the way travel through errno until errnoText()
 * puts them into the Reply.
 */
#include "platform/SwayWindowRules.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/Log.h"

namespace vesperly::SwayWindowRules {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kRunCommand = 0;
// Magic, payload length and message type: 6 + 2 * 4 = 14 bytes.
constexpr std::size_t kHeaderSize = sizeof kMagic + 2 * sizeof(std::uint32_t);
/// Far above any answer to a few commands; a longer one is not sway.
constexpr std::uint32_t kLongestReply = 1 << 20;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Reads errno as it stands, so it has to be called before another system call can overwrite it.
QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

/// Moves `size` bytes through `fd` in direction `out`, waiting at most until `deadline`.
bool transfer(int fd, char* data, std::size_t size, bool out, std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Less than a whole millisecond left counts as expired. This also keeps a negative timeout
        // from reaching poll(), which would wait without limit.
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd ready{fd, static_cast<short>(out ? POLLOUT : POLLIN), 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left));
        // A signal cut the wait short; the next round computes the remaining time anew, so
        // interruptions do not extend the deadline.
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) {
            if (polled == 0) errno = ETIMEDOUT;
            return false;
        }
        // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error; otherwise SIGPIPE could end
        // the whole process. Either call may move only part of the data, hence the loop.
        const ssize_t n = out ? ::send(fd, data + done, size - done, MSG_NOSIGNAL) : ::recv(fd, data + done, size - done, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // A zero from recv() means the peer closed the connection, which leaves errno
            // untouched; it is set here so that the caller's message has a cause.
            if (n == 0) errno = ECONNRESET;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

/// The sway criteria value matching `text` exactly: a regular expression
/// with the metacharacters escaped (spaces stay, the criteria are quoted).
QString exactly(const QString& text) {
    QString pattern = QStringLiteral("^");
    for (const QChar c : text) {
        // For example, "Note (1)" becomes "^Note \(1\)$".
        if (QStringView(u".^$|?*+()[]{}\\\"").contains(c)) pattern += u'\\';
        pattern += c;
    }
    return pattern + u'$';
}

}  // namespace

Reply run(const QString& socketPath, const QByteArray& commands, std::chrono::milliseconds timeout) {
    const QByteArray path = socketPath.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave one byte free for the terminating zero, which the zeroed address already
    // holds. A longer path is refused, not truncated.
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return {false, QStringLiteral("no usable socket path \"%1\"").arg(socketPath)};
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    // Non-blocking, so that waiting happens in poll(), where the deadline applies, and not in
    // send() or recv().
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) return {false, errnoText()};
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {false, QStringLiteral("cannot connect to %1: %2").arg(socketPath, errnoText())};

    // One deadline covers sending, header and payload together: if sending takes 500 ms of 2000,
    // 1500 ms remain for the answer.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    QByteArray message(kMagic, sizeof kMagic);
    // The length counts the payload alone and is written in the machine's own byte order, as i3's
    // protocol has it. Commands of 20 bytes give a message of 34.
    const auto length = static_cast<std::uint32_t>(commands.size());
    message.append(reinterpret_cast<const char*>(&length), sizeof length);
    message.append(reinterpret_cast<const char*>(&kRunCommand), sizeof kRunCommand);
    message.append(commands);
    if (!transfer(socket.fd(), message.data(), static_cast<std::size_t>(message.size()), true, deadline))
        return {false, QStringLiteral("sending to %1: %2").arg(socketPath, errnoText())};

    char header[kHeaderSize];
    if (!transfer(socket.fd(), header, sizeof header, false, deadline))
        return {false, QStringLiteral("no answer from %1: %2").arg(socketPath, errnoText())};
    std::uint32_t replyLength = 0, replyType = 0;
    std::memcpy(&replyLength, header + sizeof kMagic, sizeof replyLength);
    std::memcpy(&replyType, header + sizeof kMagic + sizeof replyLength, sizeof replyType);
    // Checked before the payload is allocated, since the length comes from the other side.
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || replyType != kRunCommand || replyLength > kLongestReply)
        return {false, QStringLiteral("%1 does not answer as sway does").arg(socketPath)};
    QByteArray payload(static_cast<qsizetype>(replyLength), '\0');
    if (!transfer(socket.fd(), payload.data(), replyLength, false, deadline))
        return {false, QStringLiteral("a cut answer from %1: %2").arg(socketPath, errnoText())};

    // One object per command: {"success": true} or {"success": false, "error": "..."}.
    const QJsonDocument answer = QJsonDocument::fromJson(payload);
    if (!answer.isArray() || answer.array().isEmpty())
        return {false, QStringLiteral("%1 answered something unreadable").arg(socketPath)};
    // The first failure decides the reply; commands that succeeded before it are not undone. A
    // missing or non-boolean "success" counts as failure.
    for (const QJsonValue result : answer.array()) {
        const QJsonObject object = result.toObject();
        if (!object.value(QStringLiteral("success")).toBool()) {
            const QString error = object.value(QStringLiteral("error")).toString();
            return {false, error.isEmpty() ? QStringLiteral("a command failed") : error};
        }
    }
    return {true, {}};
}

bool keepOverlayOutOfFocus(const QString& title) {
    const QString socketPath = qEnvironmentVariable("SWAYSOCK");
    if (socketPath.isEmpty()) return false;
    // Both values go in through one arg() call, so a "%1" inside the title is not taken for a
    // placeholder.
    const QString criteria =
        QStringLiteral("[pid=%1 title=\"%2\"]").arg(QString::number(::getpid()), exactly(title));
    // Quoted: a comma would end the for_window command at the first rule.
    const QString commands =
        QStringLiteral("no_focus %1; for_window %1 \"floating enable, sticky enable, border none\"").arg(criteria);
    const Reply reply = run(socketPath, commands.toUtf8());
    if (!reply.ok) Log::error(QStringLiteral("Recording panel: sway refused the window rules: ") + reply.error);
    return reply.ok;
}

}  // namespace vesperly::SwayWindowRules
