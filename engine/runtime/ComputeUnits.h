#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "runtime/MultiArray.h"

namespace tessarine::ml {

/// Which processors a model may use. Everything runs on the CPU here; the value
/// is accepted, stored and logged so model sets keep their configuration.
enum class ComputeUnits : std::int32_t {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

/// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine".
std::string computeUnitsName(ComputeUnits units);
/// Like computeUnitsName, but for any raw number: unknown ones are "unknown(<n>)".
std::string computeUnitsName(std::int32_t rawValue);

/// How a model is loaded.
struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    /// Threads one prediction may use; 0 means one per online CPU core.
    int threadCount = 0;
};

/// Options of one prediction. An output named in `outputBackings` is written into
/// the given array (which must have the output's shape and type) instead of a new
/// one, so repeated predictions need not allocate.
struct PredictionOptions {
    std::map<std::string, MultiArrayPtr, std::less<>> outputBackings;
};

}  // namespace tessarine::ml
