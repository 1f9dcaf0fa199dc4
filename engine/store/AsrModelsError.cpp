/*
 * Fixes the wording of each failure in one place, so a throw site supplies only the variable part
 * and a handler can still read that part back without the prefix.
 */
#include "store/AsrModelsError.h"

namespace tessarine {

// The description is built first, because name and path are moved from in the return statement.
AsrModelsError AsrModelsError::modelNotFound(std::string name, std::filesystem::path path) {
    std::string description = "ASR model '" + name + "' not found at: " + path.string();
    return AsrModelsError(Kind::modelNotFound, std::move(description), std::move(name), std::move(path));
}

// The text is used twice: "disk full" becomes "Failed to download ASR models: disk full" as the
// description and stays bare in message().
AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    return AsrModelsError(Kind::downloadFailed, "Failed to download ASR models: " + message, message);
}

AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    return AsrModelsError(Kind::loadingFailed, "Failed to load ASR models: " + message, message);
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    return AsrModelsError(Kind::modelCompilationFailed,
                          "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.",
                          message);
}

}  // namespace tessarine
