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
/// are skipped); a "." or ".." segment, an encoded "/", or anything that
/// resolves (through symlinks) outside the root is refused with 403. HEAD is answered like GET without a
/// body; other methods get 405.
///
/// Thread safety: immutable after construction; serves any number of requests
/// at once.
class ModelMirror {
public:
    /// Throws std::runtime_error when `root` is not a readable folder.
    explicit ModelMirror(const std::filesystem::path& root);

    void operator()(const vesperly::http::HttpRequest& request, vesperly::http::HttpResponder& responder) const;

    /// The root, with symlinks resolved.
    const std::filesystem::path& root() const noexcept { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace tessarine::cli
