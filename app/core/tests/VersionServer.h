#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "HttpServer.h"

namespace vesperly::testing {

/// A vendor web site on 127.0.0.1 for update-check tests: every request is
/// answered with the response the test has set and recorded.
///
/// Thread-safety: all members may be used from any thread; requests are served
/// on the server's own threads.
class VersionServer {
public:
    struct Response {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::vector<http::HttpHeader> headers;
        /// Answer nothing and keep the connection open until the server stops.
        bool hang = false;
    };

    VersionServer();
    explicit VersionServer(Response response);

    /// The answer to every later request.
    void setResponse(Response response);
    /// The answer to later requests for `path`, whatever else is set.
    void setResponseFor(std::string path, Response response);
    /// "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const;
    /// Every request received so far.
    std::vector<http::HttpRequest> requests() const;

private:
    void answer(const http::HttpRequest& request, http::HttpResponder& responder);

    mutable std::mutex mutex_;
    Response response_;
    std::map<std::string, Response> byPath_;
    std::vector<http::HttpRequest> requests_;
    // Last, so it stops (and joins its handlers) before the state they use goes.
    http::HttpServer server_;
};

}  // namespace vesperly::testing
