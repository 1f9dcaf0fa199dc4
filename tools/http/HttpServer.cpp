/*
 * Serves HTTP over plain sockets, one request per connection. The accepting thread admits a client
 * if a slot is free and starts a thread for it, which reads the head and body under one deadline,
 * calls the handler and sends the answer through an HttpResponder. The list of connections is
 * shared by the accepting thread and stop(), under a mutex. A connection's thread shuts its socket
 * down and marks itself finished but does not close the descriptor; that happens after the thread
 * is joined, either when a later client arrives or in stop().
 */
#include "HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace vesperly::http {

namespace {

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

std::system_error lastSystemError(const char* what) { return {errno, std::generic_category(), what}; }

using Clock = std::chrono::steady_clock;

/// Milliseconds until `deadline`, at least 0, for poll().
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cap keeps the value within an int. A wait can therefore end before the deadline, which
    // is why receiveBefore() looks at the clock again after a timeout.
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

/// Receives what is there before `deadline`: the byte count, 0 at the end of
/// the stream, -1 on an error or when the deadline passed first.
ssize_t receiveBefore(int fd, char* buffer, std::size_t size, Clock::time_point deadline) {
    while (true) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            if (ready == 0 && Clock::now() < deadline) continue;
            return -1;
        }
        // poll() can report data that is gone by the time of the read; without MSG_DONTWAIT the
        // call could then block past the deadline. EAGAIN leads back to poll().
        const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n;
    }
}

/// Reads until the blank line that ends the head, all of it before
/// `deadline`; whatever follows it stays in `rest`.
std::optional<std::string> readHead(int fd, std::string& rest, Clock::time_point deadline) {
    std::string buffer;
    char chunk[4096];
    while (true) {
        if (auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
            // Bytes of the body may arrive together with the head. They have left the socket
            // already, so they are handed back for serve() to put at the front of the body.
            rest = buffer.substr(end + 4);
            buffer.resize(end);
            return buffer;
        }
        // Checked after the search, so a head completed by the latest chunk is still accepted; the
        // buffer exceeds the limit by at most one chunk.
        if (buffer.size() > kMaxHeadBytes) return std::nullopt;
        const ssize_t n = receiveBefore(fd, chunk, sizeof chunk, deadline);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// ---- HttpResponder ----

HttpResponder::HttpResponder(int fd, bool headOnly, std::stop_token stop, const HttpServerOptions& options)
    : fd_(fd),
      headOnly_(headOnly),
      stop_(std::move(stop)),
      sendTimeout_(options.sendTimeout),
      minimumSendRate_(options.minimumSendRate),
      start_(Clock::now()) {}

bool HttpResponder::sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
        // A client that stops reading fails after sendTimeout; one that reads
        // too slowly on average after that grace, so no client keeps a
        // connection (and its slot) for as long as it likes.
        const auto now = Clock::now();
        // Both the clock and sent_ cover the responder's whole life, not one call. With the
        // default options, 40 seconds after the start late is 10, so at least 163840 bytes must
        // have been sent by then.
        const double late = std::chrono::duration<double>(now - start_ - sendTimeout_).count();
        if (late > 0 && static_cast<double>(sent_) < late * static_cast<double>(minimumSendRate_)) return false;
        pollfd waiting{fd_, POLLOUT, 0};
        const int ready = ::poll(&waiting, 1, millisecondsUntil(now + sendTimeout_));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // by default end the whole process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        sent_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

void HttpResponder::respond(int status, std::string_view body, std::string_view contentType,
                            const std::vector<HttpHeader>& headers) {
    std::vector<HttpHeader> all = headers;
    all.push_back({"Content-Type", std::string(contentType)});
    begin(status, all, body.size());
    write(body);
    end();
}

void HttpResponder::begin(int status, const std::vector<HttpHeader>& headers,
                          std::optional<std::uint64_t> contentLength) {
    // A second status line would corrupt the stream, so later calls do nothing. The flag is set
    // before sending, so a response whose head failed also counts as started.
    if (started_) return;
    started_ = true;
    status_ = status;
    // Without a length the client can find the end of the body through the chunk framing. A HEAD
    // response has no body to frame.
    chunked_ = !contentLength && !headOnly_;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\r\n";
    for (const HttpHeader& h : headers) head += h.name + ": " + h.value + "\r\n";
    if (contentLength) head += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    if (!sendAll(head)) aborted_ = true;
}

bool HttpResponder::write(std::string_view bytes) {
    if (!started_ || ended_ || aborted_) return false;
    // Handlers need no special case for HEAD: their writes succeed and send nothing. Empty input
    // must stop here as well, because a chunk of size zero would end a chunked body early.
    if (headOnly_ || bytes.empty()) return true;
    if (chunked_) {
        // A 64-bit size needs at most 16 hexadecimal digits. 26 bytes are announced as "1a".
        char size[20];
        auto [end, ec] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
        const std::string prefix = std::string(size, end) + "\r\n";
        if (!sendAll(prefix) || !sendAll(bytes) || !sendAll("\r\n")) aborted_ = true;
    } else if (!sendAll(bytes)) {
        aborted_ = true;
    }
    return !aborted_;
}

void HttpResponder::end() {
    // After an abort the closing chunk must not be sent, or the client would take a truncated body
    // for a complete one.
    if (!started_ || ended_ || aborted_) return;
    ended_ = true;
    if (chunked_) sendAll("0\r\n\r\n");
}

void HttpResponder::abort() {
    // Later writes and end() now send nothing. The socket is shut down but not closed, because the
    // descriptor belongs to the Connection and its number could be reused while this thread still
    // holds it.
    aborted_ = true;
    ::shutdown(fd_, SHUT_RDWR);
}

// ---- HttpServer ----

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric host and port only, so the constructor does not wait for a name lookup.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options_.port);
    if (const int rc = ::getaddrinfo(options_.address.c_str(), port.c_str(), &hints, &found); rc != 0) {
        throw std::system_error(EINVAL, std::generic_category(),
                                "invalid listen address '" + options_.address + "': " + ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

    listenFd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (listenFd_ < 0) throw lastSystemError("socket");
    const int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listenFd_, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listenFd_, 128) != 0) {
        // The error is captured first because close() may overwrite errno. The destructor does not
        // run when a constructor throws, so the socket is closed by hand.
        const auto error = lastSystemError("bind/listen");
        ::close(listenFd_);
        throw error;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
    // With port 0 the system picks the port during bind(), so the real one is read back from the
    // socket, in network byte order.
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    // A byte written to this pipe wakes the accepting thread, which otherwise waits in poll()
    // without a timeout.
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const auto error = lastSystemError("pipe2");
        ::close(listenFd_);
        throw error;
    }
    // Started last, since the loop uses the listening socket and the pipe at once.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
    stop();
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

std::string HttpServer::baseURL() const {
    const bool ipv6 = options_.address.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + options_.address + "]" : options_.address) + ":" + std::to_string(port_);
}

void HttpServer::stop() {
    if (stopped_.exchange(true)) return;
    const char wake = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFds_[1], &wake, 1);
    // Once this thread has ended, no connection can be added, so the list taken below is complete.
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;

    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    // All connections are told to stop before the first join, so they wind down side by side. The
    // shutdown wakes threads that are waiting on their socket; a handler busy elsewhere has to
    // watch its stop token.
    for (auto& connection : connections) {
        connection->thread.request_stop();
        ::shutdown(connection->fd, SHUT_RDWR);
    }
    for (auto& connection : connections) {
        if (connection->thread.joinable()) connection->thread.join();
        ::close(connection->fd);
    }
}

void HttpServer::reapFinished() {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        // The flag is set at the very end of serve(), so the join is short. It has to come before
        // the erase, because the thread refers to this Connection.
        if ((*it)->finished.load()) {
            (*it)->thread.join();
            ::close((*it)->fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void HttpServer::acceptLoop() {
    while (true) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The byte is left in the pipe: a single wake-up ends the loop for good. It is checked
        // first, so a client arriving during shutdown is not accepted.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Frees finished slots before the limit is checked. It must run before the lock below,
        // since it takes the same mutex, which is not recursive.
        reapFinished();

        std::lock_guard lock(mutex_);
        if (connections_.size() >= options_.maxConnections) {
            // One attempt that cannot block: the accepting thread must not wait on this client.
            static constexpr std::string_view kBusy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Length: 21\r\nConnection: close\r\n\r\nToo many connections\n";
            [[maybe_unused]] const ssize_t sent = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection& ref = *connection;
        // The Connection lives on the heap, so the reference given to its thread stays valid when
        // the pointer moves into the list.
        connections_.push_back(std::move(connection));
        ref.thread = std::jthread([this, &ref](std::stop_token stop) { serve(ref, std::move(stop)); });
    }
}

void HttpServer::serve(Connection& connection, std::stop_token stop) {
    const int fd = connection.fd;
    HttpRequest request;
    std::string rest;
    // Setting the flag must be the last step: from then on the accepting thread may join this
    // thread, close the descriptor and destroy the Connection.
    auto finish = [&] {
        ::shutdown(fd, SHUT_RDWR);
        connection.finished.store(true);
    };

    // A client that closes, does not send its whole request within the
    // request timeout, or sends an oversized head is simply disconnected.
    const Clock::time_point deadline = Clock::now() + options_.requestTimeout;
    const std::optional<std::string> head = readHead(fd, rest, deadline);
    if (!head) {
        finish();
        return;
    }
    // Counts complete heads, before they are parsed; a client that disconnects earlier is not
    // counted.
    requestCount_.fetch_add(1);
    HttpResponder responder(fd, false, stop, options_);
    if (std::optional<HttpRequest> parsed = parseRequestHead(*head)) {
        request = std::move(*parsed);
    } else {
        responder.respond(400, "Bad request\n");
        finish();
        return;
    }
    if (request.header("Transfer-Encoding")) {
        responder.respond(501, "Chunked request bodies are not supported\n");
        finish();
        return;
    }
    if (auto length = request.header("Content-Length")) {
        std::size_t bytes = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), bytes);
        // The whole value must be digits that fit: "12a" stops early, while an empty value, "-1"
        // or an overflowing number sets an error.
        if (ec != std::errc() || end != length->data() + length->size()) {
            responder.respond(400, "Bad Content-Length\n");
            finish();
            return;
        }
        // Refused before the rest of the body is read, so the announced size cannot drive memory
        // use beyond the limit.
        if (bytes > kMaxBodyBytes) {
            responder.respond(413, "Request body too large\n");
            finish();
            return;
        }
        request.body = std::move(rest);
        char chunk[4096];
        while (request.body.size() < bytes) {
            const ssize_t n = receiveBefore(fd, chunk, sizeof chunk, deadline);
            if (n <= 0) {
                finish();
                return;
            }
            request.body.append(chunk, static_cast<std::size_t>(n));
        }
        // Drops what the client sent beyond the announced length; the connection carries no second
        // request.
        request.body.resize(bytes);
    }

    // A fresh responder, so time spent receiving the body does not count against the send rate.
    // The earlier one has sent nothing if this point is reached.
    HttpResponder handlerResponder(fd, request.method == "HEAD", stop, options_);
    try {
        handler_(request, handlerResponder);
        if (!handlerResponder.started()) handlerResponder.respond(500, "No response\n");
        // Completes a response the handler began but did not end; after respond() it does nothing.
        handlerResponder.end();
    } catch (...) {
        // A 500 is possible only while no status line is out. Later the connection is cut, so the
        // client can notice the broken body.
        if (!handlerResponder.started()) {
            handlerResponder.respond(500, "Internal server error\n");
        } else {
            handlerResponder.abort();
        }
    }
    finish();
}

}  // namespace vesperly::http
