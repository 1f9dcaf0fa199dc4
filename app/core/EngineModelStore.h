#pragma once

#include "core/ModelStoreInterface.h"

namespace vesperly {

/// The controller's model-store questions answered by the engine's catalogue:
/// the cache folder of the v3 recognition repository under the engine's models
/// root, and the engine's own completeness check.
///
/// Thread-safety: stateless; safe from any thread.
class EngineModelStore final : public ModelStoreInterface {
public:
    std::filesystem::path defaultModelsDirectory() const override;
    bool modelsExist(const std::filesystem::path& directory) const override;
};

}  // namespace vesperly
