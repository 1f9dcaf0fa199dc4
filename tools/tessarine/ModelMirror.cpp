/*
 * Answers HTTP GET and HEAD requests for model repositories below one root folder: JSON listings
 * at /api/models/OWNER/NAME/tree/main/... and file contents at /OWNER/NAME/resolve/main/... . A
 * request path is decoded into segments, matched to one of these shapes, mapped to a folder and
 * opened through openBeneath() relative to the root descriptor. Failures are thrown as Refusal and
 * become a JSON error, provided no response has started. Requests keep their descriptors and
 * buffers to themselves and share only the root descriptor.
 */
#include "ModelMirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "PathBeneath.h"
#include "store/Repo.h"

namespace tessarine::cli {

namespace fs = std::filesystem;
using vesperly::http::HttpRequest;
using vesperly::http::HttpResponder;

namespace {

// Bounds the memory a download holds, whatever the file's size.
constexpr std::size_t kReadChunk = 256 * 1024;

// Messages passed here are fixed ASCII text; dump() in its default mode throws on a string that is
// not valid UTF-8, so do not put raw request bytes in one.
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
    // `<=` lets start equal the length, as for "/" or after a trailing slash; substr then gives an
    // empty segment, which is skipped.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view raw = path.substr(start, end - start);
        start = end + 1;
        if (raw.empty()) continue;
        const auto decoded = vesperly::http::percentDecode(raw);
        if (!decoded) throw Refusal{400, "Bad request path"};
        // Checked after decoding, so "%2e%2e" is seen as ".." and "a%2Fb" cannot turn into two
        // path components later.
        if (*decoded == "." || *decoded == ".." || decoded->find('/') != std::string::npos) {
            throw Refusal{403, "Path not allowed"};
        }
        segments.push_back(*decoded);
    }
    return segments;
}

// Owns one descriptor; a negative value marks a failed open and is not closed. The constructor
// leaves errno alone, so callers can read the cause right after. Copying is disabled because two
// owners would close the same number twice.
struct FileDescriptor {
    explicit FileDescriptor(int value) : fd(value) {}
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int fd;
};

// Joins the segments from index `from`: {"a", "b", "c"} from 1 gives "b/c", and from 3 an empty
// string.
std::string joinPath(const std::vector<std::string>& segments, std::size_t from) {
    std::string joined;
    for (std::size_t i = from; i < segments.size(); ++i) {
        if (!joined.empty()) joined += '/';
        joined += segments[i];
    }
    return joined;
}

/// The refusal for a failed openBeneath.
Refusal refusalFor(int error) {
    if (error == ELOOP || error == EXDEV) return {403, "Path not allowed"};
    if (error == EACCES || error == EPERM) return {403, "Not readable"};
    return {404, "Entry not found"};
}

}  // namespace

ModelMirror::ModelMirror(const fs::path& root) {
    std::error_code ec;
    root_ = fs::canonical(root, ec);
    if (ec || !fs::is_directory(root_)) throw std::runtime_error("not a folder: " + root.string());
    // The descriptor keeps referring to this folder even if it is renamed later. O_CLOEXEC keeps
    // it out of programs the process starts.
    rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0) throw std::runtime_error("not a readable folder: " + root.string());
}

ModelMirror::~ModelMirror() { ::close(rootFd_); }

void ModelMirror::operator()(const HttpRequest& request, HttpResponder& responder) const {
    try {
        if (request.method != "GET" && request.method != "HEAD") {
            responder.respond(405, "Method not allowed\n", "text/plain; charset=utf-8", {{"Allow", "GET, HEAD"}});
            return;
        }
        const std::vector<std::string> segments = decodeSegments(request.path);

        // A listing may end at "main" (6 segments, the repository's top folder), while a file
        // needs at least one segment after it (5). A path can fit both shapes, such as
        // /api/models/resolve/main/tree/main; the listing wins.
        const bool listing = segments.size() >= 6 && segments[0] == "api" && segments[1] == "models" &&
                             segments[4] == "tree" && segments[5] == "main";
        const bool file = !listing && segments.size() >= 5 && segments[2] == "resolve" && segments[3] == "main";
        if (!listing && !file) throw Refusal{404, "Not found"};
        const std::size_t ownerAt = listing ? 2 : 0;
        const std::string& owner = segments[ownerAt];
        const std::string& name = segments[ownerAt + 1];
        const std::size_t restAt = listing ? 6 : 4;

        std::vector<std::string> target{owner, name};
        // Opened only to learn whether the root has an OWNER/NAME folder.
        const FileDescriptor repository(openBeneath(rootFd_, target, O_RDONLY | O_DIRECTORY));
        if (repository.fd < 0) {
            // Only a missing folder leads to the second layout, where a repository known to Repo
            // sits directly below the root under its folderName(). Other errors are answered at
            // once.
            if (errno != ENOENT && errno != ENOTDIR) throw refusalFor(errno);
            const auto known = Repo::fromRawValue(owner + "/" + name);
            if (!known) throw Refusal{404, "Repository not found"};
            target = {known->folderName()};
            const FileDescriptor cache(openBeneath(rootFd_, target, O_RDONLY | O_DIRECTORY));
            if (cache.fd < 0) throw errno == ENOENT || errno == ENOTDIR ? Refusal{404, "Repository not found"}
                                                                         : refusalFor(errno);
        }
        // For /O/N/resolve/main/a/b the target becomes O, N, a, b, or the cache folder's name, a,
        // b.
        target.insert(target.end(), segments.begin() + static_cast<std::ptrdiff_t>(restAt), segments.end());

        if (listing) {
            const FileDescriptor folder(openBeneath(rootFd_, target, O_RDONLY | O_DIRECTORY));
            if (folder.fd < 0) throw errno == ENOTDIR ? Refusal{404, "Not a folder"} : refusalFor(errno);
            // fdopendir takes over the descriptor it is given and closedir closes it. The
            // duplicate leaves folder.fd open for fstatat and for its own destructor.
            const int iterated = ::dup(folder.fd);
            DIR* directory = iterated >= 0 ? ::fdopendir(iterated) : nullptr;
            if (directory == nullptr) {
                if (iterated >= 0) ::close(iterated);
                throw Refusal{500, "Folder not readable"};
            }
            const std::string prefix = joinPath(segments, restAt);
            std::vector<std::pair<std::string, nlohmann::json>> entries;
            while (const dirent* entry = ::readdir(directory)) {
                const std::string entryName = entry->d_name;
                if (entryName == "." || entryName == "..") continue;
                struct stat info {};
                // Symbolic links are neither followed nor listed.
                if (::fstatat(folder.fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
                // Paths are relative to the repository, not to the listed folder: entry "b" in
                // folder "a" is reported as "a/b".
                const std::string path = prefix.empty() ? entryName : prefix + "/" + entryName;
                if (S_ISDIR(info.st_mode)) {
                    entries.emplace_back(entryName, nlohmann::json{{"type", "directory"}, {"path", path}});
                } else if (S_ISREG(info.st_mode)) {
                    entries.emplace_back(entryName, nlohmann::json{{"type", "file"},
                                                                   {"path", path},
                                                                   {"size", static_cast<std::uint64_t>(info.st_size)}});
                }
            }
            ::closedir(directory);
            // readdir returns entries in no particular order; sorting by name makes the answer
            // repeatable.
            std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            nlohmann::json body = nlohmann::json::array();
            for (auto& [entryName, json] : entries) body.push_back(std::move(json));
            // A file name that is not valid UTF-8 gets replacement characters here; the default
            // mode would throw.
            responder.respond(200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                              "application/json");
            return;
        }

        // Opening a named pipe for reading would otherwise wait for a writer. With O_NONBLOCK the
        // open returns and the type check below refuses it.
        const FileDescriptor opened(openBeneath(rootFd_, target, O_RDONLY | O_NONBLOCK));
        const int fd = opened.fd;
        if (fd < 0) throw refusalFor(errno);
        struct stat info {};
        // Asks the open descriptor rather than the path, so type and size belong to the very file
        // that is read, even if the path is replaced meanwhile.
        if (::fstat(fd, &info) != 0) throw Refusal{500, "File not readable"};
        if (!S_ISREG(info.st_mode)) throw Refusal{404, "Not a file"};
        // Announces the full length for HEAD too, which gets no body. From here on the status can
        // no longer change.
        responder.begin(200, {{"Content-Type", "application/octet-stream"}}, static_cast<std::uint64_t>(info.st_size));
        if (request.method == "GET") {
            std::vector<char> buffer(kReadChunk);
            off_t offset = 0;
            // A 600 KiB file goes out as 256, 256 and 88 KiB. A stop request is noticed between
            // chunks.
            while (offset < info.st_size && !responder.stopToken().stop_requested()) {
                const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
                // Zero means the file became shorter than announced, a negative value a read
                // error; a failed write also ends the loop.
                if (n <= 0 || !responder.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
                offset += n;
            }
            // The announced length was not reached, so the response is aborted rather than ended
            // like a complete one.
            if (offset < info.st_size) responder.abort();
        }
    } catch (const Refusal& refusal) {
        // Once a response has started, a second status line would corrupt it.
        if (!responder.started()) respondError(responder, refusal.status, refusal.message);
    }
}

}  // namespace tessarine::cli
