#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HttpServer.h"
#include "ModelMirror.h"
#include "shared/AppLogger.h"
#include "store/DownloadProgress.h"
#include "store/Repo.h"
#include "testing/TestEnvironment.h"

namespace tessarine::testing {

/// Collects unified-log entries while installed.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> messages() const;
    /// Messages containing `text`.
    std::size_t count(const std::string& text) const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<UnifiedLogSink> previous_;
};

/// Registers the stand-in model kind "test.store" (once per process).
void registerStandInKind();
/// Writes a loadable stand-in compiled model at `directory`; with the
/// hyper-parameter "failWith": "bad_alloc" its loading runs out of memory.
void writeStandInModel(const std::filesystem::path& directory,
                       const nlohmann::json& hyperParameters = nlohmann::json::object());

/// Writes a repository folder holding the given compiled models (each a
/// stand-in model) and extra files (path -> contents).
void writeRepository(const std::filesystem::path& folder, const std::set<std::string>& models,
                     const std::map<std::string, std::string>& files = {});

/// The four v3 models with the 8-bit encoder.
std::set<std::string> v3Models();

/// Progress records collected from any thread.
class ProgressLog {
public:
    DownloadUtils::ProgressHandler handler();
    std::vector<DownloadUtils::DownloadProgress> records() const;

private:
    mutable std::mutex mutex_;
    std::vector<DownloadUtils::DownloadProgress> records_;
};

/// One request the fake hub received.
struct ReceivedRequest {
    std::string path;
    std::optional<std::string> authorizationLine;
};

/// A hub on 127.0.0.1: the model mirror over `root()` (repositories under
/// <owner>/<repo>), with routes that replace the answer for exact paths.
/// ModelRegistry's base URL points at it while it lives.
class FakeHub {
public:
    using Route = std::function<void(const vesperly::http::HttpRequest&, vesperly::http::HttpResponder&)>;

    FakeHub();
    ~FakeHub();

    const std::filesystem::path& root() const { return root_.path(); }
    /// The hub folder of a repository.
    std::filesystem::path repositoryFolder(Repo repo) const;
    std::string baseURL() const { return server_->baseURL(); }

    void setRoute(const std::string& path, Route route);
    /// Answers every path that starts with `prefix` and has no exact route.
    void setPrefixRoute(const std::string& prefix, Route route);
    void clearRoutes();

    std::vector<ReceivedRequest> requests() const;
    std::size_t requestCount() const;
    std::size_t countRequests(const std::string& path) const;
    void clearRequests();

    /// The listing path of a repository folder ("" = root).
    static std::string listingPath(Repo repo, const std::string& folder = {});
    /// The file path of a repository file.
    static std::string filePath(Repo repo, const std::string& file);

private:
    TempDir root_;
    std::unique_ptr<tessarine::cli::ModelMirror> mirror_;
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::map<std::string, Route> prefixRoutes_;
    std::vector<ReceivedRequest> requests_;
    std::unique_ptr<vesperly::http::HttpServer> server_;
};

/// `text` compressed in the gzip format.
std::string gzip(const std::string& text);

/// Every regular file under `folder`, relative, sorted.
std::vector<std::string> filesUnder(const std::filesystem::path& folder);

/// Isolates a test from the user's environment: temporary HOME and XDG folders,
/// no token or proxy variables, no registry variables, CI unset.
class IsolatedEnvironment {
public:
    IsolatedEnvironment();
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path dataHome() const { return home_.path() / "data"; }

private:
    TempDir home_;
    std::vector<std::unique_ptr<ScopedEnv>> variables_;
};

}  // namespace tessarine::testing
