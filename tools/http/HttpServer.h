#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "HttpRequest.h"

namespace vesperly::http {

/// What an HttpServer listens on and how long it waits for its clients.
struct HttpServerOptions {
    /// Numeric address to listen on; loopback unless asked otherwise.
    std::string address = "127.0.0.1";
    /// 0 picks a free port.
    std::uint16_t port = 0;
    /// Connections served at once; more get 503.
    std::size_t maxConnections = 64;
    /// How long a client may take to send its whole request (head and body).
    std::chrono::seconds requestTimeout{30};
    /// How long sending a response may make no progress (a client that stops
    /// reading), and the grace before minimumSendRate applies.
    std::chrono::seconds sendTimeout{30};
    /// Bytes per second a client must read on average once a response has run
    /// for sendTimeout; a slower one is cut off, so trickling readers cannot
    /// hold the connection slots.
    std::size_t minimumSendRate = 16 * 1024;
};

/// Writes the response to one request. Every response closes its connection
/// afterwards ("Connection: close"), so a client never waits on a kept-alive
/// socket. For HEAD requests the body is never sent.
///
/// Used only by the handler's thread, during the handler call.
class HttpResponder {
public:
    /// A complete response with Content-Length.
    void respond(int status, std::string_view body, std::string_view contentType = "text/plain; charset=utf-8",
                 const std::vector<HttpHeader>& headers = {});

    /// Sends the status line and headers. With a content length the body follows
    /// as is (write fewer bytes and call abort() to cut it off); without, it is
    /// sent chunked.
    void begin(int status, const std::vector<HttpHeader>& headers,
               std::optional<std::uint64_t> contentLength = std::nullopt);
    /// Sends body bytes; false once the peer is gone.
    bool write(std::string_view bytes);
    /// Ends the body (the last chunk of a chunked body).
    void end();
    /// Closes the connection at once, whatever was promised.
    void abort();

    bool started() const noexcept { return started_; }
    int status() const noexcept { return status_; }
    /// Triggered when the server stops; slow handlers should give up then.
    std::stop_token stopToken() const noexcept { return stop_; }

private:
    friend class HttpServer;
    HttpResponder(int fd, bool headOnly, std::stop_token stop, const HttpServerOptions& options);
    bool sendAll(std::string_view bytes);

    int fd_;
    bool headOnly_;
    std::stop_token stop_;
    std::chrono::seconds sendTimeout_;
    std::size_t minimumSendRate_;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t sent_ = 0;
    bool started_ = false;
    bool chunked_ = false;
    bool ended_ = false;
    bool aborted_ = false;
    int status_ = 0;
};

/// Handles one request. Runs on the connection's own thread; several run at
/// once when clients overlap. An exception before anything was sent gives 500.
using HttpHandler = std::function<void(const HttpRequest&, HttpResponder&)>;

/// A small HTTP/1.1 server for loopback use: tests, and the model mirror. One
/// thread accepts; each connection gets its own thread and carries one request.
/// Request bodies need a Content-Length (at most 16 MiB); heads are limited to
/// 64 KiB.
///
/// Thread safety: port(), baseURL(), requestCount() and stop() may be called
/// from any thread; the handler must be safe to call concurrently.
class HttpServer {
public:
    /// Binds and starts serving. Throws std::system_error when it cannot listen.
    explicit HttpServer(HttpHandler handler, HttpServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    /// "http://<address>:<port>" (an IPv6 address in brackets).
    std::string baseURL() const;
    /// Requests received so far (well-formed or not).
    std::size_t requestCount() const noexcept { return requestCount_.load(); }

    /// Stops accepting, asks running handlers to stop, closes their connections
    /// and waits for them. Idempotent.
    void stop();

private:
    struct Connection {
        int fd = -1;
        std::jthread thread;
        std::atomic<bool> finished{false};
    };

    void acceptLoop();
    void serve(Connection& connection, std::stop_token stop);
    void reapFinished();

    HttpHandler handler_;
    HttpServerOptions options_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> requestCount_{0};
    std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::thread acceptThread_;
    std::atomic<bool> stopped_{false};
};

/// The standard reason phrase of a status ("OK", "Not Found", ...).
std::string_view reasonPhrase(int status);

}  // namespace vesperly::http
