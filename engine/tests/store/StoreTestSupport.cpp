#include "StoreTestSupport.h"

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <stdexcept>

#include "runtime/CompiledModelFormat.h"
#include "runtime/Model.h"
#include "store/ModelNames.h"
#include "store/ModelRegistry.h"

namespace tessarine::testing {

namespace fs = std::filesystem;

class LogCapture::Sink final : public UnifiedLogSink {
public:
    bool isEnabled(AppLogger::Level) const override { return true; }
    void write(const AppLogger&, AppLogger::Level, std::string_view message) override {
        std::lock_guard lock(mutex);
        // Stores an owned copy, since the viewed text need not outlive the call.
        messages.emplace_back(message);
    }
    mutable std::mutex mutex;
    std::vector<std::string> messages;
};

// Setting a sink returns the one it replaces, which the destructor installs again. Nested captures
// must therefore end in reverse order, or an ended one comes back.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = setUnifiedLogSink(sink_); }

LogCapture::~LogCapture() { setUnifiedLogSink(previous_); }

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->messages;
}

std::size_t LogCapture::count(const std::string& text) const {
    std::size_t n = 0;
    // Adds one per matching message, however often the text occurs in it. The loop runs over a
    // copy, so the sink is not locked during the search.
    for (const auto& message : messages()) n += message.find(text) != std::string::npos;
    return n;
}

namespace {

/// Copies its input "x" to "y": enough to show a loaded model works.
class StandInKernel final : public ml::ModelKernel {
public:
    void predict(const ml::FeatureProvider& inputs, const ml::PredictionOptions& options,
                 ml::DictionaryFeatureProvider& outputs) const override {
        const ml::MultiArrayPtr x = inputs.multiArray("x");
        ml::MultiArrayPtr y = outputArray(options, "y", x->shape(), ml::DataType::float32);
        for (std::int64_t i = 0; i < x->count(); ++i) y->setValue(i, x->value(i));
        outputs.set("y", y);
    }
};

}  // namespace

void registerStandInKind() {
    // The initialiser of a function-local static runs once, even when several threads arrive
    // together, so later calls add nothing.
    static const bool registered = [] {
        ml::ModelKindRegistry::shared().add("test.store", [](const ml::ModelSpec& spec, const ml::ModelConfiguration&) {
            // Stands for a load that runs out of memory or address space.
            if (spec.hyperParameters.value("failWith", std::string()) == "bad_alloc") throw std::bad_alloc();
            const std::int64_t shape[] = {4};
            // Name, type and shape must match the tensor that writeStandInModel stores. The kernel
            // keeps nothing of it; the request only makes loading depend on the weights.
            spec.weights.tensor("w", ml::TensorType::float32, shape);
            return std::make_unique<StandInKernel>();
        });
        return true;
    }();
    (void)registered;
}

void writeStandInModel(const fs::path& directory, const nlohmann::json& hyperParameters) {
    ml::ModelDescription description;
    // Must equal the name registered in registerStandInKind, through which the loader is found.
    description.kind = "test.store";
    description.inputs = {{"x", ml::FeatureType::multiArray, ml::DataType::float32, {1, -1}, false}};
    description.outputs = {{"y", ml::FeatureType::multiArray, ml::DataType::float32, {1, -1}, false}};
    ml::writeCompiledModel(directory, description, hyperParameters,
                           {ml::TensorData::from("w", ml::TensorType::float32, {4}, std::vector<float>{1, 2, 3, 4})});
}

void writeRepository(const fs::path& folder, const std::set<std::string>& models,
                     const std::map<std::string, std::string>& files) {
    fs::create_directories(folder);
    // Models are written before the extra files, so an entry in `files` can add to a model's
    // folder or overwrite a file in it.
    for (const auto& model : models) writeStandInModel(folder / model);
    for (const auto& [path, contents] : files) {
        fs::create_directories((folder / path).parent_path());
        std::ofstream(folder / path, std::ios::binary) << contents;
    }
}

std::set<std::string> v3Models() { return ModelNames::ASR::requiredModelsV3(CorvelEncoderPrecision::int8); }

DownloadUtils::ProgressHandler ProgressLog::handler() {
    // The handler holds a bare pointer to this log, so the log must outlive every use of the
    // handler.
    return [this](const DownloadUtils::DownloadProgress& progress) {
        std::lock_guard lock(mutex_);
        records_.push_back(progress);
    };
}

std::vector<DownloadUtils::DownloadProgress> ProgressLog::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

// The mirror needs the path of root_, which is ready because root_ is declared before mirror_.
FakeHub::FakeHub() : mirror_(std::make_unique<tessarine::cli::ModelMirror>(root_.path())) {
    server_ = std::make_unique<vesperly::http::HttpServer>(
        [this](const vesperly::http::HttpRequest& request, vesperly::http::HttpResponder& responder) {
            Route route;
            {
                std::lock_guard lock(mutex_);
                ReceivedRequest received{request.path, std::nullopt};
                for (const auto& line : request.headerLines) {
                    // rfind with position 0 tests only the start of the line. The match is
                    // case-sensitive, and if several lines match, the last one is kept.
                    if (line.rfind("Authorization:", 0) == 0) received.authorizationLine = line;
                }
                // Recorded before any answer is sent, so a request counts even if its route never
                // finishes.
                requests_.push_back(std::move(received));
                // An exact route wins over every prefix route. An exact route set to an empty
                // function leaves `route` empty, so that path goes to the mirror even when a
                // prefix matches.
                if (auto found = routes_.find(request.path); found != routes_.end()) {
                    route = found->second;
                } else {
                    for (const auto& [prefix, candidate] : prefixRoutes_) {
                        // The loop does not stop at a match, so the last one wins. The map is
                        // sorted and a longer prefix comes after a shorter one: for "/a/b/c", the
                        // route for "/a/b" replaces the one for "/a".
                        if (request.path.starts_with(prefix)) route = candidate;
                    }
                }
            }
            // The route was copied under the lock and runs without it, so it may call methods such
            // as requests() or setRoute() without blocking on the mutex.
            if (route) {
                route(request, responder);
            } else {
                (*mirror_)(request, responder);
            }
        });
    ModelRegistry::setBaseURL(server_->baseURL());
}

FakeHub::~FakeHub() {
    ModelRegistry::setBaseURL(std::nullopt);
    // Stopped while the other members still exist, because the request handler uses the mutex, the
    // routes and the mirror.
    server_->stop();
}

fs::path FakeHub::repositoryFolder(Repo repo) const { return root_.path() / repo.remotePath(); }

void FakeHub::setRoute(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

void FakeHub::setPrefixRoute(const std::string& prefix, Route route) {
    std::lock_guard lock(mutex_);
    prefixRoutes_[prefix] = std::move(route);
}

void FakeHub::clearRoutes() {
    std::lock_guard lock(mutex_);
    routes_.clear();
    prefixRoutes_.clear();
}

std::string gzip(const std::string& text) {
    z_stream stream{};
    // 15 window bits + 16: the gzip wrapper.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound gives the largest size the output can take with these settings, so a single
    // deflate call with Z_FINISH is enough and Z_STREAM_END is the only good result.
    std::string packed(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    const int result = deflate(&stream, Z_FINISH);
    // Comes before the check so that zlib's state is freed when compression fails as well.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    packed.resize(stream.total_out);
    return packed;
}

std::vector<ReceivedRequest> FakeHub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeHub::requestCount() const { return requests().size(); }

std::size_t FakeHub::countRequests(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : requests()) n += request.path == path;
    return n;
}

void FakeHub::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::string FakeHub::listingPath(Repo repo, const std::string& folder) {
    // For the root this ends in "/tree/main"; a folder "a" makes it "/tree/main/a". The folder is
    // inserted as given, without percent-encoding.
    return "/api/models/" + repo.remotePath() + "/tree/main" + (folder.empty() ? "" : "/" + folder);
}

std::string FakeHub::filePath(Repo repo, const std::string& file) {
    return "/" + repo.remotePath() + "/resolve/main/" + file;
}

std::vector<std::string> filesUnder(const fs::path& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code, a missing folder yields the end iterator and so an empty result instead
    // of an exception.
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) files.push_back(fs::relative(it->path(), folder).string());
    }
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(files.begin(), files.end());
    return files;
}

IsolatedEnvironment::IsolatedEnvironment() {
    fs::create_directories(dataHome());
    variables_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path().string()));
    variables_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", dataHome().string()));
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "https_proxy",
                             "http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY", "REGISTRY_URL",
                             "MODEL_REGISTRY_URL", "CI"}) {
        variables_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    registerStandInKind();
}

}  // namespace tessarine::testing
