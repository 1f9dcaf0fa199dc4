#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vesperly::testing {

/// A tiny HTTP/1.1 server on 127.0.0.1 for tests: one connection at a time, one
/// request per connection, answers built by the test's handler. Started by the
/// constructor on a free port, stopped (and its thread joined) by the destructor.
///
/// Thread-safety: the handler runs on the server's thread; requests() may be
/// read from any thread.
class LoopbackHttpServer {
public:
    struct Response {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
        /// Read the request, then answer nothing until the server stops.
        bool hang = false;
    };
    struct Request {
        std::string method;
        std::string target;
        /// Everything the client sent, head and body.
        std::string raw;
    };
    using Handler = std::function<Response(const Request&)>;

    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    /// "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const;
    /// Every request received so far.
    std::vector<Request> requests() const;

private:
    void serve(std::stop_token stop);
    void answer(int connection);
    /// Waits until `fd` is readable; false when the server is stopping.
    bool waitReadable(int fd) const;

    Handler handler_;
    int listener_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::jthread thread_;
};

}  // namespace vesperly::testing
