#pragma once

#include <vector>

#include "core/ModelStoreInterface.h"

namespace vesperly {

/// The controller's model-store questions answered by the engine's catalogue:
/// the cache folder of the v3 recognition repository under the engine's models
/// root, the engine's own completeness check, and the model set installed with
/// the application (share/vesperly/models/<set folder>).
///
/// Thread-safety: immutable after construction; safe from any thread.
class EngineModelStore final : public ModelStoreInterface {
public:
    /// Looks for the installed set beside the program (../share/vesperly/models/
    /// from its folder), in the XDG data folders (vesperly/models/), and in the
    /// source tree the program was built from, in this order.
    EngineModelStore();
    /// Looks for the installed set only in these folders, in this order.
    explicit EngineModelStore(std::vector<std::filesystem::path> installedCandidates);

    std::filesystem::path defaultModelsDirectory() const override;
    bool modelsExist(const std::filesystem::path& directory) const override;
    std::optional<std::filesystem::path> installedModelsDirectory() const override;
    void installModels(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::stop_token stop) const override;

private:
    std::vector<std::filesystem::path> installedCandidates_;
};

}  // namespace vesperly
