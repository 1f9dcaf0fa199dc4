#include "HttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "RawHttp.h"
#include "store/HubSession.h"

namespace vesperly::http {
namespace {

using tessarine::DownloadUtils::HubSession;

TEST(HttpServerTest, ServesFixedStreamedAndHeadResponses) {
    HttpServer server([](const HttpRequest& request, HttpResponder& responder) {
        if (request.path == "/fixed") {
            responder.respond(200, "hello", "text/plain", {{"X-Query", request.query}});
        } else if (request.path == "/chunked") {
            responder.begin(200, {{"Content-Type", "text/plain"}});
            for (const char* piece : {"one ", "two ", "three"}) responder.write(piece);
            responder.end();
        } else if (request.path == "/echo") {
            responder.respond(200, request.method + " " + request.body);
        }
    });
    EXPECT_EQ(server.baseURL(), "http://127.0.0.1:" + std::to_string(server.port()));

    const HubSession session(std::nullopt);
    EXPECT_EQ(session.get(server.baseURL() + "/fixed").body, "hello");
    EXPECT_EQ(session.get(server.baseURL() + "/chunked").body, "one two three");
    // A handler that answers nothing gives 500.
    EXPECT_EQ(session.get(server.baseURL() + "/nothing").status, 500);

    const std::string head = exchange(server.port(), "HEAD /fixed?a=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_NE(head.find("X-Query: a=1\r\n"), std::string::npos);
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

    const std::string post = exchange(server.port(), "POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_TRUE(post.ends_with("\r\n\r\nPOST body")) << post;
    EXPECT_EQ(server.requestCount(), 5u);
}

TEST(HttpServerTest, MalformedRequestsGetClientErrors) {
    std::atomic<int> handled{0};
    HttpServer server([&](const HttpRequest&, HttpResponder& responder) {
        ++handled;
        responder.respond(200, "ok");
    });
    struct Row {
        const char* request;
        const char* statusLine;
    };
    const Row rows[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nNoColonHere\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413 Content Too Large"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
    };
    for (const Row& row : rows) EXPECT_TRUE(exchange(server.port(), row.request).starts_with(row.statusLine)) << row.request;
    EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServerTest, StopEndsSlowHandlersAndThrowingHandlersGet500) {
    std::atomic<bool> started{false};
    HttpServer server([&](const HttpRequest& request, HttpResponder& responder) {
        if (request.path == "/throw") throw std::runtime_error("boom");
        responder.begin(200, {}, 1000);
        responder.write("partial");
        started = true;
        // Waits until the server stops.
        while (!responder.stopToken().stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const HubSession session(std::nullopt);
    EXPECT_EQ(session.get(server.baseURL() + "/throw").status, 500);

    std::thread client([&] { EXPECT_THROW(session.get(server.baseURL() + "/slow"), tessarine::SystemError); });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
    client.join();
    server.stop();  // idempotent
}

}  // namespace
}  // namespace vesperly::http
