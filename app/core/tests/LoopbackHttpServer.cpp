/*
 * Answers HTTP requests on a loopback socket from one background thread. The constructor opens a
 * wake pipe and a listening socket, then starts serve(), which accepts one connection at a time
 * and closes it once answer() has read the request, recorded it and sent the handler's response.
 * Waits for a connection or for client data go through waitReadable(), which also watches the
 * pipe, so a single byte from the destructor ends them. The recorded requests are shared with the
 * test's threads under mutex_.
 */
#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vesperly::testing {

namespace {

// A status not listed still gives a well-formed status line, such as "204 Status".
std::string reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// One send may take only part of the bytes, so the loop drops what was sent and repeats.
// MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the test
// process; such an error ends the sending quietly.
void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    int wake[2];
    if (::pipe(wake) != 0) throw std::runtime_error("pipe failed");
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back after the bind.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    // Started last because serve() uses the listener and the pipe at once. The socket is already
    // listening, so a client may connect before the thread reaches accept.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // A stop request does not wake a thread blocked in poll; the byte does. The descriptors are
    // closed only after the join, since the thread uses them until then.
    thread_.request_stop();
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite_, &byte, 1);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

std::string LoopbackHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

bool LoopbackHttpServer::waitReadable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    while (true) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The wake byte is never read, so once written it makes every later call return false too.
        // It is checked first, so stopping wins over waiting data.
        if (ready < 0 || (fds[1].revents & POLLIN)) return false;
        // Errors and hang-ups count as readable as well; the recv or accept that follows reports
        // them.
        if (fds[0].revents) return true;
    }
}

void LoopbackHttpServer::serve(std::stop_token stop) {
    while (!stop.stop_requested() && waitReadable(listener_)) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        answer(connection);
        ::close(connection);
    }
}

void LoopbackHttpServer::answer(int connection) {
    std::string raw;
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
        if (!waitReadable(connection)) return;
        char buffer[4096];
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        raw.append(buffer, static_cast<std::size_t>(got));
        // Searches everything received so far, so a blank line split across two reads is still
        // found.
        headEnd = raw.find("\r\n\r\n");
    }
    Request request;
    request.raw = raw;
    const std::size_t methodEnd = raw.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving the method "GET" and the
    // two-character target "/a". With no space at all, methodEnd + 1 wraps to 0, this search fails
    // too, and both fields stay empty.
    const std::size_t targetEnd = raw.find(' ', methodEnd + 1);
    if (methodEnd != std::string::npos && targetEnd != std::string::npos) {
        request.method = raw.substr(0, methodEnd);
        request.target = raw.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    }
    {
        // Recorded before the handler runs, so a test can see a request whose answer hangs. The
        // lock is released first, which lets the handler itself call requests().
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }

    const Response response = handler_(request);
    if (response.hang) {
        // Held open, silent, until the server stops or the client gives up.
        while (waitReadable(connection)) {
            char buffer[256];
            // Further bytes are read and dropped; zero means that the client has closed its side.
            if (::recv(connection, buffer, sizeof buffer, 0) <= 0) return;
        }
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    head += "Content-Type: " + response.contentType + "\r\n";
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    sendAll(connection, head + response.body);
}

}  // namespace vesperly::testing
