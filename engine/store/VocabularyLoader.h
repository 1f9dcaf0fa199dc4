#pragma once

#include <filesystem>
#include <string_view>

#include "asr/Vocabulary.h"

namespace tessarine {

/// Reads a vocabulary file: a JSON array of strings (the token id is the
/// position) or a JSON object of strings (every key that reads as a decimal
/// integer is the token id of its value; other keys are ignored). Pieces are
/// kept exactly as in the file.
///
/// Throws AsrModelsError: modelNotFound(file name, path) when the file does not
/// exist; loadingFailed "Vocabulary file has unexpected format" for any other
/// JSON shape, "Vocabulary file holds no tokens" when no piece is found and
/// "Vocabulary file has more than 1048576 tokens"; loadingFailed "Vocabulary
/// parsing failed" when it cannot be read (not a regular file, larger than
/// 32 MiB) or parsed. Logs with category "AsrModels". Thread-safe.
Vocabulary loadVocabularyFile(const std::filesystem::path& path);

/// The vocabulary in a file's text, as loadVocabularyFile reads it; throws
/// AsrModelsError(loadingFailed) for a shape it does not accept and
/// SystemError (domain "JSON") for text that is not JSON.
Vocabulary parseVocabulary(std::string_view text);

}  // namespace tessarine
