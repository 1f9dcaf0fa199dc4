#include "ModelMirror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/Repo.h"

namespace tessarine::cli {

namespace fs = std::filesystem;
using vesperly::http::HttpRequest;
using vesperly::http::HttpResponder;

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

void respondError(HttpResponder& responder, int status, const std::string& message) {
    responder.respond(status, nlohmann::json{{"error", message}}.dump() + "\n", "application/json");
}

/// Thrown inside the handler to answer with a status.
struct Refusal {
    int status;
    std::string message;
};

/// The decoded segments of an encoded path ("/a/b%20c" -> a, "b c"). Empty
/// segments are skipped (a base address ending in "/" makes clients send "//");
/// ".", ".." and encoded "/" are refused, malformed escapes and NUL are bad requests.
std::vector<std::string> decodeSegments(std::string_view path) {
    if (path.empty() || path.front() != '/') throw Refusal{400, "Bad request path"};
    std::vector<std::string> segments;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view raw = path.substr(start, end - start);
        start = end + 1;
        if (raw.empty()) continue;
        const auto decoded = vesperly::http::percentDecode(raw);
        if (!decoded) throw Refusal{400, "Bad request path"};
        if (*decoded == "." || *decoded == ".." || decoded->find('/') != std::string::npos) {
            throw Refusal{403, "Path not allowed"};
        }
        segments.push_back(*decoded);
    }
    return segments;
}

struct FileDescriptor {
    explicit FileDescriptor(int value) : fd(value) {}
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int fd;
};

bool isWithin(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::string joinPath(const std::vector<std::string>& segments, std::size_t from) {
    std::string joined;
    for (std::size_t i = from; i < segments.size(); ++i) {
        if (!joined.empty()) joined += '/';
        joined += segments[i];
    }
    return joined;
}

}  // namespace

ModelMirror::ModelMirror(const fs::path& root) {
    std::error_code ec;
    root_ = fs::canonical(root, ec);
    if (ec || !fs::is_directory(root_)) throw std::runtime_error("not a folder: " + root.string());
}

void ModelMirror::operator()(const HttpRequest& request, HttpResponder& responder) const {
    try {
        if (request.method != "GET" && request.method != "HEAD") {
            responder.respond(405, "Method not allowed\n", "text/plain; charset=utf-8", {{"Allow", "GET, HEAD"}});
            return;
        }
        const std::vector<std::string> segments = decodeSegments(request.path);

        const bool listing = segments.size() >= 6 && segments[0] == "api" && segments[1] == "models" &&
                             segments[4] == "tree" && segments[5] == "main";
        const bool file = !listing && segments.size() >= 5 && segments[2] == "resolve" && segments[3] == "main";
        if (!listing && !file) throw Refusal{404, "Not found"};
        const std::size_t ownerAt = listing ? 2 : 0;
        const std::string& owner = segments[ownerAt];
        const std::string& name = segments[ownerAt + 1];
        const std::size_t restAt = listing ? 6 : 4;

        fs::path repository = root_ / owner / name;
        if (std::error_code ec; !fs::is_directory(repository, ec)) {
            const auto known = Repo::fromRawValue(owner + "/" + name);
            if (!known || !fs::is_directory(root_ / known->folderName(), ec)) throw Refusal{404, "Repository not found"};
            repository = root_ / known->folderName();
        }
        fs::path target = repository;
        for (std::size_t i = restAt; i < segments.size(); ++i) target /= segments[i];

        std::error_code ec;
        const fs::path resolved = fs::canonical(target, ec);
        if (ec) throw Refusal{404, "Entry not found"};
        if (!isWithin(resolved, root_)) throw Refusal{403, "Path not allowed"};

        if (listing) {
            if (!fs::is_directory(resolved)) throw Refusal{404, "Not a folder"};
            const std::string prefix = joinPath(segments, restAt);
            std::vector<std::pair<std::string, nlohmann::json>> entries;
            for (const fs::directory_entry& entry : fs::directory_iterator(resolved, ec)) {
                const std::string entryName = entry.path().filename().string();
                const fs::path entryResolved = fs::canonical(entry.path(), ec);
                if (ec || !isWithin(entryResolved, root_)) continue;
                const std::string path = prefix.empty() ? entryName : prefix + "/" + entryName;
                if (fs::is_directory(entryResolved)) {
                    entries.emplace_back(entryName, nlohmann::json{{"type", "directory"}, {"path", path}});
                } else if (fs::is_regular_file(entryResolved)) {
                    const auto size = fs::file_size(entryResolved, ec);
                    if (ec) continue;
                    entries.emplace_back(entryName, nlohmann::json{{"type", "file"}, {"path", path}, {"size", size}});
                }
            }
            std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            nlohmann::json body = nlohmann::json::array();
            for (auto& [entryName, json] : entries) body.push_back(std::move(json));
            responder.respond(200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                              "application/json");
            return;
        }

        if (!fs::is_regular_file(resolved)) throw Refusal{404, "Not a file"};
        const FileDescriptor opened(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC));
        const int fd = opened.fd;
        if (fd < 0) throw Refusal{403, "File not readable"};
        struct stat info {};
        if (::fstat(fd, &info) != 0) throw Refusal{500, "File not readable"};
        responder.begin(200, {{"Content-Type", "application/octet-stream"}}, static_cast<std::uint64_t>(info.st_size));
        if (request.method == "GET") {
            std::vector<char> buffer(kReadChunk);
            off_t offset = 0;
            while (offset < info.st_size && !responder.stopToken().stop_requested()) {
                const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
                if (n <= 0 || !responder.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
                offset += n;
            }
            if (offset < info.st_size) responder.abort();
        }
    } catch (const Refusal& refusal) {
        if (!responder.started()) respondError(responder, refusal.status, refusal.message);
    }
}

}  // namespace tessarine::cli
