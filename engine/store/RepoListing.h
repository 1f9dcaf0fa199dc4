#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "store/HubSession.h"

namespace tessarine::DownloadUtils {

/// One file of a repository listing.
struct ListedFile {
    /// The file's path inside the repository, as the hub reports it.
    std::string path;
    /// Its byte count, or -1 when the hub gives none.
    std::int64_t size = -1;
    bool operator==(const ListedFile&) const = default;
};

/// Which part of a repository a listing keeps.
struct ListingScope {
    /// The repository identifier used in hub addresses.
    std::string remotePath;
    /// Folder inside the repository that holds the models, if any.
    std::optional<std::string> subPath;
    /// The required models' folders ("Decoder.mlmodelc/", or with a subPath
    /// "<subPath>/Decoder.mlmodelc/"); empty keeps everything.
    std::vector<std::string> prefixes;
};

/// Lists the repository recursively from `folder` ("" = the root) through the
/// hub's tree API, keeping the files of the scope in the order the listing
/// meets them. Throws HuggingFaceDownloadError (rateLimited on 429/503,
/// htmlErrorResponse, invalidResponse — also for entry paths that are absolute,
/// contain "." or ".." segments or lie outside the folder listed), and, with a
/// warning naming the bound, for a listing beyond what a model set plausibly
/// needs: folders nested deeper than 16, more than 256 folders listed, more than
/// 1000 files kept, or one response over 8 MiB (decoded), ModelRegistry::Error,
/// SystemError (transport; "JSON" for a body that does not parse) or
/// CancellationError.
std::vector<ListedFile> listRepository(const ListingScope& scope, const HubSession& session,
                                       const std::string& folder = {}, std::stop_token stop = {});

/// One usable entry of a listing response.
struct ListingEntry {
    std::string path;
    bool directory = false;
    /// Files: the byte count, or -1 when the hub gives none.
    std::int64_t size = -1;
    bool operator==(const ListingEntry&) const = default;
};

/// The "file" and "directory" entries of one listing response for `folder`,
/// in order; entries without a string "path" and "type", or of another type,
/// are skipped. Throws as listRepository does for the body: htmlErrorResponse,
/// SystemError "JSON", invalidResponse for a body that is not an array of
/// objects or an entry outside `folder`.
std::vector<ListingEntry> parseListing(std::string_view body, const std::string& folder);

/// Whether a "directory" entry is listed further.
bool shouldVisitDirectory(std::string_view path, const ListingScope& scope);
/// Whether a "file" entry is kept.
bool shouldListFile(std::string_view path, const ListingScope& scope);

/// Throws htmlErrorResponse(path, first 100 characters) when the body, decoded as
/// UTF-8 and trimmed, starts with "<" or contains "<!doctype html" in any case.
/// A body that is not UTF-8 passes.
void validateJSONResponse(std::string_view body, const std::string& path);

/// Whether `path` stays inside the folder it is relative to: not empty, not
/// absolute, no empty, "." or ".." segment, no NUL.
bool isSafeRelativePath(std::string_view path);

/// Percent-encodes everything outside the URL path character set (letters,
/// digits, "-._~!$&'()*+,;=:@/"), byte by byte of the UTF-8 text.
std::string percentEncodePath(std::string_view path);

}  // namespace tessarine::DownloadUtils
