#pragma once

#include <filesystem>

namespace vesperly {

/// The two questions the controller asks the model store.
///
/// Thread-safety: both calls are safe from any thread.
class ModelStoreInterface {
public:
    virtual ~ModelStoreInterface() = default;

    /// The local folder in which the application's model set (the v3 recognition
    /// repository) is cached, whether or not it exists yet.
    virtual std::filesystem::path defaultModelsDirectory() const = 0;

    /// True exactly when every required model and the vocabulary file are present
    /// in `directory`. Reads the file system on every call.
    virtual bool modelsExist(const std::filesystem::path& directory) const = 0;
};

}  // namespace vesperly
