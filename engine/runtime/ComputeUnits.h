#pragma once

#include <cstdint>
#include <map>
#include <set>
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

/// Arithmetic of the large products over float32 weights. `bfloat16` rounds
/// their inputs and weights to bfloat16 (8 significant bits) and accumulates in
/// float32 where the CPU multiplies bfloat16 natively, about twice as fast as
/// float32; elsewhere it computes in float32. Weights stored in 8 or 4 bits
/// always compute in 8-bit integers.
enum class FloatCompute : std::int32_t { float32 = 0, bfloat16 = 1 };

/// How a joint with 8-bit output weights finds its best token. `screened` first
/// approximates every logit from a 4-bit copy of the weights and computes in
/// full only the rows that can still be the largest (the token and duration it
/// reports are those of the full product; its token probability sums the other
/// rows' approximations); `full` computes every logit. `automatic` screens
/// vocabularies of kScreenedJointMinimumClasses classes and more, where it pays.
/// A joint asked for its top-K lists computes every logit either way.
enum class JointScreening : std::int32_t { automatic = 0, screened = 1, full = 2 };
inline constexpr std::int64_t kScreenedJointMinimumClasses = 2048;

/// How a model is loaded.
struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    /// Accepted and kept for model sets that set it; there is no GPU here.
    bool allowLowPrecisionAccumulationOnGPU = false;
    FloatCompute floatCompute = FloatCompute::float32;
    /// Threads one prediction may use; 0 means one per online CPU core.
    int threadCount = 0;
    JointScreening jointScreening = JointScreening::automatic;
};

/// Options of one prediction. An output named in `outputBackings` is written into
/// the given array (which must have the output's shape and type) instead of a new
/// one, so repeated predictions need not allocate. An output named in
/// `omittedOutputs` is not wanted: the model may leave it out and skip the work
/// behind it, and its absence is no error.
struct PredictionOptions {
    std::map<std::string, MultiArrayPtr, std::less<>> outputBackings;
    std::set<std::string, std::less<>> omittedOutputs;
};

}  // namespace tessarine::ml
