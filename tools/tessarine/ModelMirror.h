#pragma once

#include <filesystem>

#include "HttpServer.h"

namespace tessarine::cli {

/// Serves a folder of model repositories over HTTP with the two hub endpoints
/// the downloader uses:
///
///   GET /api/models/<owner>/<repo>/tree/main[/<path>]
///       the folder's entries as a JSON array of {"type": "file"|"directory",
///       "path": <path inside the repository>, "size": <bytes, files only>}
///   GET /<owner>/<repo>/resolve/main/<path>
///       the file's bytes
///
/// A repository is the folder <root>/<owner>/<repo>, or — so that a model cache
/// can be served as it is — <root>/<folderName> of the catalogue repository
/// with that identifier. Paths are percent-decoded per segment (empty segments
/// are skipped); a "." or ".." segment or an encoded "/" is refused with 403.
/// Every file and folder is opened by descriptor beneath the root without
/// following symbolic links (openBeneath), so nothing outside the root is ever
/// served, also while folders are renamed or swapped under a running server:
/// a symbolic link on the way is refused with 403 and left out of listings
/// (served folders hold plain files, as `fetch` writes them). HEAD is answered
/// like GET without a body; other methods get 405.
///
/// Thread safety: immutable after construction; serves any number of requests
/// at once.
class ModelMirror {
public:
    /// Throws std::runtime_error when `root` is not a readable folder. The root
    /// itself may be reached through a symbolic link.
    explicit ModelMirror(const std::filesystem::path& root);
    ~ModelMirror();
    ModelMirror(const ModelMirror&) = delete;
    ModelMirror& operator=(const ModelMirror&) = delete;

    void operator()(const vesperly::http::HttpRequest& request, vesperly::http::HttpResponder& responder) const;

    /// The root, with symlinks resolved.
    const std::filesystem::path& root() const noexcept { return root_; }

private:
    std::filesystem::path root_;
    int rootFd_ = -1;
};

}  // namespace tessarine::cli
