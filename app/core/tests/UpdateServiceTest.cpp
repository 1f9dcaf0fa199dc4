/*
 * Checks how version strings are ordered and how an update check turns a server's answer into a
 * status. Most service tests build a Harness, which points an UpdateService at a local
 * VersionServer. They set a response, start a check and turn the event loop until the status
 * leaves checking. The response has to be set before the check starts, because the server picks it
 * when the request arrives. Table tests build a new Harness for each row, so no status or recorded
 * request carries over.
 */
#include <gmock/gmock.h>

#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <optional>

#include "VersionServer.h"
#include "core/LatestVersionFetch.h"
#include "core/UpdateService.h"
#include "core/VersionComparison.h"

namespace vesperly::testing {
namespace {

using Status = UpdateStatus;
using Response = VersionServer::Response;

// Upper limit for each wait on the event loop; a wait returns as soon as its condition holds, so
// only a failing test uses all of it. It has to stay above the Harness default timeout of 10
// seconds, or a check ended by that timeout would still count as checking.
constexpr int kWaitMs = 20000;

struct VersionOrderCase {
    const char* lhs;
    const char* rhs;
    std::strong_ordering expected;
};

TEST(VersionComparison, OrdersDigitRunsAsNumbers) {
    // The rows fix the rules: "1.10" beats "1.9" because 10 > 9, although plain text order says
    // the opposite. Leading zeros do not count ("1.01" equals "1.1"), while extra parts do
    // ("1.2.0" beats "1.2"). A suffix makes a version later, even "-beta", and letters compare
    // case-sensitively. The 30-digit row has numbers too large for a 64-bit integer.
    const VersionOrderCase cases[] = {
        {"1.10", "1.9", std::strong_ordering::greater},
        {"2.0", "1.99", std::strong_ordering::greater},
        {"1.2.0", "1.2", std::strong_ordering::greater},
        {"1.2", "1.2.0", std::strong_ordering::less},
        {"1.4.0", "1.3.2", std::strong_ordering::greater},
        {"1.3.2", "1.3.2", std::strong_ordering::equal},
        {"1.3.1", "1.3.2", std::strong_ordering::less},
        {"1.01", "1.1", std::strong_ordering::equal},
        {"10", "9", std::strong_ordering::greater},
        {"123456789012345678901234567891", "123456789012345678901234567890", std::strong_ordering::greater},
        {"1.0b", "1.0a", std::strong_ordering::greater},
        {"1.0B", "1.0b", std::strong_ordering::less},
        {"1.0-beta", "1.0", std::strong_ordering::greater},
        {"", "1", std::strong_ordering::less},
        {"", "", std::strong_ordering::equal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersions(QString::fromUtf8(c.lhs), QString::fromUtf8(c.rhs)), c.expected)
            << c.lhs << " vs " << c.rhs;
    }
}

/// A service checking against a local server that answers every request with
/// the response the test sets.
struct Harness {
    explicit Harness(QString running, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        service = std::make_unique<UpdateService>(UpdateService::Config{
            QUrl(QString::fromStdString(server.url("/version"))), QUrl(QString::fromStdString(server.url("/download"))),
            std::move(running), timeout});
    }

    /// Runs one check to its end; the status it ends with.
    Status checkOnce() {
        // The status must become checking before check() returns. Otherwise the wait below could
        // end at once on the result of an earlier check, such as the unreachable left by the first
        // check in EveryCheckStartsOverFromChecking.
        service->check();
        EXPECT_EQ(service->status(), Status::checking());
        EXPECT_TRUE(QTest::qWaitFor([&] { return service->status() != Status::checking(); }, kWaitMs));
        return service->status();
    }

    // Declared before the service, so it exists when the constructor body asks for its URLs and is
    // destroyed only after the service has gone.
    VersionServer server;
    std::unique_ptr<UpdateService> service;
};

struct AnswerCase {
    const char* name;
    const char* running;
    Response response;
    Status expected;
};

TEST(UpdateService, PublishesWhatTheServerAnswers) {
    // Only a 200 answer holding a JSON object with a textual version can lead to available or
    // upToDate. The 404 row carries a valid "9.9", so the status code has to count before the body
    // does. In the oversized row the padding alone is kMaxVersionDocumentBytes long, which puts
    // the whole document over that size although its version is valid and newer.
    const AnswerCase cases[] = {
        {"newer", "1.3.2", {200, R"({"version": "1.4.0"})"}, Status::available("1.4.0")},
        {"same", "1.3.2", {200, R"({"version": "1.3.2"})"}, Status::upToDate()},
        {"older", "1.3.2", {200, R"({"version": "1.3.1"})"}, Status::upToDate()},
        {"numeric runs", "1.9", {200, R"({"version": "1.10"})"}, Status::available("1.10")},
        {"other members ignored", "1.3.2", {200, R"({"notes": [1, 2], "version": "2.0"})"}, Status::available("2.0")},
        {"redirect followed", "1.3.2", {302, "", "text/plain", {{"Location", "/moved"}}}, Status::available("1.4.0")},
        {"not found", "1.3.2", {404, R"({"version": "9.9"})"}, Status::unreachable()},
        {"server error", "1.3.2", {500, "oops", "text/plain"}, Status::unreachable()},
        {"not JSON", "1.3.2", {200, "<html>1.4.0</html>", "text/html"}, Status::unreachable()},
        {"truncated JSON", "1.3.2", {200, R"({"version": "1.4)"}, Status::unreachable()},
        {"not an object", "1.3.2", {200, R"(["1.4.0"])"}, Status::unreachable()},
        {"no version", "1.3.2", {200, R"({"latest": "1.4.0"})"}, Status::unreachable()},
        {"version not text", "1.3.2", {200, R"({"version": 140})"}, Status::unreachable()},
        {"empty body", "1.3.2", {200, ""}, Status::unreachable()},
        {"oversized body", "1.3.2",
         {200, R"({"version": "1.4.0", "pad": ")" + std::string(kMaxVersionDocumentBytes, 'x') + R"("})"},
         Status::unreachable()},
    };
    for (const auto& c : cases) {
        Harness h(QString::fromUtf8(c.running));
        // Set for every row, but only the redirect row leads here. A response set for a path wins
        // over the general one, so the second request gets 1.4.0 instead of another 302.
        h.server.setResponseFor("/moved", Response{200, R"({"version": "1.4.0"})"});
        h.server.setResponse(c.response);
        EXPECT_EQ(h.checkOnce(), c.expected) << c.name << ": got " << h.service->status().toString().toStdString();
    }
}

TEST(UpdateService, SendsOnePlainGetOfTheVersionDocument) {
    Harness h(QStringLiteral("1.3.2"));
    h.server.setResponse(Response{200, R"({"version": "1.3.2"})"});
    ASSERT_EQ(h.checkOnce(), Status::upToDate());
    const auto requests = h.server.requests();
    // Asserted rather than expected, because the lines below index the first element and an empty
    // list would make that undefined.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/version");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_FALSE(requests[0].header("Content-Length"));
}

TEST(UpdateService, WithoutAServerTheCheckEndsUnreachable) {
    QUrl nowhere;
    {
        // The URL is taken while the server lives; leaving this scope destroys it, so the check
        // goes to a port that this test no longer serves.
        const VersionServer closed;
        nowhere = QUrl(QString::fromStdString(closed.url("/version")));
    }
    UpdateService service(UpdateService::Config{nowhere, {}, QStringLiteral("1.3.2")});
    service.check();
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.status() != Status::checking(); }, kWaitMs));
    EXPECT_EQ(service.status(), Status::unreachable());
}

TEST(UpdateService, ASilentServerEndsUnreachableAtTheTimeout) {
    // The hanging response never completes, so the service's own timeout has to end the check; 200
    // ms keeps the test short.
    Harness h(QStringLiteral("1.3.2"), std::chrono::milliseconds(200));
    h.server.setResponse(Response{.hang = true});
    EXPECT_EQ(h.checkOnce(), Status::unreachable());
}

TEST(UpdateService, EveryCheckStartsOverFromChecking) {
    Harness h(QStringLiteral("1.3.2"));
    h.server.setResponse(Response{404});
    ASSERT_EQ(h.checkOnce(), Status::unreachable());
    h.server.setResponse(Response{200, R"({"version": "1.4.0"})"});
    // Attached after the first check, so it counts the second one alone, while the server's
    // request list covers both.
    QSignalSpy writes(h.service.get(), &UpdateService::statusChanged);
    EXPECT_EQ(h.checkOnce(), Status::available("1.4.0"));
    EXPECT_EQ(writes.count(), 2);  // checking, then the result
    EXPECT_EQ(h.server.requests().size(), 2u);
}

TEST(UpdateService, CancellingDropsTheRunningCheck) {
    Harness h(QStringLiteral("1.3.2"));
    h.server.setResponse(Response{.hang = true});
    h.service->check();
    // Waits until the server has recorded the request, so that cancel() meets a check really under
    // way and not one still to be sent.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !h.server.requests().empty(); }, kWaitMs));
    h.service->cancel();  // returns once the request has been abandoned
    EXPECT_EQ(h.service->status(), Status::unknown());
    // Created after cancel(), so the change to unknown is not counted. Turning the event loop then
    // gives a result still queued the chance to arrive, and none may be published.
    QSignalSpy writes(h.service.get(), &UpdateService::statusChanged);
    QCoreApplication::processEvents();
    EXPECT_EQ(writes.count(), 0);
}

TEST(UpdateService, CancellingKeepsAFinishedResult) {
    Harness h(QStringLiteral("1.3.2"));
    h.server.setResponse(Response{200, R"({"version": "1.4.0"})"});
    ASSERT_EQ(h.checkOnce(), Status::available("1.4.0"));
    // With no check running, cancel() must not reset the status to unknown as it does in the test
    // above.
    h.service->cancel();
    EXPECT_EQ(h.service->status(), Status::available("1.4.0"));
}

TEST(UpdateService, DestroyingTheServiceStopsItsCheck) {
    // A timeout far beyond the test's own limit: a service that waited for it
    // on destruction would fail the test by running out of time.
    Harness h(QStringLiteral("1.3.2"), std::chrono::hours(1));
    h.server.setResponse(Response{.hang = true});
    h.service->check();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !h.server.requests().empty(); }, kWaitMs));
    // Destroys the service while its request is open; the server is still holding the connection
    // at this point.
    h.service.reset();
    QCoreApplication::processEvents();  // a late result would find no service
}

TEST(UpdateService, CurrentVersionFallsBackToAQuestionMark) {
    EXPECT_EQ(UpdateService(UpdateService::Config{}).currentVersion(), QStringLiteral("?"));
    EXPECT_EQ(UpdateService(UpdateService::Config{{}, {}, QStringLiteral("1.3.2")}).currentVersion(),
              QStringLiteral("1.3.2"));
}

TEST(UpdateService, BuildConfigurationPointsAtTheVendorSite) {
    const auto config = UpdateService::Config::fromBuild();
    EXPECT_EQ(config.versionURL.path(), QStringLiteral("/version"));
    EXPECT_EQ(config.downloadURL.path(), QStringLiteral("/download"));
    // Only the paths and the equality of the hosts are checked, so the host itself can change
    // without touching this test.
    EXPECT_EQ(config.versionURL.host(), config.downloadURL.host());
    EXPECT_FALSE(config.currentVersion.isEmpty());
    EXPECT_EQ(config.timeout, std::chrono::seconds(10));
    // A service built without a Config must report the same version as fromBuild() gives.
    const UpdateService service;
    EXPECT_EQ(service.status(), Status::unknown());
    EXPECT_EQ(service.currentVersion(), config.currentVersion);
}

}  // namespace
}  // namespace vesperly::testing
