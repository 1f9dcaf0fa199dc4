#pragma once

#include <memory>

#include "runtime/ModelKind.h"

namespace tessarine::ml::kinds {

/// The "decoder" kind (prediction network): embedding + L-layer LSTM.
/// "targets" int32 [1, 1], "target_length" int32 [1], "h_in"/"c_in" float32 [L, 1, H]
/// -> "decoder" float32 [1, H, 1], "h_out"/"c_out" float32 [L, 1, H].
/// "h_out"/"c_out" may be backed by the very arrays passed as "h_in"/"c_in" (state
/// updated in place). With backings for every output a prediction does not allocate.
std::unique_ptr<ModelKernel> makeDecoder(const ModelSpec& spec, const ModelConfiguration& configuration);

}  // namespace tessarine::ml::kinds
