#include "core/EngineModelStore.h"

#include "store/AsrModels.h"
#include "store/MLModelConfigurationUtils.h"
#include "store/Repo.h"

namespace vesperly {

std::filesystem::path EngineModelStore::defaultModelsDirectory() const {
    return tessarine::MLModelConfigurationUtils::defaultModelsDirectory(tessarine::Repo::corvelV3);
}

bool EngineModelStore::modelsExist(const std::filesystem::path& directory) const {
    return tessarine::AsrModels::modelsExist(directory);
}

}  // namespace vesperly
