#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

namespace vesperly {

/// What the controller asks of the model store.
///
/// Thread-safety: every call is safe from any thread; installModels() blocks and
/// is called off the GUI thread.
class ModelStoreInterface {
public:
    virtual ~ModelStoreInterface() = default;

    /// The local folder in which the application's model set (the v3 recognition
    /// repository) is cached, whether or not it exists yet.
    virtual std::filesystem::path defaultModelsDirectory() const = 0;

    /// True exactly when every required model and the vocabulary file are present
    /// in `directory`. Reads the file system on every call.
    virtual bool modelsExist(const std::filesystem::path& directory) const = 0;

    /// The complete model set installed with the application, if there is one.
    virtual std::optional<std::filesystem::path> installedModelsDirectory() const = 0;

    /// Copies the model set in `from` into `to`, replacing whatever `to` holds
    /// under the same names. Each entry appears only once fully copied, so an
    /// interrupted copy never leaves a set that looks complete. Throws a
    /// tessarine::Error naming the file-system failure, and
    /// tessarine::CancellationError once `stop` is requested.
    virtual void installModels(const std::filesystem::path& from, const std::filesystem::path& to,
                               std::stop_token stop) const = 0;
};

}  // namespace vesperly
