// The sway IPC exchange against a local peer that answers as told: the request
// it reads, and how each kind of answer (or none) is reported. The rules
// themselves meet the real sway in the Wayland end-to-end test.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <QTemporaryDir>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/SwayWindowRules.h"

namespace vesperly {
namespace {

using ::testing::HasSubstr;

// Builds one message: 6 bytes of magic, 4 of length, 4 of type, then the payload. The length
// counts the payload alone, so "[]" has length 2 and makes 16 bytes. Both numbers go out in the
// machine's own byte order, as the i3 protocol has it.
QByteArray frame(const QByteArray& magic, std::uint32_t type, const QByteArray& payload) {
    QByteArray bytes = magic;
    const auto length = static_cast<std::uint32_t>(payload.size());
    bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    bytes.append(reinterpret_cast<const char*>(&type), sizeof type);
    return bytes + payload;
}

/// Listens at `path`, takes one request and answers `answer` (nothing when
/// empty); keeps what it read.
class Peer {
public:
    Peer(const QString& path, QByteArray answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray native = path.toLocal8Bit();
        std::memcpy(address.sun_path, native.constData(), static_cast<std::size_t>(native.size()));
        bound_ = ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 1) == 0;
        // The socket is listening before the thread starts, so a client may connect before
        // accept() is reached; its connection waits in the queue. Without a listening socket there
        // is no thread to join.
        if (bound_) thread_ = std::thread([this] { serve(); });
    }
    ~Peer() {
        // Joined before the listener is closed, as the thread uses it. The join waits for serve(),
        // which waits in accept(), so a bound peer needs a client to connect once.
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    bool bound() const { return bound_; }
    /// What the peer read, once the exchange is over (after run() returned).
    QByteArray request() {
        // The thread fills request_ without a lock; joining it first is what makes reading it here
        // correct. The destructor then finds nothing left to join.
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    void serve() {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[4096];
        // The header (14 bytes) says how much follows.
        while (request_.size() < 14 || request_.size() < 14 + qsizetype(lengthOf(request_))) {
            // A stream may deliver the request in pieces, so the loop reads on until header and
            // payload are complete. If the client closes early, the shorter request is kept and
            // the comparison in the test shows it.
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            request_.append(buffer, n);
        }
        // With an empty answer the connection is closed without a byte, which is the "no answer"
        // case. The odd cast discards the result of write(), which the library may mark as not to
        // be ignored.
        if (!answer_.isEmpty()) (void)!::write(client, answer_.constData(), static_cast<std::size_t>(answer_.size()));
        ::close(client);
    }
    static std::uint32_t lengthOf(const QByteArray& bytes) {
        std::uint32_t length = 0;
        // The length sits behind the 6 bytes of magic, so `bytes` must hold at least 10. The loop
        // in serve() makes sure by checking for the 14 bytes of the header first.
        std::memcpy(&length, bytes.constData() + 6, sizeof length);
        return length;
    }

    QByteArray answer_;
    int listener_ = -1;
    bool bound_ = false;
    QByteArray request_;
    std::thread thread_;
};

TEST(SwayWindowRulesTest, EachAnswerIsReportedForWhatItIs) {
    struct Case {
        const char* what;
        QByteArray answer;
        bool ok;
        std::string error;
    };
    // The absurd length overwrites bytes 6 to 9, which read as 2147483647 on a little-endian
    // machine. The cut answer keeps 20 of 33 bytes: the header promises 19 bytes of payload and 6
    // follow.
    const Case cases[] = {
        {"success", frame("i3-ipc", 0, R"([{"success": true}, {"success": true}])"), true, ""},
        {"a refused command", frame("i3-ipc", 0, R"([{"success": true}, {"success": false, "error": "Unknown/invalid command"}])"),
         false, "Unknown/invalid command"},
        {"another protocol", frame("HTTP/1", 0, "[]"), false, "does not answer as sway does"},
        {"an answer of another type", frame("i3-ipc", 4, "[]"), false, "does not answer as sway does"},
        {"an absurd length", frame("i3-ipc", 0, {}).replace(6, 4, "\xff\xff\xff\x7f"), false, "does not answer as sway does"},
        {"not JSON", frame("i3-ipc", 0, "yes"), false, "unreadable"},
        {"a cut answer", frame("i3-ipc", 0, R"([{"success": true}])").left(20), false, "a cut answer"},
        {"no answer at all", {}, false, "no answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, because bind() fails on a path that already exists.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sway-ipc.sock"));
        Peer peer(path, c.answer);
        ASSERT_TRUE(peer.bound());
        const SwayWindowRules::Reply reply = SwayWindowRules::run(path, "no_focus [title=\"x\"]; border none");
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_THAT(reply.error.toStdString(), HasSubstr(c.error));
        // Compared in the failing cases too: the request has to go out whole, whatever the answer
        // is.
        EXPECT_EQ(peer.request(), frame("i3-ipc", 0, "no_focus [title=\"x\"]; border none"));
    }
}

TEST(SwayWindowRulesTest, NoCompositorListeningIsAnError) {
    QTemporaryDir dir;
    const SwayWindowRules::Reply reply = SwayWindowRules::run(dir.filePath(QStringLiteral("absent.sock")), "border none");
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.error.toStdString(), HasSubstr("cannot connect"));
    // An empty path has to give an error as well.
    EXPECT_FALSE(SwayWindowRules::run(QString(), "border none").ok);
}

}  // namespace
}  // namespace vesperly
