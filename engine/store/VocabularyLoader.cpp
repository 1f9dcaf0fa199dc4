#include "store/VocabularyLoader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <string>

#include "shared/Error.h"
#include "shared/RegularFile.h"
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

/// A subword vocabulary has thousands to a few hundred thousand pieces of a few
/// bytes; these bounds are far above that and keep a damaged or hostile file
/// (or /dev/zero) from costing memory without end.
constexpr std::size_t kMaxVocabularyBytes = std::size_t{32} << 20;
constexpr std::size_t kMaxVocabularyTokens = std::size_t{1} << 20;

}  // namespace

Vocabulary parseVocabulary(std::string_view text) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {  // also numbers out of range
        throw SystemError("JSON", e.id, e.what());
    }
    Vocabulary vocabulary;
    const bool allStrings = std::all_of(json.begin(), json.end(), [](const auto& v) { return v.is_string(); });
    if ((json.is_array() || json.is_object()) && allStrings && json.size() > kMaxVocabularyTokens) {
        throw AsrModelsError::loadingFailed("Vocabulary file has more than " + std::to_string(kMaxVocabularyTokens) +
                                            " tokens");
    }
    if (json.is_array() && allStrings) {
        int id = 0;
        for (const auto& piece : json) vocabulary.emplace(id++, piece.get<std::string>());
    } else if (json.is_object() && allStrings) {
        for (const auto& [key, piece] : json.items()) {
            if (auto id = tokenId(key)) vocabulary[*id] = piece.template get<std::string>();
        }
    } else {
        throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    }
    // Without pieces every transcript would be empty, whatever was said.
    if (vocabulary.empty()) throw AsrModelsError::loadingFailed("Vocabulary file holds no tokens");
    return vocabulary;
}

Vocabulary loadVocabularyFile(const fs::path& path) {
    const std::string name = path.filename().string();
    if (!DownloadUtils::existsAt(path)) {
        asrModelsLogger().warning("Vocabulary file not found at " + path.string() +
                                  ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(name, path);
    }
    try {
        Vocabulary vocabulary = parseVocabulary(readRegularFile(path, kMaxVocabularyBytes));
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
