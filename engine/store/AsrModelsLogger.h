#pragma once

#include "shared/AppLogger.h"

namespace tessarine {

/// The recognition model set's process-wide logger (category "AsrModels").
const AppLogger& asrModelsLogger();

}  // namespace tessarine
