#pragma once

#include <filesystem>
#include <optional>

#include "runtime/ComputeUnits.h"
#include "store/Repo.h"

namespace tessarine::MLModelConfigurationUtils {

/// $XDG_DATA_HOME/Tessarine/Models (default ~/.local/share/Tessarine/Models),
/// plus the repository's folderName when one is given, e.g.
/// ~/.local/share/Tessarine/Models/corvel-tdt-0.6b-v3 for corvelV3. An unset,
/// empty or relative XDG_DATA_HOME falls back to the default; HOME falls back
/// to the user database entry. Reads the environment on every call.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

/// A configuration with the given compute units and low-precision accumulation
/// on the GPU allowed.
ml::ModelConfiguration defaultConfiguration(ml::ComputeUnits computeUnits);

}  // namespace tessarine::MLModelConfigurationUtils
