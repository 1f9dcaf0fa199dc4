#pragma once

#include <filesystem>

#include "asr/Vocabulary.h"

namespace tessarine {

/// Reads a vocabulary file: a JSON array of strings (the token id is the
/// position) or a JSON object of strings (every key that reads as a decimal
/// integer is the token id of its value; other keys are ignored). Pieces are
/// kept exactly as in the file.
///
/// Throws AsrModelsError: modelNotFound(file name, path) when the file does not
/// exist; loadingFailed "Vocabulary file has unexpected format" for any other
/// JSON shape; loadingFailed "Vocabulary parsing failed" when it cannot be read
/// or parsed. Logs with category "AsrModels". Thread-safe.
Vocabulary loadVocabularyFile(const std::filesystem::path& path);

}  // namespace tessarine
