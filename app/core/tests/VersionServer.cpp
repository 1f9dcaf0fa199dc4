/*
 * Serves the responses a test has set and records each request. Tests call the setters and
 * requests() from their own thread while answer() runs on the server's threads, so mutex_ guards
 * the responses and the list.
 */
#include "VersionServer.h"

#include <condition_variable>

namespace vesperly::testing {

VersionServer::VersionServer() : VersionServer(Response{}) {}

// The handler captures this; server_ is initialised last, so the state it uses already exists when
// a request comes in.
VersionServer::VersionServer(Response response)
    : response_(std::move(response)),
      server_([this](const http::HttpRequest& request, http::HttpResponder& responder) { answer(request, responder); }) {}

void VersionServer::setResponse(Response response) {
    const std::lock_guard lock(mutex_);
    response_ = std::move(response);
}

void VersionServer::setResponseFor(std::string path, Response response) {
    const std::lock_guard lock(mutex_);
    byPath_[std::move(path)] = std::move(response);
}

std::string VersionServer::url(std::string_view path) const { return server_.baseURL() + std::string(path); }

std::vector<http::HttpRequest> VersionServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

void VersionServer::answer(const http::HttpRequest& request, http::HttpResponder& responder) {
    // Copied under the lock and used after it is released; a hanging answer would otherwise block
    // the setters and requests().
    Response response;
    {
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
        const auto special = byPath_.find(request.path);
        response = special == byPath_.end() ? response_ : special->second;
    }
    if (response.hang) {
        std::mutex idle;
        std::condition_variable_any never;
        std::unique_lock lock(idle);
        // The predicate is never true and nothing notifies, so only the stop token ends this wait.
        never.wait(lock, responder.stopToken(), [] { return false; });
        responder.abort();
        return;
    }
    responder.respond(response.status, response.body, response.contentType, response.headers);
}

}  // namespace vesperly::testing
