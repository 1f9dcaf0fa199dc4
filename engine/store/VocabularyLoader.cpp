#include "store/VocabularyLoader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "shared/Error.h"
#include "store/AsrModelsError.h"
#include "store/AsrModelsLogger.h"
#include "store/FileSystemUtils.h"

namespace tessarine {

namespace fs = std::filesystem;

namespace {

/// The key as a decimal integer ("12", "+3", "-1"), or none.
std::optional<int> tokenId(const std::string& key) {
    std::string_view digits(key);
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SystemError::fromErrno(errno != 0 ? errno : EIO);
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) throw SystemError::fromErrno(EIO);
    return std::move(contents).str();
}

Vocabulary parseVocabulary(const std::string& text) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw SystemError("JSON", e.id, e.what());
    }
    Vocabulary vocabulary;
    if (json.is_array() && std::all_of(json.begin(), json.end(), [](const auto& v) { return v.is_string(); })) {
        if (json.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
        }
        int id = 0;
        for (const auto& piece : json) vocabulary.emplace(id++, piece.get<std::string>());
        return vocabulary;
    }
    if (json.is_object() && std::all_of(json.begin(), json.end(), [](const auto& v) { return v.is_string(); })) {
        for (const auto& [key, piece] : json.items()) {
            if (auto id = tokenId(key)) vocabulary[*id] = piece.template get<std::string>();
        }
        return vocabulary;
    }
    throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
}

}  // namespace

Vocabulary loadVocabularyFile(const fs::path& path) {
    const std::string name = path.filename().string();
    if (!DownloadUtils::existsAt(path)) {
        asrModelsLogger().warning("Vocabulary file not found at " + path.string() +
                                  ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(name, path);
    }
    try {
        Vocabulary vocabulary = parseVocabulary(readFile(path));
        asrModelsLogger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                               path.string());
        return vocabulary;
    } catch (const AsrModelsError&) {
        throw;
    } catch (...) {
        asrModelsLogger().error("Failed to load or parse vocabulary file at " + path.string() + ": " +
                                describe(std::current_exception()));
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
}

}  // namespace tessarine
