#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "StoreTestSupport.h"
#include "runtime/CompiledModelFormat.h"
#include "runtime/ModelError.h"
#include "shared/Error.h"
#include "store/CacheRepair.h"
#include "store/DownloadUtils.h"
#include "store/HubSession.h"
#include "store/MLModelConfigurationUtils.h"
#include "store/ModelNames.h"
#include "store/SystemInfo.h"

namespace tessarine::DownloadUtils {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::LogCapture;
using testing::ProgressLog;
using testing::ScopedEnv;
using vesperly::http::HttpRequest;
using vesperly::http::HttpResponder;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> asVector(const std::set<std::string>& names) { return {names.begin(), names.end()}; }

/// Answers with a fixed status and body.
FakeHub::Route answer(int status, std::string body, std::string contentType = "application/json") {
    return [=](const HttpRequest&, HttpResponder& responder) { responder.respond(status, body, contentType); };
}

class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::writeRepository(hub_.repositoryFolder(Repo::corvelV3),
                                 {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "EncoderInt4.mlmodelc",
                                  "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "Unrelated.mlmodelc"},
                                 {{"corvel_vocab.json", "[\"a\", \"b\"]"}, {"README.txt", "hello"},
                                  {"config.yaml", "ignored: true"}});
    }

    /// The engine's own cache: the only root the downloader repairs by itself.
    fs::path modelsRoot() const { return MLModelConfigurationUtils::defaultModelsDirectory(); }
    fs::path repoFolder() const { return modelsRoot() / "corvel-tdt-0.6b-v3"; }

    std::map<std::string, ml::ModelPtr> loadV3(const ProgressHandler& progress = {}, std::stop_token stop = {}) {
        return loadModels(Repo::corvelV3, asVector(testing::v3Models()), modelsRoot(),
                          ml::ComputeUnits::cpuAndNeuralEngine, "int8", progress, stop);
    }

    testing::IsolatedEnvironment environment_;
    FakeHub hub_;
};

TEST_F(DownloaderTest, DownloadsOnlyTheRequiredSetAndReportsProgressInOrder) {
    ProgressLog progress;
    LogCapture log;
    const auto models = loadV3(progress.handler());

    ASSERT_EQ(models.size(), 4u);
    for (const auto& [name, model] : models) {
        ASSERT_TRUE(model) << name;
        EXPECT_EQ(model->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
    }
    const auto files = testing::filesUnder(repoFolder());
    const std::vector<std::string> expected = {
        "Decoder.mlmodelc/coremldata.bin",          "Decoder.mlmodelc/model.json",
        "Encoder.mlmodelc/coremldata.bin",          "Encoder.mlmodelc/model.json",
        "JointDecisionv3.mlmodelc/coremldata.bin",  "JointDecisionv3.mlmodelc/model.json",
        "Preprocessor.mlmodelc/coremldata.bin",     "Preprocessor.mlmodelc/model.json",
        "README.txt",                               "corvel_vocab.json",
    };
    EXPECT_EQ(files, expected);
    EXPECT_EQ(readAll(repoFolder() / "corvel_vocab.json"), "[\"a\", \"b\"]");
    EXPECT_EQ(hub_.countRequests(FakeHub::listingPath(Repo::corvelV3, "EncoderInt4.mlmodelc")), 0u);

    // Listing at 0, files up to 0.5 (bytes weighted, never backwards), then four
    // models at 0.5, 0.625, 0.75, 0.875 and the end at 1.
    const auto records = progress.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
    double previous = 0;
    std::vector<DownloadProgress> afterFiles, compiling;
    for (const auto& record : records) {
        if (const auto* downloading = record.phase.asDownloading()) {
            EXPECT_EQ(downloading->totalFiles, 10);
            EXPECT_GE(record.fractionCompleted, previous);
            EXPECT_LE(record.fractionCompleted, 0.5);
            previous = record.fractionCompleted;
        }
        if (record.phase.asCompiling()) compiling.push_back(record);
    }
    const auto lastDownload = std::find_if(records.rbegin(), records.rend(),
                                           [](const auto& r) { return r.phase.asDownloading() != nullptr; });
    ASSERT_NE(lastDownload, records.rend());
    EXPECT_EQ(*lastDownload, (DownloadProgress{0.5, DownloadPhase::downloading(10, 10)}));
    const std::vector<std::string> names = asVector(testing::v3Models());
    ASSERT_EQ(compiling.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(compiling[i], (DownloadProgress{0.5 + 0.125 * static_cast<double>(i), DownloadPhase::compiling(names[i])}));
    }
    EXPECT_EQ(compiling.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
    EXPECT_EQ(records.back(), compiling.back());

    EXPECT_EQ(log.count("Models not found in cache at " + repoFolder().string()), 1u);
    EXPECT_EQ(log.count("Found 10 files to download"), 1u);
    EXPECT_EQ(log.count("Downloaded 10/10 files"), 1u);
    EXPECT_EQ(log.count("Downloaded all required models for corvel-tdt-0.6b-v3"), 1u);
    EXPECT_EQ(log.count("Compiled model Decoder.mlmodelc in "), 1u);
    EXPECT_EQ(log.count(" ms :: " + SystemInfo::summary()), 4u);
}

TEST_F(DownloaderTest, CompleteCacheMakesNoRequestAndReportsHalfWithNoFiles) {
    loadV3();
    hub_.clearRequests();
    ProgressLog progress;
    LogCapture log;
    const auto models = loadModels(Repo::corvelV3, {"Decoder.mlmodelc"}, modelsRoot(), ml::ComputeUnits::cpuOnly,
                                   std::nullopt, progress.handler());
    EXPECT_EQ(hub_.requestCount(), 0u);
    ASSERT_EQ(models.size(), 1u);
    const std::vector<DownloadProgress> expected = {
        {0.5, DownloadPhase::downloading(0, 0)},
        {0.5, DownloadPhase::compiling("Decoder.mlmodelc")},
        {1.0, DownloadPhase::compiling("")},
    };
    EXPECT_EQ(progress.records(), expected);
    EXPECT_EQ(log.count("Found corvel-tdt-0.6b-v3 locally, no download needed"), 1u);
}

TEST_F(DownloaderTest, SizesDecideHowProgressAdvances) {
    // The zh-CN repository has no required models: everything listed is fetched.
    const Repo repo = Repo::corvelCtcZhCn;
    const fs::path hubFolder = hub_.repositoryFolder(repo);
    testing::writeRepository(hubFolder, {}, {{"a.json", "{}"}, {"b.txt", "bee"}, {"data.bin", "1234"}});
    struct Row {
        const char* name;
        std::string listing;
        std::vector<DownloadProgress> expected;
        std::vector<std::string> fetched;
    };
    const Row rows[] = {
        {"no sizes: by files",
         R"([{"type":"file","path":"a.json"},{"type":"file","path":"b.txt"}])",
         {{0.0, DownloadPhase::listing()},
          {0.25, DownloadPhase::downloading(1, 2)},
          {0.5, DownloadPhase::downloading(2, 2)}},
         {"a.json", "b.txt"}},
        {"size 0 is created empty, no size adds no bytes",
         R"([{"type":"file","path":"a.json"},{"type":"file","path":"empty.txt","size":0},)"
         R"({"type":"file","path":"data.bin","size":4}])",
         {{0.0, DownloadPhase::listing()},
          {0.0, DownloadPhase::downloading(1, 3)},
          {0.5, DownloadPhase::downloading(3, 3)}},
         {"a.json", "data.bin"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(modelsRoot());
        hub_.clearRequests();
        hub_.setRoute(FakeHub::listingPath(repo), answer(200, row.listing));
        ProgressLog progress;
        downloadRepo(repo, modelsRoot(), std::nullopt, progress.handler());

        // Reports while a sized file arrives may come in between; the rest are
        // exactly the expected ones, and nothing ever goes backwards.
        std::vector<DownloadProgress> milestones;
        double previous = 0;
        for (const auto& record : progress.records()) {
            EXPECT_GE(record.fractionCompleted, previous);
            previous = record.fractionCompleted;
            const bool expected = std::find(row.expected.begin(), row.expected.end(), record) != row.expected.end();
            if (expected && (milestones.empty() || milestones.back() != record)) milestones.push_back(record);
        }
        EXPECT_EQ(milestones, row.expected);
        for (const auto& name : row.fetched) {
            EXPECT_EQ(hub_.countRequests(FakeHub::filePath(repo, name)), 1u) << name;
            EXPECT_EQ(readAll(modelsRoot() / repo.folderName() / name), readAll(hubFolder / name));
        }
        if (row.listing.find("empty.txt") != std::string::npos) {
            EXPECT_EQ(hub_.countRequests(FakeHub::filePath(repo, "empty.txt")), 0u);
            EXPECT_TRUE(fs::is_regular_file(modelsRoot() / repo.folderName() / "empty.txt"));
            EXPECT_EQ(fs::file_size(modelsRoot() / repo.folderName() / "empty.txt"), 0u);
        }
    }
}

TEST_F(DownloaderTest, FileStatusesBecomeTypedErrorsAndLeaveNoFile) {
    const std::string path = "Decoder.mlmodelc/coremldata.bin";
    struct Row {
        int status;
        HuggingFaceDownloadError::Kind kind;
        std::string description;
    };
    const Row rows[] = {
        {404, HuggingFaceDownloadError::Kind::downloadFailed,
         "Failed to download " + path + ": The operation couldn't be completed. (HTTP error 404.)"},
        {500, HuggingFaceDownloadError::Kind::downloadFailed,
         "Failed to download " + path + ": The operation couldn't be completed. (HTTP error 500.)"},
        // The fake hub is a configured base address: errors name it.
        {503, HuggingFaceDownloadError::Kind::rateLimited,
         hub_.baseURL() + " rate limit encountered: Rate limited while downloading " + path},
        {429, HuggingFaceDownloadError::Kind::rateLimited,
         hub_.baseURL() + " rate limit encountered: Rate limited while downloading " + path},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        fs::remove_all(modelsRoot());
        hub_.setRoute(FakeHub::filePath(Repo::corvelV3, path), answer(row.status, "<html>nope</html>", "text/html"));
        try {
            downloadRepo(Repo::corvelV3, modelsRoot(), "int8");
            FAIL() << "expected an error";
        } catch (const HuggingFaceDownloadError& e) {
            EXPECT_EQ(e.kind(), row.kind);
            EXPECT_EQ(e.description(), row.description);
            if (row.kind == HuggingFaceDownloadError::Kind::downloadFailed) {
                EXPECT_EQ(e.path(), path);
                ASSERT_TRUE(e.underlying());
                EXPECT_EQ(e.underlying()->domain(), "HTTP");
                EXPECT_EQ(e.underlying()->code(), row.status);
            } else {
                EXPECT_EQ(e.statusCode(), row.status);
                EXPECT_EQ(e.message(), "Rate limited while downloading " + path);
            }
        }
        EXPECT_FALSE(fs::exists(repoFolder() / path));
        EXPECT_TRUE(fs::is_empty(repoFolder() / "Decoder.mlmodelc"));
    }
}

TEST_F(DownloaderTest, BadListingsBecomeTypedErrors) {
    const std::string longPage = "<!DOCTYPE html>\n<html><head><title>Too many requests</title></head><body>" +
                                 std::string(300, '.') + "</body></html>";
    const std::string decoderListing = FakeHub::listingPath(Repo::corvelV3, "Decoder.mlmodelc");
    struct Row {
        const char* name;
        std::string path;
        FakeHub::Route route;
        std::function<void()> check;
    };
    auto expectHub = [](HuggingFaceDownloadError::Kind kind, std::string description) {
        return [=] {
            try {
                throw;
            } catch (const HuggingFaceDownloadError& e) {
                EXPECT_EQ(e.kind(), kind);
                EXPECT_EQ(e.description(), description);
            }
        };
    };
    const std::string invalid = "Received an invalid response from " + hub_.baseURL() + ".";
    const Row rows[] = {
        {"HTML with 200", FakeHub::listingPath(Repo::corvelV3), answer(200, longPage, "text/html"),
         expectHub(HuggingFaceDownloadError::Kind::htmlErrorResponse,
                   hub_.baseURL() + " returned HTML instead of JSON for  (rate limit or server issue): " +
                       longPage.substr(0, 100))},
        {"HTML with 502 in a folder", decoderListing, answer(502, "  <html>bad gateway</html>\n", "text/html"),
         expectHub(HuggingFaceDownloadError::Kind::htmlErrorResponse,
                   hub_.baseURL() + " returned HTML instead of JSON for Decoder.mlmodelc (rate limit or server issue): "
                   "<html>bad gateway</html>")},
        {"object instead of array", FakeHub::listingPath(Repo::corvelV3), answer(200, R"({"error":"Repository not found"})"),
         expectHub(HuggingFaceDownloadError::Kind::invalidResponse, invalid)},
        {"array of non-objects", FakeHub::listingPath(Repo::corvelV3), answer(200, R"(["a", "b"])"),
         expectHub(HuggingFaceDownloadError::Kind::invalidResponse, invalid)},
        {"503 while listing", decoderListing, answer(503, "[]"),
         expectHub(HuggingFaceDownloadError::Kind::rateLimited,
                   hub_.baseURL() + " rate limit encountered: Rate limited while listing files")},
        {"entry escaping the folder", FakeHub::listingPath(Repo::corvelV3),
         answer(200, R"([{"type":"file","path":"../../escape.json","size":2}])"),
         expectHub(HuggingFaceDownloadError::Kind::invalidResponse, invalid)},
        {"absolute entry", FakeHub::listingPath(Repo::corvelV3),
         answer(200, R"([{"type":"file","path":"/tmp/escape.txt","size":2}])"),
         expectHub(HuggingFaceDownloadError::Kind::invalidResponse, invalid)},
        {"malformed JSON", FakeHub::listingPath(Repo::corvelV3), answer(200, "[{\"type\": "),
         [] {
             try {
                 throw;
             } catch (const SystemError& e) {
                 EXPECT_EQ(e.domain(), "JSON");
                 EXPECT_NE(e.description().find("parse error"), std::string::npos) << e.description();
             }
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(modelsRoot());
        hub_.clearRoutes();
        hub_.setRoute(row.path, row.route);
        try {
            downloadRepo(Repo::corvelV3, modelsRoot(), "int8");
            ADD_FAILURE() << "expected an error";
        } catch (...) {
            row.check();
        }
        EXPECT_FALSE(fs::exists(modelsRoot() / "escape.json"));
        EXPECT_FALSE(fs::exists(environment_.dataHome() / "escape.json"));
    }
}

TEST_F(DownloaderTest, MissingRequiredModelFailsWithoutDeletingOrRetrying) {
    fs::remove_all(hub_.repositoryFolder(Repo::corvelV3) / "JointDecisionv3.mlmodelc");
    LogCapture log;
    try {
        loadV3();
        FAIL() << "expected modelNotFound";
    } catch (const HuggingFaceDownloadError& e) {
        EXPECT_EQ(e.kind(), HuggingFaceDownloadError::Kind::modelNotFound);
        EXPECT_EQ(e.path(), "JointDecisionv3.mlmodelc");
        EXPECT_EQ(e.description(), "Model file not found: JointDecisionv3.mlmodelc");
    }
    // What arrived stays: the next attempt fetches only what is missing.
    EXPECT_EQ(hub_.countRequests(FakeHub::listingPath(Repo::corvelV3)), 1u);
    EXPECT_TRUE(fs::exists(repoFolder() / "Decoder.mlmodelc" / "coremldata.bin"));
    EXPECT_EQ(log.count("First load failed"), 0u);
}

/// Damage done to the cached decoder.
struct Damage {
    const char* name;
    std::function<void(const fs::path& decoder)> apply;
    std::string firstError;
};

const std::vector<Damage>& damages() {
    static const std::vector<Damage> rows = {
        {"missing weights", [](const fs::path& d) { fs::remove(d / "coremldata.bin"); },
         "Missing coremldata.bin in model: Decoder.mlmodelc"},
        {"truncated weights", [](const fs::path& d) { fs::resize_file(d / "coremldata.bin", 70); }, "truncated"},
        {"model is a file",
         [](const fs::path& d) {
             fs::remove_all(d);
             std::ofstream(d) << "x";
         },
         "Model path is not a directory: Decoder.mlmodelc"},
        {"missing description", [](const fs::path& d) { fs::remove(d / "model.json"); }, "model.json"},
        {"description is a device", [](const fs::path& d) {
             fs::remove(d / "model.json");
             fs::create_symlink("/dev/zero", d / "model.json");
         }, "Not a regular file"},
    };
    return rows;
}

TEST_F(DownloaderTest, DamagedCacheIsReplacedByAFreshCopyOnlyOnceItLoads) {
    for (const Damage& row : damages()) {
        SCOPED_TRACE(row.name);
        fs::remove_all(modelsRoot());
        loadV3();
        std::ofstream(repoFolder() / "notes.txt") << "mine";
        row.apply(repoFolder() / "Decoder.mlmodelc");
        hub_.clearRequests();
        LogCapture log;
        const auto models = loadV3();
        EXPECT_EQ(models.size(), 4u);
        EXPECT_GT(hub_.countRequests(FakeHub::filePath(Repo::corvelV3, "Decoder.mlmodelc/coremldata.bin")), 0u);
        EXPECT_EQ(readAll(repoFolder() / "Decoder.mlmodelc/coremldata.bin"),
                  readAll(hub_.repositoryFolder(Repo::corvelV3) / "Decoder.mlmodelc/coremldata.bin"));
        EXPECT_EQ(readAll(repoFolder() / "notes.txt"), "mine");
        EXPECT_FALSE(fs::exists(stagingFolder(repoFolder())));
        EXPECT_EQ(log.count("First load failed: "), 1u);
        EXPECT_EQ(log.count(row.firstError), 1u) << ::testing::PrintToString(log.messages());
    }
}

TEST_F(DownloaderTest, AFolderOfTheUsersOwnIsNeverChanged) {
    // The same damages outside the cache: the error is reported, nothing is
    // fetched, removed or replaced.
    const fs::path mine = environment_.home() / "my-models";
    for (const Damage& row : damages()) {
        SCOPED_TRACE(row.name);
        fs::remove_all(mine);
        loadModels(Repo::corvelV3, asVector(testing::v3Models()), mine, ml::ComputeUnits::cpuOnly, "int8");
        const fs::path set = mine / "corvel-tdt-0.6b-v3";
        std::ofstream(set / "notes.txt") << "mine";
        row.apply(set / "Decoder.mlmodelc");
        const std::vector<std::string> before = testing::filesUnder(set);
        hub_.clearRequests();
        LogCapture log;
        EXPECT_ANY_THROW(loadModels(Repo::corvelV3, asVector(testing::v3Models()), mine, ml::ComputeUnits::cpuOnly,
                                    "int8"));
        EXPECT_EQ(hub_.requestCount(), 0u);
        EXPECT_EQ(testing::filesUnder(set), before);
        EXPECT_EQ(log.count("is not the model cache, so it is left as it is"), 1u);
    }
}

TEST_F(DownloaderTest, FailuresThatSayNothingAboutTheFilesDeleteNothing) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
    };
    const Row rows[] = {
        {"hub unreachable while repairing",
         [&] {
             fs::resize_file(repoFolder() / "Decoder.mlmodelc" / "coremldata.bin", 70);
             ModelRegistry::setBaseURL("http://127.0.0.1:1");
         }},
        {"out of memory while loading",
         [&] { testing::writeStandInModel(repoFolder() / "Decoder.mlmodelc", {{"failWith", "bad_alloc"}}); }},
        {"the fresh copy does not load either",
         [&] {
             fs::resize_file(repoFolder() / "Decoder.mlmodelc" / "coremldata.bin", 70);
             fs::resize_file(hub_.repositoryFolder(Repo::corvelV3) / "Decoder.mlmodelc" / "coremldata.bin", 70);
         }},
        {"a file of the fresh copy is gone from the hub",
         [&] {
             fs::resize_file(repoFolder() / "Decoder.mlmodelc" / "coremldata.bin", 70);
             fs::remove(hub_.repositoryFolder(Repo::corvelV3) / "Encoder.mlmodelc" / "model.json");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(hub_.repositoryFolder(Repo::corvelV3));
        SetUp();
        fs::remove_all(modelsRoot());
        loadV3();
        std::ofstream(repoFolder() / "notes.txt") << "mine";
        row.arrange();
        std::map<std::string, std::string> before;
        for (const auto& file : testing::filesUnder(repoFolder())) before[file] = readAll(repoFolder() / file);

        EXPECT_ANY_THROW(loadV3());
        std::map<std::string, std::string> after;
        for (const auto& file : testing::filesUnder(repoFolder())) after[file] = readAll(repoFolder() / file);
        EXPECT_EQ(after, before);
        ModelRegistry::setBaseURL(hub_.baseURL());
    }
}

TEST_F(DownloaderTest, ListingsBeyondWhatAModelSetNeedsAreRefused) {
    const std::string root = FakeHub::listingPath(Repo::corvelV3);
    auto folderEntry = [](const std::string& path) {
        return nlohmann::json{{"type", "directory"}, {"path", path}};
    };
    // Folders that go on for ever, answering every listing with more folders.
    auto endless = [&](int childrenPerFolder) {
        return [=](const HttpRequest& request, HttpResponder& responder) {
            const std::string prefix = "/api/models/" + Repo(Repo::corvelV3).remotePath() + "/tree/main";
            std::string folder = request.path.substr(prefix.size());
            if (!folder.empty()) folder = folder.substr(1);
            nlohmann::json entries = nlohmann::json::array();
            for (int i = 0; i < childrenPerFolder; ++i) {
                entries.push_back(folderEntry((folder.empty() ? "Decoder.mlmodelc" : folder) + "/d" + std::to_string(i)));
            }
            responder.respond(200, entries.dump(), "application/json");
        };
    };
    // One level of `count` empty folders side by side.
    auto wide = [&](int count) {
        return [=](const HttpRequest& request, HttpResponder& responder) {
            const std::string prefix = "/api/models/" + Repo(Repo::corvelV3).remotePath() + "/tree/main";
            nlohmann::json entries = nlohmann::json::array();
            if (request.path.size() <= prefix.size() + 1) {
                for (int i = 0; i < count; ++i) entries.push_back(folderEntry("Decoder.mlmodelc/d" + std::to_string(i)));
            }
            responder.respond(200, entries.dump(), "application/json");
        };
    };
    std::string manyFiles = "[";
    for (int i = 0; i < 50000; ++i) {
        manyFiles += std::string(i == 0 ? "" : ",") + R"({"type":"file","path":"f)" + std::to_string(i) + R"(.json","size":0})";
    }
    manyFiles += "]";
    const std::string huge = "[" + std::string(9 << 20, ' ') + "]";
    struct Row {
        const char* name;
        std::string path;
        FakeHub::Route route;
        std::string warning;
        std::size_t maxRequests;
    };
    const Row rows[] = {
        {"a listing over 8 MiB", root, answer(200, huge), "is larger than 8388608 bytes", 1},
        {"a gzip body that unpacks to over 8 MiB", root,
         [&](const HttpRequest&, HttpResponder& responder) {
             const std::string packed = testing::gzip(huge);
             responder.begin(200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, packed.size());
             responder.write(packed);
         },
         "is larger than 8388608 bytes", 1},
        {"50000 files", root, answer(200, manyFiles), "more than 1000 files", 1},
        {"folders nested without end", root, endless(1), "folders nested deeper than 16", 18},
        {"a binary tree of folders", root, endless(2), "folders nested deeper than 16", 18},
        {"300 folders side by side", root, wide(300), "more than 256 folders", 257},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(modelsRoot());
        hub_.clearRoutes();
        hub_.clearRequests();
        hub_.setPrefixRoute(row.path, row.route);
        LogCapture log;
        try {
            downloadRepo(Repo::corvelV3, modelsRoot(), "int8");
            ADD_FAILURE() << "expected a refusal";
        } catch (const HuggingFaceDownloadError& e) {
            EXPECT_EQ(e.kind(), HuggingFaceDownloadError::Kind::invalidResponse);
        }
        EXPECT_EQ(log.count(row.warning), 1u) << ::testing::PrintToString(log.messages());
        EXPECT_LE(hub_.requestCount(), row.maxRequests);
        EXPECT_TRUE(testing::filesUnder(modelsRoot()).empty());
    }
}

TEST_F(DownloaderTest, BodiesMustHaveTheListedSize) {
    const std::string path = "Decoder.mlmodelc/coremldata.bin";
    const fs::path hubFile = hub_.repositoryFolder(Repo::corvelV3) / path;
    const std::string full = readAll(hubFile);
    struct Row {
        const char* name;
        FakeHub::Route route;
        std::string underlying;
    };
    const Row rows[] = {
        {"longer than listed",
         [&](const HttpRequest&, HttpResponder& responder) {
             responder.begin(200, {{"Content-Type", "application/octet-stream"}});
             responder.write(full);
             for (int i = 0; i < 64; ++i) responder.write(std::string(1 << 16, 'x'));
             responder.end();
         },
         "The server sent more than the " + std::to_string(full.size()) + " bytes the listing gives"},
        {"shorter than listed",
         [&](const HttpRequest&, HttpResponder& responder) {
             responder.begin(200, {{"Content-Type", "application/octet-stream"}});
             responder.write(std::string_view(full).substr(0, 10));
             responder.end();
         },
         "The server sent 10 of the " + std::to_string(full.size()) + " bytes the listing gives"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(modelsRoot());
        hub_.setRoute(FakeHub::filePath(Repo::corvelV3, path), row.route);
        try {
            downloadRepo(Repo::corvelV3, modelsRoot(), "int8");
            ADD_FAILURE() << "expected downloadFailed";
        } catch (const HuggingFaceDownloadError& e) {
            EXPECT_EQ(e.kind(), HuggingFaceDownloadError::Kind::downloadFailed);
            EXPECT_EQ(e.description(), "Failed to download " + path + ": " + row.underlying);
        }
        EXPECT_FALSE(fs::exists(repoFolder() / path));
    }
}

TEST_F(DownloaderTest, AStalledServerIsReportedAndGivenUp) {
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    vesperly::http::HttpServer stalled([&](const HttpRequest&, HttpResponder& responder) {
        responder.begin(200, {{"Content-Type", "application/json"}});
        std::unique_lock lock(mutex);
        released.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
    });
    HubSession::Timeouts timeouts;
    timeouts.stallNotice = std::chrono::seconds(1);
    timeouts.stall = std::chrono::seconds(3);
    const HubSession session(std::nullopt, timeouts);
    LogCapture log;
    try {
        session.get(stalled.baseURL() + "/api/models/o/r/tree/main");
        ADD_FAILURE() << "expected a time-out";
    } catch (const SystemError& e) {
        EXPECT_EQ(e.domain(), "libcurl");
        EXPECT_EQ(e.code(), 28);  // CURLE_OPERATION_TIMEDOUT
    }
    EXPECT_EQ(log.count("No data from http://127.0.0.1:" + std::to_string(stalled.port()) + " for 1 s"), 1u)
        << ::testing::PrintToString(log.messages());
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    released.notify_all();
}

TEST_F(DownloaderTest, ProxiesWithCredentialsAreUsedAndNeverLogged) {
    std::mutex mutex;
    std::vector<std::string> authorization;
    vesperly::http::HttpServer proxy([&](const HttpRequest& request, HttpResponder& responder) {
        const auto credentials = request.header("Proxy-Authorization");
        std::lock_guard lock(mutex);
        authorization.emplace_back(credentials.value_or(""));
        if (!credentials) {
            responder.respond(407, "", "text/plain", {{"Proxy-Authenticate", "Basic realm=\"proxy\""}});
        } else {
            responder.respond(200, "[]", "application/json");
        }
    });
    ScopedEnv httpProxy("ALL_PROXY", "http://alice:s%3Acret@127.0.0.1:" + std::to_string(proxy.port()));
    LogCapture log;
    const auto settings = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(settings && settings->http);
    const HubSession viaProxy(settings);
    EXPECT_EQ(viaProxy.get("http://models.example.invalid/api/models/o/r/tree/main").status, 200);
    ASSERT_FALSE(authorization.empty());
    // "alice:s:cret" in base 64.
    EXPECT_EQ(authorization.back(), "Basic YWxpY2U6czpjcmV0");
    for (const auto& message : log.messages()) EXPECT_EQ(message.find("cret"), std::string::npos) << message;
}

TEST_F(DownloaderTest, TokenHeaderComesFromTheFirstPresentVariableAndIsNeverLogged) {
    struct Row {
        std::optional<std::string> hf, hub, api;
        std::optional<std::string> expectedLine;
    };
    const Row rows[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", "second", "third", "Authorization: Bearer "},
        {std::nullopt, "second-secret", "third", "Authorization: Bearer second-secret"},
        {std::nullopt, std::nullopt, "third-secret", "Authorization: Bearer third-secret"},
        {"first-secret", "second", std::nullopt, "Authorization: Bearer first-secret"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expectedLine.value_or("<no header>"));
        ScopedEnv hf("HF_TOKEN", row.hf);
        ScopedEnv hub("HUGGING_FACE_HUB_TOKEN", row.hub);
        ScopedEnv api("HUGGINGFACEHUB_API_TOKEN", row.api);
        fs::remove_all(modelsRoot());
        hub_.clearRequests();
        LogCapture log;
        loadModels(Repo::corvelV3, {"Decoder.mlmodelc"}, modelsRoot(), ml::ComputeUnits::cpuOnly);
        const auto requests = hub_.requests();
        ASSERT_FALSE(requests.empty());
        for (const auto& request : requests) EXPECT_EQ(request.authorizationLine, row.expectedLine) << request.path;
        for (const auto& message : log.messages()) EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    }
}

TEST_F(DownloaderTest, RedirectToAnotherServerDropsTheToken) {
    testing::TempDir storage;
    std::mutex mutex;
    std::vector<std::string> storageAuthorization;
    vesperly::http::HttpServer storageServer([&](const HttpRequest& request, HttpResponder& responder) {
        std::lock_guard lock(mutex);
        for (const auto& line : request.headerLines) {
            if (line.rfind("Authorization", 0) == 0) storageAuthorization.push_back(line);
        }
        // As long as the listing says ("hello"), or the download is refused.
        responder.respond(200, "store", "application/octet-stream");
    });
    const std::string file = "README.txt";
    hub_.setRoute(FakeHub::filePath(Repo::corvelV3, file), [&](const HttpRequest&, HttpResponder& responder) {
        responder.respond(302, "", "text/plain", {{"Location", storageServer.baseURL() + "/blob/readme"}});
    });
    ScopedEnv token("HF_TOKEN", "secret");
    downloadRepo(Repo::corvelV3, modelsRoot(), "int8");
    EXPECT_EQ(readAll(repoFolder() / file), "store");
    EXPECT_TRUE(storageAuthorization.empty());
    for (const auto& request : hub_.requests()) {
        EXPECT_EQ(request.authorizationLine, "Authorization: Bearer secret") << request.path;
    }
}

TEST_F(DownloaderTest, BodyCutOffMidTransferLeavesNoFileAndTheNextRunCompletes) {
    const std::string path = "Encoder.mlmodelc/coremldata.bin";
    const std::string full = readAll(hub_.repositoryFolder(Repo::corvelV3) / path);
    ASSERT_GT(full.size(), 64u);
    hub_.setRoute(FakeHub::filePath(Repo::corvelV3, path), [&](const HttpRequest&, HttpResponder& responder) {
        responder.begin(200, {{"Content-Type", "application/octet-stream"}}, full.size());
        responder.write(std::string_view(full).substr(0, full.size() / 2));
        responder.abort();
    });
    try {
        downloadRepo(Repo::corvelV3, modelsRoot(), "int8");
        FAIL() << "expected a transfer error";
    } catch (const SystemError& e) {
        EXPECT_EQ(e.domain(), "libcurl");
        EXPECT_EQ(e.code(), 18);  // CURLE_PARTIAL_FILE
    }
    EXPECT_FALSE(fs::exists(repoFolder() / path));
    // Nothing half-written anywhere, not even under another name.
    for (const auto& file : testing::filesUnder(repoFolder())) {
        EXPECT_EQ(readAll(repoFolder() / file), readAll(hub_.repositoryFolder(Repo::corvelV3) / file)) << file;
    }

    hub_.clearRoutes();
    hub_.clearRequests();
    downloadRepo(Repo::corvelV3, modelsRoot(), "int8");
    EXPECT_EQ(readAll(repoFolder() / path), full);
    // Files that had arrived (listed before the encoder) are not fetched again.
    EXPECT_EQ(hub_.countRequests(FakeHub::filePath(Repo::corvelV3, "Decoder.mlmodelc/coremldata.bin")), 0u);
}

TEST_F(DownloaderTest, ProgressIsReportedWhileAFileArrives) {
    const std::string path = "Decoder.mlmodelc/coremldata.bin";
    const std::string full = readAll(hub_.repositoryFolder(Repo::corvelV3) / path);
    std::mutex mutex;
    std::condition_variable seen;
    bool midFileReport = false;
    // Sends half the file, then waits until the client reported progress inside it.
    hub_.setRoute(FakeHub::filePath(Repo::corvelV3, path), [&](const HttpRequest&, HttpResponder& responder) {
        responder.begin(200, {{"Content-Type", "application/octet-stream"}}, full.size());
        responder.write(std::string_view(full).substr(0, full.size() / 2));
        std::unique_lock lock(mutex);
        seen.wait_for(lock, std::chrono::seconds(20), [&] { return midFileReport; });
        responder.write(std::string_view(full).substr(full.size() / 2));
    });
    // The decoder's weights are the first file listed: while they arrive the
    // reports say 0 files done with a fraction above 0.
    double midFraction = 0;
    downloadRepo(Repo::corvelV3, modelsRoot(), "int8", [&](const DownloadProgress& progress) {
        const auto* downloading = progress.phase.asDownloading();
        if (!downloading || downloading->completedFiles != 0 || progress.fractionCompleted <= 0) return;
        std::lock_guard lock(mutex);
        midFraction = progress.fractionCompleted;
        midFileReport = true;
        seen.notify_all();
    });
    EXPECT_TRUE(midFileReport);
    EXPECT_LT(midFraction, 0.5);
    EXPECT_EQ(readAll(repoFolder() / path), full);
}

TEST_F(DownloaderTest, StopTokenCancelsWithoutDeletingOrRetrying) {
    loadV3();
    fs::remove_all(repoFolder() / "Decoder.mlmodelc");
    hub_.clearRequests();
    std::stop_source stop;
    try {
        loadV3(
            [&](const DownloadProgress& progress) {
                if (progress.phase.asDownloading()) stop.request_stop();
            },
            stop.get_token());
        FAIL() << "expected cancellation";
    } catch (const CancellationError&) {
    }
    EXPECT_EQ(hub_.countRequests(FakeHub::listingPath(Repo::corvelV3)), 1u);
    EXPECT_TRUE(fs::exists(repoFolder() / "Encoder.mlmodelc" / "coremldata.bin"));
}

TEST_F(DownloaderTest, SessionUsesOnlyItsOwnProxies) {
    std::mutex mutex;
    std::vector<std::string> proxied;
    vesperly::http::HttpServer proxy([&](const HttpRequest& request, HttpResponder& responder) {
        std::lock_guard lock(mutex);
        proxied.push_back(request.target);
        responder.respond(200, "[]", "application/json");
    });
    // A proxy variable the session was not built with must not be used.
    ScopedEnv stray("http_proxy", "http://127.0.0.1:1");

    const HubSession viaProxy(ModelRegistry::ProxySettings{std::nullopt, ModelRegistry::ProxyEntry{true, "127.0.0.1", proxy.port()}});
    const auto response = viaProxy.get("http://models.example.invalid/api/models/o/r/tree/main");
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(proxied.size(), 1u);
    EXPECT_EQ(proxied.front(), "http://models.example.invalid/api/models/o/r/tree/main");

    const HubSession direct(std::nullopt);
    EXPECT_EQ(direct.get(hub_.baseURL() + FakeHub::listingPath(Repo::corvelV3)).status, 200);
    // An HTTPS-only proxy does not apply to http:// addresses.
    const HubSession httpsOnly(ModelRegistry::ProxySettings{ModelRegistry::ProxyEntry{true, "127.0.0.1", 1}, std::nullopt});
    EXPECT_EQ(httpsOnly.get(hub_.baseURL() + FakeHub::listingPath(Repo::corvelV3)).status, 200);
    // Hosts in $no_proxy are reached directly.
    {
        ScopedEnv noProxy("no_proxy", "127.0.0.1");
        EXPECT_EQ(viaProxy.get(hub_.baseURL() + FakeHub::listingPath(Repo::corvelV3)).status, 200);
    }
    EXPECT_EQ(proxied.size(), 1u);
}

TEST_F(DownloaderTest, UnreachableHubIsALibcurlError) {
    ModelRegistry::setBaseURL("http://127.0.0.1:1");
    try {
        downloadRepo(Repo::corvelV3, modelsRoot(), "int8");
        FAIL() << "expected a connection error";
    } catch (const SystemError& e) {
        EXPECT_EQ(e.domain(), "libcurl");
        EXPECT_EQ(e.code(), 7);  // CURLE_COULDNT_CONNECT
    }
}

TEST(HostInfoReporterTest, ConcurrentFirstCallsLogOneLine) {
    LogCapture log;
    HostInfoReporter reporter;
    const AppLogger logger("DownloadUtils");
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { reporter.logOnce(logger); });
    threads.clear();
    reporter.logOnce(logger);
    EXPECT_EQ(log.count("Host environment: " + SystemInfo::summary()), 1u);
    EXPECT_TRUE(SystemInfo::summary().starts_with("Linux ")) << SystemInfo::summary();
    EXPECT_NE(SystemInfo::summary().find(", arch="), std::string::npos);
    EXPECT_NE(SystemInfo::summary().find(", mem="), std::string::npos);
}

TEST(SystemInfoTest, MemoryIsShownInBinaryUnits) {
    EXPECT_EQ(SystemInfo::formatMemory(512), "512 bytes");
    EXPECT_EQ(SystemInfo::formatMemory(4096), "4 KB");
    EXPECT_EQ(SystemInfo::formatMemory(1536ull * 1024), "1.5 MB");
    EXPECT_EQ(SystemInfo::formatMemory(16ull << 30), "16 GB");
    EXPECT_EQ(SystemInfo::formatMemory(8333621248ull), "7.76 GB");
}

}  // namespace
}  // namespace tessarine::DownloadUtils
