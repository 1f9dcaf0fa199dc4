#include "store/RepoListing.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "shared/Error.h"
#include "store/DownloadLogger.h"
#include "store/HuggingFaceDownloadError.h"
#include "store/ModelRegistry.h"

namespace tessarine::DownloadUtils {

namespace {

constexpr std::size_t kSnippetCharacters = 100;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool matchesPrefix(std::string_view path, const std::vector<std::string>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return startsWith(path, p); });
}

/// Length of the UTF-8 sequence starting with `lead` when `text` from `at` holds
/// a well-formed one, else 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    std::uint32_t minimum = 0, value = 0;
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) length = 2, minimum = 0x80, value = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0) length = 3, minimum = 0x800, value = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0) length = 4, minimum = 0x10000, value = lead & 0x07;
    else return 0;
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8SequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

/// The first `count` code points of valid UTF-8 text.
std::string_view firstCharacters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) at += utf8SequenceLength(text, at);
    return text.substr(0, at);
}

bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isWhiteSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isWhiteSpaceByte(text.front())) text.remove_prefix(1);
    while (!text.empty() && isWhiteSpaceByte(text.back())) text.remove_suffix(1);
    return text;
}

/// What one listing may take: a model set is a few networks of a few files in
/// folders two or three deep, listed in a handful of requests of a few
/// kilobytes. These bounds are far above that and far below what would make
/// a listing cost noticeable memory, disk entries or time.
constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxListingRequests = 256;
constexpr std::size_t kMaxListedFiles = 1000;
constexpr std::size_t kMaxListingBytes = std::size_t{8} << 20;

/// A listing that went beyond a bound: logged, then an invalid response.
[[noreturn]] void refuse(const std::string& problem) {
    downloadLogger().warning("Refusing the repository listing: " + problem);
    throw HuggingFaceDownloadError::invalidResponse();
}

struct ListingRun {
    const ListingScope& scope;
    const HubSession& session;
    const std::stop_token& stop;
    std::vector<ListedFile> files;
    std::size_t requests = 0;
};

void listFolder(ListingRun& run, const std::string& folder, int depth) {
    if (depth > kMaxDepth) refuse("folders nested deeper than " + std::to_string(kMaxDepth));
    if (++run.requests > kMaxListingRequests) refuse("more than " + std::to_string(kMaxListingRequests) + " folders");
    const std::string apiPath = folder.empty() ? "tree/main" : "tree/main/" + percentEncodePath(folder);
    const std::string url = ModelRegistry::apiModels(run.scope.remotePath, apiPath);
    const HubResponse response = run.session.get(url, run.stop, kMaxListingBytes);
    if (response.status == 429 || response.status == 503) {
        throw HuggingFaceDownloadError::rateLimited(static_cast<int>(response.status),
                                                    "Rate limited while listing files");
    }
    if (response.exceededLimit) {
        refuse("the listing of '" + folder + "' is larger than " + std::to_string(kMaxListingBytes) + " bytes");
    }

    for (const ListingEntry& entry : parseListing(response.body, folder)) {
        if (entry.directory) {
            if (!shouldVisitDirectory(entry.path, run.scope)) continue;
            if (!isSafeRelativePath(entry.path)) throw HuggingFaceDownloadError::invalidResponse();
            listFolder(run, entry.path, depth + 1);
        } else {
            if (!shouldListFile(entry.path, run.scope)) continue;
            if (!isSafeRelativePath(entry.path)) throw HuggingFaceDownloadError::invalidResponse();
            if (run.files.size() >= kMaxListedFiles) refuse("more than " + std::to_string(kMaxListedFiles) + " files");
            run.files.push_back({entry.path, entry.size});
        }
    }
}

}  // namespace

std::vector<ListedFile> listRepository(const ListingScope& scope, const HubSession& session, const std::string& folder,
                                       std::stop_token stop) {
    ListingRun run{scope, session, stop, {}, 0};
    listFolder(run, folder, 0);
    return std::move(run.files);
}

std::vector<ListingEntry> parseListing(std::string_view body, const std::string& folder) {
    validateJSONResponse(body, folder);
    nlohmann::json entries;
    try {
        entries = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {  // also numbers out of range
        throw SystemError("JSON", e.id, e.what());
    }
    if (!entries.is_array()) throw HuggingFaceDownloadError::invalidResponse();
    for (const auto& entry : entries) {
        if (!entry.is_object()) throw HuggingFaceDownloadError::invalidResponse();
    }

    std::vector<ListingEntry> parsed;
    for (const auto& entry : entries) {
        if (entry.empty()) continue;
        const auto path = entry.find("path");
        const auto type = entry.find("type");
        if (path == entry.end() || type == entry.end() || !path->is_string() || !type->is_string()) continue;
        const std::string& entryPath = path->get_ref<const std::string&>();
        const std::string& entryType = type->get_ref<const std::string&>();
        if (entryType != "directory" && entryType != "file") continue;
        // The hub lists a folder's own entries; anything else (the folder
        // itself, a sibling) would let a listing loop or wander.
        if (!folder.empty() && !startsWith(entryPath, folder + "/")) throw HuggingFaceDownloadError::invalidResponse();
        ListingEntry listed{entryPath, entryType == "directory", -1};
        if (!listed.directory) {
            const auto size = entry.find("size");
            if (size != entry.end() && size->is_number_integer()) listed.size = size->get<std::int64_t>();
        }
        parsed.push_back(std::move(listed));
    }
    return parsed;
}

bool shouldVisitDirectory(std::string_view path, const ListingScope& scope) {
    if (scope.subPath && (path == *scope.subPath || startsWith(path, *scope.subPath + "/"))) return true;
    const std::string asFolder = std::string(path) + "/";
    for (const std::string& p : scope.prefixes) {
        if (startsWith(path, p) || startsWith(p, asFolder)) return true;
    }
    return !scope.subPath && scope.prefixes.empty();
}

bool shouldListFile(std::string_view path, const ListingScope& scope) {
    if (scope.subPath) {
        if (!startsWith(path, *scope.subPath + "/")) return false;
        return endsWith(path, ".json") || endsWith(path, ".model") || scope.prefixes.empty() ||
               matchesPrefix(path, scope.prefixes) || endsWith(path, ".bin");
    }
    return scope.prefixes.empty() || matchesPrefix(path, scope.prefixes) || endsWith(path, ".json") ||
           endsWith(path, ".txt");
}

void validateJSONResponse(std::string_view body, const std::string& path) {
    if (!isValidUTF8(body)) return;
    const std::string_view text = trimmed(body);
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
    if (startsWith(text, "<") || lower.find("<!doctype html") != std::string::npos) {
        throw HuggingFaceDownloadError::htmlErrorResponse(path, std::string(firstCharacters(text, kSnippetCharacters)));
    }
}

bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::string percentEncodePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (isAsciiAlphanumeric(c) || std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

}  // namespace tessarine::DownloadUtils
