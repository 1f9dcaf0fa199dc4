/*
 * Turns compute-unit settings into readable names; the enum overload forwards to the raw-number
 * one, so a number without a name prints as, say, "unknown(7)".
 */
#include "runtime/ComputeUnits.h"

namespace tessarine::ml {

std::string computeUnitsName(ComputeUnits units) { return computeUnitsName(static_cast<std::int32_t>(units)); }

std::string computeUnitsName(std::int32_t rawValue) {
    switch (rawValue) {
        case 0: return "cpuOnly";
        case 1: return "cpuAndGPU";
        case 2: return "all";
        case 3: return "cpuAndNeuralEngine";
        default: return "unknown(" + std::to_string(rawValue) + ")";
    }
}

}  // namespace tessarine::ml
