#include "HttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
        // Control characters in the request line could forge log lines or reach a terminal.
        {"GET /a\nforged 200 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /a\x1b[31mred HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /a\tb HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const Row& row : rows) EXPECT_TRUE(exchange(server.port(), row.request).starts_with(row.statusLine)) << row.request;
    EXPECT_EQ(handled.load(), 0);
}

/// A connected socket to 127.0.0.1:`port` that sends `bytes` and then nothing.
int connectAndSend(std::uint16_t port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!bytes.empty()) {
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    return fd;
}

/// Bytes the peer sends until it closes the connection.
std::size_t drainedBytes(int fd) {
    std::size_t total = 0;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) total += static_cast<std::size_t>(n);
    return total;
}

// Clients that send nothing, stop in the middle of their request, or never
// read the answer lose their connection after the deadlines, so they cannot
// keep the slots from everyone else.
TEST(HttpServerTest, ClientsThatStallAreCutOffAndTheSlotsFreed) {
    HttpServerOptions options;
    options.maxConnections = 3;
    options.requestTimeout = std::chrono::seconds(1);
    options.sendTimeout = std::chrono::seconds(1);
    const std::string big(32 << 20, 'b');
    HttpServer server(
        [&](const HttpRequest& request, HttpResponder& responder) {
            responder.respond(200, request.path == "/big" ? std::string_view(big) : std::string_view("small"));
        },
        options);
    // One says nothing, one sends half a head (a byte now and then would keep
    // a per-receive timeout waiting for ever), one asks for a large body and
    // never reads it.
    const int silent = connectAndSend(server.port(), "");
    const int halfHead = connectAndSend(server.port(), "GET /small HTTP/1.1\r\nHost:");
    const int nonReader = connectAndSend(server.port(), "GET /big HTTP/1.1\r\n\r\n");
    std::thread trickle([&] {
        for (int i = 0; i < 100; ++i) {
            if (::send(halfHead, " x", 2, MSG_NOSIGNAL) <= 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // All three slots are taken now; once the deadlines pass they are free again.
    std::string response;
    for (int attempt = 0; attempt < 100; ++attempt) {
        response = exchange(server.port(), "GET /small HTTP/1.1\r\n\r\n");
        if (statusOf(response) == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(statusOf(response), 200) << response;
    EXPECT_EQ(drainedBytes(silent), 0u);
    // Reading now would let a send still within its deadline go on: wait the
    // deadline out first, so only a server that cut the reader off passes.
    std::this_thread::sleep_for(options.sendTimeout * 2);
    EXPECT_LT(drainedBytes(nonReader), big.size());
    trickle.join();
    for (int fd : {silent, halfHead, nonReader}) ::close(fd);
}

TEST(HttpServerTest, AReaderFarBelowTheMinimumRateIsCutOff) {
    HttpServerOptions options;
    options.sendTimeout = std::chrono::seconds(1);
    options.minimumSendRate = 4 << 20;
    const std::string big(64 << 20, 'b');
    HttpServer server([&](const HttpRequest&, HttpResponder& responder) { responder.respond(200, big); }, options);
    const int fd = connectAndSend(server.port(), "GET / HTTP/1.1\r\n\r\n");
    // 64 KiB every 50 ms: about 1.3 MB/s.
    std::size_t total = 0;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        total += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
    EXPECT_LT(total, big.size());
}

TEST(HttpLogTest, WhatClientsSendIsEscapedForTheLog) {
    const std::pair<std::string, std::string> rows[] = {
        {"/api/models/a%20b", "/api/models/a%20b"},
        {"/a\nGET /forged 200", "/a\\x0aGET /forged 200"},
        {"/a\x1b[31mred", "/a\\x1b[31mred"},
        {"/back\\slash", "/back\\\\slash"},
        {"/caf\xc3\xa9", "/caf\\xc3\\xa9"},
        {std::string("/nul\0x", 6), "/nul\\x00x"},
    };
    for (const auto& [raw, logged] : rows) EXPECT_EQ(escapedForLog(raw), logged);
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
